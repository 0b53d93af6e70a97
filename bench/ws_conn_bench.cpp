// Round trips of one message over loopback WebSocket connections, plain and
// TLS: the dialled side writes, the accepted side echoes, the dialled side
// reads the echo. Beside it, the same echo over blocking Beast streams in
// their own threads, the floor that the I/O-thread hand-offs add to.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "rive2duraz/engine/net/testing/test_certs.h"
#include "rive2duraz/engine/net/ws_conn.h"
#include "utils/testing/temp_dir.h"

namespace {

using namespace rive2duraz::engine;

// Made on first use and kept for later runs; a failure is kept too, as null, which callers must
// check.
const testing::TestPki* Pki() {
  static const testing::TestPki* pki = []() -> const testing::TestPki* {
    // Leaked with the certificates; the folder goes at exit.
    static auto* const folder = new ::utils::testutil::TempDir("ws_conn_bench");
    const std::string dir = folder->path();
    auto made = testing::WriteTestPki(dir + "/", "127.0.0.1");
    return made ? new testing::TestPki(*made) : nullptr;
  }();
  return pki;
}

void BM_WsRoundTrip(benchmark::State& state) {
  const bool secure = state.range(0) != 0;
  const std::string payload(static_cast<size_t>(state.range(1)), 'x');
  if (secure && Pki() == nullptr) return state.SkipWithError("certificates");

  std::mutex mu;
  std::condition_variable cv;
  // Declared before the server because on_conn captures all three by reference and fills this one
  // from outside the benchmark's thread.
  std::shared_ptr<WsConnection> accepted;  // guarded by mu
  WsServerOptions opts;
  if (secure) {
    opts.cert_file = Pki()->cert_file;
    opts.key_file = Pki()->key_file;
  }
  opts.on_conn = [&](std::shared_ptr<WsConnection> c) {
    std::lock_guard lock(mu);
    accepted = std::move(c);
    cv.notify_all();
  };
  // Port 0 lets the system choose a free port, which the dial below reads back through Port().
  auto server = WsServer::Open("127.0.0.1", 0, opts);
  if (!server) return state.SkipWithError("open");
  // From here each way out has to close the server and join this thread first, since destroying a
  // joinable std::thread ends the process.
  std::thread serve([s = *server] { (void)s->Serve(); });

  WsSettings settings;
  if (secure) settings.ca_file = Pki()->ca_file;
  auto client = WsConnection::Dial(secure, "127.0.0.1", (*server)->Port(), settings, std::chrono::seconds(5));
  std::shared_ptr<WsConnection> peer;
  if (client) {
    std::unique_lock lock(mu);
    // Dial may return before on_conn has run, so wait for the accepted side; after five seconds
    // peer stays null and the run is given up.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return accepted != nullptr; });
    peer = accepted;
  }
  if (!client || !peer) {
    (*server)->Close();
    serve.join();
    return state.SkipWithError("dial");
  }
  // Runs until a read or write fails, which the closes after the timed loop bring about.
  std::thread echo([&] {
    while (true) {
      auto m = peer->ReadMessage();
      if (!m || !peer->WriteMessage(*m)) return;
    }
  });

  int64_t trips = 0;
  bool failed = false;
  for (auto _ : state) {
    // A failed write is turned into the same error result as a failed read, so one check covers
    // both; the echo is compared by length only.
    auto back = (*client)->WriteMessage(payload) ? (*client)->ReadMessage() : utils::Fail("write");
    if (!back || back->size() != payload.size()) {
      failed = true;
      // Leaves the loop instead of returning, so that the closes and joins below still run.
      break;
    }
    ++trips;
  }
  // End of the run: a close fails only when already closed.
  (void)(*client)->Close();
  (void)peer->Close();
  // Joined only after both ends are closed, as the echo thread may be blocked in ReadMessage and
  // uses peer by reference.
  echo.join();
  (*server)->Close();
  serve.join();
  if (failed) return state.SkipWithError("round trip");
  state.SetItemsProcessed(trips);
  // The payload crosses twice per trip: 1000 trips of 1024 bytes count as 2048000 bytes.
  state.SetBytesProcessed(trips * 2 * static_cast<int64_t>(payload.size()));
}

void BM_BeastBlockingRoundTrip(benchmark::State& state) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  using asio::ip::tcp;
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  asio::io_context io;
  // Already listening once constructed, so the connect below can succeed before the echo thread
  // reaches accept.
  tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  std::thread echo([&] {
    boost::system::error_code ec;
    websocket::stream<tcp::socket> ws(acceptor.accept());
    // Nagle's algorithm is off on both ends, else small messages could wait for acknowledgements
    // and distort the times.
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.accept(ec);
    ws.binary(true);
    boost::beast::flat_buffer buf;
    while (!ec) {
      ws.read(buf, ec);
      if (!ec) ws.write(buf.data(), ec);
      // Beast's read appends to the buffer, so without the clear each echo would also carry the
      // earlier messages.
      buf.clear();
    }
  });
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(acceptor.local_endpoint());
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/");
  ws.binary(true);
  boost::beast::flat_buffer buf;
  int64_t trips = 0;
  for (auto _ : state) {
    ws.write(asio::buffer(payload));
    ws.read(buf);
    buf.clear();
    ++trips;
  }
  boost::system::error_code ig;
  // Ends the TCP stream without a WebSocket close; the echo thread's blocked read then fails and
  // the join can return.
  ws.next_layer().shutdown(tcp::socket::shutdown_both, ig);
  ws.next_layer().close(ig);
  echo.join();
  state.SetItemsProcessed(trips);
  state.SetBytesProcessed(trips * 2 * static_cast<int64_t>(payload.size()));
}

// Wall time, because much of a trip is spent in or waiting for other threads, which this thread's
// CPU time would miss.
BENCHMARK(BM_BeastBlockingRoundTrip)->ArgNames({"bytes"})->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();

BENCHMARK(BM_WsRoundTrip)
    ->ArgNames({"tls", "bytes"})
    ->ArgsProduct({{0, 1}, {64, 1024, 65536}})
    ->UseRealTime();

}  // namespace
