// Packets per second and bytes per second between two engines over
// loopback TCP, QUIC and WebSocket (a dialled session sending to an
// accepted one), each beside its bare layer carrying the same frames: raw
// Asio sockets for TCP, one QUIC stream, one WebSocket connection.
//
// Every case uses the same persistent sender threads (started once per run,
// each sending its share of every batch of 1,024 frames) and one reader.
// The bare layers' senders take a lock around each whole frame, as several
// writers on one connection must. Arguments: payload bytes, senders. Run
// with random interleaving (the default of main below) so a loaded machine
// weighs on every case alike. Each case also reports the process's threads
// at its end ("threads", the 16 or 1 senders included), and per packet the
// process's CPU ("cpu_us") and voluntary context switches ("vcsw").
//
// Two raw TCP anchors. BM_RawAsioBuffered is the like-for-like one: as the
// engine's session does, a sender that finds no write in progress writes
// everything queued in one gathered write while the others wait for
// theirs, and the reader cuts frames out of 256 KiB buffered reads (each
// body copied out). BM_RawAsio, every frame written under the lock and
// read with two unbuffered reads (header, body), stays beside as the
// plainest socket use. Neither raw anchor encodes or routes a packet,
// authenticates, or runs a task per message.
#include <benchmark/benchmark.h>

#include "interleaved_main.h"
#include "process_cost.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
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
#include "rive2duraz/engine/net/quic_conn.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/net/ws_conn.h"
#include "rive2duraz/engine/ws_transport.h"
#include "utils/task_pool.h"
#include "rive2duraz/engine/testing/stub_auth.h"

namespace {

using namespace rive2duraz::engine;
namespace asio = boost::asio;
using zelb_bench::ProcessCost;

const std::string kArea(32, 'a');
constexpr int kBatch = 1024;

// The process's threads while a case runs (its senders included).
double ThreadsNow() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stod(line.substr(8));
  }
  return 0;
}

// Sender threads that live for the whole run; each call of Batch lets every
// one send its share and waits until all have.
class Senders {
 public:
  Senders(int n, std::function<void()> send_one) : send_one_(std::move(send_one)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this, n] { Loop(kBatch / n); });
  }
  ~Senders() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    start_cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Batch() {
    std::unique_lock lock(mu_);
    ++round_;
    busy_ = static_cast<int>(threads_.size());
    start_cv_.notify_all();
    done_cv_.wait(lock, [&] { return busy_ == 0; });
  }

 private:
  void Loop(int share) {
    uint64_t seen = 0;
    while (true) {
      {
        std::unique_lock lock(mu_);
        start_cv_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
      }
      for (int i = 0; i < share; ++i) send_one_();
      std::lock_guard lock(mu_);
      if (--busy_ == 0) done_cv_.notify_all();
    }
  }

  const std::function<void()> send_one_;
  std::mutex mu_;
  std::condition_variable start_cv_;
  std::condition_variable done_cv_;
  uint64_t round_ = 0;  // guarded by mu_
  int busy_ = 0;        // guarded by mu_
  bool stop_ = false;   // guarded by mu_
  std::vector<std::thread> threads_;
};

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
  // Every task of the engines ends before the nodes go.
  struct Teardown {
    Node& a;
    Node& b;
    ~Teardown() {
      a.engine.Destroy(kArea);
      b.engine.Destroy(kArea);
      a.engine.Shutdown();
      b.engine.Shutdown();
    }
  } teardown{a, b};
  Counter got;
  a.engine.RegisterMsg(kArea, 1, [&](Controller&, Packet) { got.Add(); });
  auto s = Connect(t, a, b);
  if (!s) return state.SkipWithError(s.error().message().c_str());
  if (!*s) return state.SkipWithError("dial");
  SessionPtr session = *s;
  Senders senders(static_cast<int>(state.range(1)),
                  [&] { (void)session->Send(1, payload, std::nullopt, std::chrono::seconds(10)); });
  int64_t sent = 0;
  ProcessCost cost;
  for (auto _ : state) {
    senders.Batch();
    sent += kBatch;
    got.WaitFor(sent);
  }
  cost.Report(state, sent);
  state.counters["threads"] = ThreadsNow();
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<int64_t>(payload.size()));
}

void BM_EnginePair(benchmark::State& state) { EnginePair(state, Transport::kTcp); }
void BM_EnginePairQuic(benchmark::State& state) { EnginePair(state, Transport::kQuic); }
void BM_EnginePairWs(benchmark::State& state) { EnginePair(state, Transport::kWs); }

// A frame reader over a blocking byte stream: header, then body.
template <typename ReadExactly>
void ReadFrames(Counter& got, ReadExactly read_exactly) {
  std::string head(kFrameHeaderSize, '\0');
  std::string body;
  while (read_exactly(head)) {
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(head[i]);
    body.resize(n);
    if (!read_exactly(body)) return;
    got.Add();
  }
}

// The timed loop of the bare layers: the senders send batches through
// send_one, the reader counts them into got.
void RunSenders(benchmark::State& state, Counter& got, std::function<void()> send_one) {
  Senders senders(static_cast<int>(state.range(1)), std::move(send_one));
  int64_t sent = 0;
  ProcessCost cost;
  for (auto _ : state) {
    senders.Batch();
    sent += kBatch;
    got.WaitFor(sent);
  }
  cost.Report(state, sent);
  state.counters["threads"] = ThreadsNow();
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<int64_t>(state.range(0)));
}

template <typename Write>
void RunBare(benchmark::State& state, Counter& got, Write write) {
  std::mutex write_mu;  // one whole frame at a time
  RunSenders(state, got, [&] {
    std::lock_guard lock(write_mu);
    write();
  });
}

// Frames queued by any number of senders and written by whichever finds no
// write in progress: everything queued so far in one gathered write, again
// until nothing is queued; the others each spin briefly, then wait on their
// own condition until theirs is out, so a write wakes only the senders it
// served.
class GatheringWriter {
 public:
  explicit GatheringWriter(asio::ip::tcp::socket& out) : out_(out) {}
  void Send(const std::string& frame) {
    Waiter me;
    std::unique_lock lock(mu_);
    queued_.push_back({&frame, &me});
    if (writing_) {
      // A write takes microseconds: spin a little before sleeping, as the
      // engine's queue does on its lock.
      lock.unlock();
      for (int i = 0; i < kSpins; ++i) {
        if (me.done.load(std::memory_order_acquire)) return;
        __builtin_ia32_pause();
      }
      lock.lock();
      me.cv.wait(lock, [&] { return me.done.load(std::memory_order_relaxed); });
      return;
    }
    writing_ = true;
    std::vector<Entry> batch;
    std::vector<asio::const_buffer> buffers;
    while (!queued_.empty()) {
      batch.swap(queued_);
      lock.unlock();
      buffers.clear();
      for (const auto& e : batch) buffers.push_back(asio::buffer(*e.frame));
      boost::system::error_code ec;
      asio::write(out_, buffers, ec);
      lock.lock();
      // The flag last: a spinning sender that sees it may leave at once.
      for (const auto& e : batch) {
        e.waiter->cv.notify_one();
        e.waiter->done.store(true, std::memory_order_release);
      }
      batch.clear();
    }
    writing_ = false;
  }

 private:
  static constexpr int kSpins = 2000;
  struct Waiter {
    std::condition_variable cv;
    std::atomic<bool> done{false};  // set under the writer's mu_
  };
  struct Entry {
    const std::string* frame;
    Waiter* waiter;
  };
  asio::ip::tcp::socket& out_;
  std::mutex mu_;
  std::vector<Entry> queued_;  // guarded by mu_
  bool writing_ = false;       // guarded by mu_
};

// Frames cut out of large reads: as many frames per read as arrived. The
// rest of a large body is read straight into it, not through the buffer.
void ReadFramesBuffered(Counter& got, asio::ip::tcp::socket& in) {
  constexpr size_t kLarge = 16 << 10;
  std::vector<char> buf(256 << 10);
  size_t have = 0;
  std::string body;
  while (true) {
    boost::system::error_code ec;
    const size_t n = in.read_some(asio::buffer(buf.data() + have, buf.size() - have), ec);
    if (ec) return;
    have += n;
    size_t at = 0;
    while (have - at >= kFrameHeaderSize) {
      uint64_t len = 0;
      for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<uint8_t>(buf[at + i]);
      const size_t arrived = have - at - kFrameHeaderSize;
      if (arrived < len && len < kLarge) break;
      if (arrived < len) {
        body.resize(len);
        std::memcpy(body.data(), buf.data() + at + kFrameHeaderSize, arrived);
        asio::read(in, asio::buffer(body.data() + arrived, len - arrived), ec);
        if (ec) return;
        at = have;
      } else {
        body.assign(buf.data() + at + kFrameHeaderSize, len);
        at += kFrameHeaderSize + len;
      }
      benchmark::DoNotOptimize(body);
      got.Add();
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
}

// The raw TCP anchors on one loopback connection: plain (each frame
// written under the lock, read as header then body) or buffered (gathered
// writes, frames cut out of large reads).
void RawTcp(benchmark::State& state, bool buffered) {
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
    if (buffered) return ReadFramesBuffered(got, in);
    ReadFrames(got, [&](std::string& buf) {
      boost::system::error_code ec;
      asio::read(in, asio::buffer(buf), ec);
      return !ec;
    });
  });
  if (buffered) {
    GatheringWriter writer(out);
    RunSenders(state, got, [&] { writer.Send(frame); });
  } else {
    RunBare(state, got, [&] { asio::write(out, asio::buffer(frame)); });
  }
  out.shutdown(asio::ip::tcp::socket::shutdown_both);
  out.close();
  reader.join();
}

void BM_RawAsio(benchmark::State& state) { RawTcp(state, false); }
void BM_RawAsioBuffered(benchmark::State& state) { RawTcp(state, true); }

bool ReadStream(Conn& c, std::string& buf) {
  size_t have = 0;
  while (have < buf.size()) {
    auto r = c.Read(std::span<char>(buf.data() + have, buf.size() - have));
    if (!r || *r == 0) return false;
    have += *r;
  }
  return true;
}

void BM_BareQuic(benchmark::State& state) {
  const std::string frame = *MarshalPacket(1, std::string(static_cast<size_t>(state.range(0)), 'x'), std::nullopt);
  auto lis = QuicListener::Open("127.0.0.1", 0, {});
  if (!lis) return state.SkipWithError("listen");
  auto dialled = QuicConnection::Dial("127.0.0.1", (*lis)->Port(), {}, std::chrono::seconds(3));
  if (!dialled) return state.SkipWithError("dial");
  auto out = (*dialled)->OpenStreamSync();
  if (!out || !(*out)->Write("!")) return state.SkipWithError("stream");
  auto accepted = (*lis)->Accept();
  if (!accepted) return state.SkipWithError("accept");
  auto in = (*accepted)->AcceptStream();
  std::string first(1, '\0');
  if (!in || !ReadStream(**in, first)) return state.SkipWithError("stream");
  Counter got;
  std::thread reader([&] { ReadFrames(got, [&](std::string& buf) { return ReadStream(**in, buf); }); });
  RunBare(state, got, [&] { (void)(*out)->Write(frame); });
  (*dialled)->CloseWithError(0, "");
  reader.join();
  (*lis)->Close();
}

void BM_BareWs(benchmark::State& state) {
  const std::string frame = *MarshalPacket(1, std::string(static_cast<size_t>(state.range(0)), 'x'), std::nullopt);
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<WsConnection> accepted;  // guarded by mu
  WsServerOptions opts;
  opts.on_conn = [&](std::shared_ptr<WsConnection> c) {
    std::lock_guard lock(mu);
    accepted = std::move(c);
    cv.notify_all();
  };
  auto server = WsServer::Open("127.0.0.1", 0, opts);
  if (!server) return state.SkipWithError("open");
  std::thread serve([s = *server] { (void)s->Serve(); });
  auto client = WsConnection::Dial(false, "127.0.0.1", (*server)->Port(), {}, std::chrono::seconds(5));
  std::shared_ptr<WsConnection> peer;
  if (client) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return accepted != nullptr; });
    peer = accepted;
  }
  if (client && peer) {
    Counter got;
    std::thread reader([&] {
      while (peer->ReadMessage()) got.Add();
    });
    RunBare(state, got, [&] { (void)(*client)->WriteMessage(frame); });
    (void)(*client)->Close();
    (void)peer->Close();
    reader.join();
  } else {
    state.SkipWithError("dial");
  }
  (*server)->Close();
  serve.join();
}

void Cases(benchmark::internal::Benchmark* b) {
  // Each size with one and with 16 senders.
  b->Args({64, 1})->Args({64, 16})->Args({1024, 1})->Args({1024, 16})->Args({65536, 1})->Args({65536, 16})->UseRealTime();
}

BENCHMARK(BM_EnginePair)->Apply(Cases);
BENCHMARK(BM_RawAsio)->Apply(Cases);
BENCHMARK(BM_RawAsioBuffered)->Apply(Cases);
BENCHMARK(BM_EnginePairQuic)->Apply(Cases);
BENCHMARK(BM_BareQuic)->Apply(Cases);
BENCHMARK(BM_EnginePairWs)->Apply(Cases);
BENCHMARK(BM_BareWs)->Apply(Cases);

}  // namespace

int main(int argc, char** argv) { return zelb_bench::RunInterleaved(argc, argv); }
