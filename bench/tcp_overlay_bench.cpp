// Packets per second and bytes per second between two engines over
// loopback TCP, QUIC and WebSocket (a dialled session sending to an
// accepted one, 64 concurrent senders), beside raw Asio sockets carrying the
// same frames with one blocking writer and one blocking reader.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/frame.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/ws_transport.h"
#include "utils/task_pool.h"
#include "rive2duraz/engine/testing/stub_auth.h"

namespace {

using namespace rive2duraz::engine;
namespace asio = boost::asio;

const std::string kArea(32, 'a');
constexpr int kBatch = 1024;
constexpr int kSenders = 64;

// Counts packets and wakes the waiter when a batch is complete.
struct Counter {
  void Add() {
    std::lock_guard lock(mu);
    if (++n >= want) cv.notify_all();
  }
  void WaitFor(int64_t target) {
    std::unique_lock lock(mu);
    want = target;
    cv.wait(lock, [&] { return n >= want; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int64_t n = 0;     // guarded by mu
  int64_t want = 0;  // guarded by mu
};

struct Node {
  explicit Node(char fill)
      : raw(32, fill),
        engine(B58String(raw)),
        auth(std::make_shared<testing::StubAuth>(engine, kArea, raw, std::string("machine") + fill)),
        tcp(engine),
        quic(engine),
        ws(&engine) {
    engine.AddAuth(auth);
  }
  std::string raw;
  Engine engine;
  std::shared_ptr<testing::StubAuth> auth;
  TcpTransport tcp;
  QuicTransport quic;
  WsTransport ws;
};

enum class Transport { kTcp, kQuic, kWs };

// Opens a's listener and dials it from b.
utils::Result<SessionPtr> Connect(Transport t, Node& a, Node& b) {
  switch (t) {
    case Transport::kTcp:
      if (auto st = a.tcp.Listen("127.0.0.1", 0, true); !st) return std::unexpected(st.error());
      return b.tcp.AddClientConn(kArea, "127.0.0.1", a.engine.GetTcpHost().second, false, "kad");
    case Transport::kQuic:
      if (auto st = a.quic.ListenQuic("127.0.0.1", 0, true); !st) return std::unexpected(st.error());
      return b.quic.AddClientQuicConn(kArea, "127.0.0.1", a.engine.GetQuicPort(), false, "kad");
    case Transport::kWs:
      if (auto st = a.ws.ListenWs("127.0.0.1", 0, true); !st) return std::unexpected(st.error());
      return b.ws.AddClientWsConn(kArea, "127.0.0.1", a.engine.GetWsPorts().first, false, false, "kad");
  }
  return utils::Fail("unknown transport");
}

void EnginePair(benchmark::State& state, Transport t) {
  Log().SetLevel(kLevelError);
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  Node a('\x01');
  Node b('\x7f');
  // Every task of the sessions ends before the nodes go.
  struct Teardown {
    Node& a;
    Node& b;
    ~Teardown() {
      a.engine.Destroy(kArea);
      b.engine.Destroy(kArea);
      utils::DefaultTaskPool().WaitIdle();
    }
  } teardown{a, b};
  Counter got;
  a.engine.RegisterMsg(kArea, 1, [&](Controller&, Packet) { got.Add(); });
  auto s = Connect(t, a, b);
  if (!s) return state.SkipWithError(s.error().message().c_str());
  if (!*s) return state.SkipWithError("dial");
  SessionPtr session = *s;
  int64_t sent = 0;
  for (auto _ : state) {
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < kBatch / kSenders; ++i) (void)session->Send(1, payload, std::nullopt, std::chrono::seconds(10));
      });
    }
    for (auto& th : senders) th.join();
    sent += kBatch;
    got.WaitFor(sent);
  }
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<int64_t>(payload.size()));
}

void BM_EnginePair(benchmark::State& state) { EnginePair(state, Transport::kTcp); }
void BM_EnginePairQuic(benchmark::State& state) { EnginePair(state, Transport::kQuic); }
void BM_EnginePairWs(benchmark::State& state) { EnginePair(state, Transport::kWs); }

void BM_RawAsio(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  const std::string frame = *MarshalPacket(1, payload, std::nullopt);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::tcp::socket out(io);
  out.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket in = acceptor.accept();
  out.set_option(asio::ip::tcp::no_delay(true));
  Counter got;
  std::thread reader([&] {
    std::string head(kFrameHeaderSize, '\0');
    std::string body;
    boost::system::error_code ec;
    while (true) {
      asio::read(in, asio::buffer(head), ec);
      if (ec) return;
      uint64_t n = 0;
      for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(head[i]);
      body.resize(n);
      asio::read(in, asio::buffer(body), ec);
      if (ec) return;
      got.Add();
    }
  });
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) asio::write(out, asio::buffer(frame));
    sent += kBatch;
    got.WaitFor(sent);
  }
  out.shutdown(asio::ip::tcp::socket::shutdown_both);
  out.close();
  reader.join();
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<int64_t>(payload.size()));
}

BENCHMARK(BM_EnginePair)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_EnginePairQuic)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_EnginePairWs)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_RawAsio)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();

}  // namespace
