// Many sessions between engines in one process over 127.0.0.1: the
// process's threads do not grow with the sessions (TCP, QUIC, WebSocket),
// every session carries packets, and idle sessions with heartbeats leave
// room for a new peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/overlay_session.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/ws_transport.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/stub_auth.h"
#include "utils/task_pool.h"

namespace rive2duraz::engine {
namespace tcp_scale_test {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::StubAuth;

const std::string kArea(32, 'a');

// The process's threads, sessions or not: the I/O threads, the pool's
// handshake and callback tasks (which end after their idle time), the
// test's own. Independent of how many sessions are open.
constexpr size_t kMaxThreads = 64;

size_t ThreadsNow() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

TcpSettings Settings(std::chrono::nanoseconds heartbeat_idle) {
  TcpSettings s;
  // Handshakes get room: on two busy cores under the sanitizers one of 2,000
  // dials in a row has taken over 3 s.
  s.dial_timeout = 10s;
  s.heartbeat_idle = heartbeat_idle;
  s.heartbeat_wait = 3s;
  s.area_check_timeout = 10s;
  s.keep_conn_timeout = 60s;
  s.connecting_delay = [] { return std::chrono::milliseconds(0); };
  return s;
}

struct Node {
  Node(char fill, TcpSettings settings)
      : raw(32, fill),
        engine(B58String(raw), Engine::Options{.connecting_delete_delay = 1ms}),
        auth(std::make_shared<StubAuth>(engine, kArea, raw, "machine" + std::string(1, fill))),
        tcp(engine, settings),
        quic(engine, QuicTransportOptions{.timers = settings}),
        ws(&engine, WsTransportOptions{.timers = settings}) {
    engine.AddAuth(auth);
    engine.SetServerConnCallback(kArea, [this](const SessionPtr& s, const std::any&) -> utils::Status {
      engine.DeleteConnecting(s->GetName() + "_" + s->GetMachineID());
      return {};
    });
  }
  ~Node() { engine.Shutdown(); }
  uint16_t Port() const { return engine.GetTcpHost().second; }

  std::string raw;
  Engine engine;
  std::shared_ptr<StubAuth> auth;
  TcpTransport tcp;
  QuicTransport quic;
  WsTransport ws;
};

enum class Over { kTcp, kQuic, kWs };

const char* Name(Over t) {
  switch (t) {
    case Over::kTcp:
      return "tcp";
    case Over::kQuic:
      return "quic";
    case Over::kWs:
      return "ws";
  }
  return "?";
}

// Opens a's listener of the transport; the dial of b to it.
std::function<utils::Result<SessionPtr>()> Listening(Over t, Node& a, Node& b) {
  switch (t) {
    case Over::kTcp:
      EXPECT_TRUE(a.tcp.Listen("127.0.0.1", 0, true));
      return [&] { return b.tcp.AddClientConn(kArea, "127.0.0.1", a.Port(), false, "kad"); };
    case Over::kQuic:
      EXPECT_TRUE(a.quic.ListenQuic("127.0.0.1", 0, true));
      return [&] { return b.quic.AddClientQuicConn(kArea, "127.0.0.1", a.engine.GetQuicPort(), false, "kad"); };
    case Over::kWs:
      EXPECT_TRUE(a.ws.ListenWs("127.0.0.1", 0, true));
      return [&] {
        return b.ws.AddClientWsConn(kArea, "127.0.0.1", a.engine.GetWsPorts().first, false, false, "kad");
      };
  }
  return nullptr;
}

// Opens n sessions from b to a, each under an identity of its own on both
// sides, so neither side takes one for a repeat of another.
std::vector<SessionPtr> OpenMany(Node& a, Node& b, int n, int from = 0,
                                 std::function<utils::Result<SessionPtr>()> dial = nullptr) {
  std::vector<SessionPtr> out;
  for (int i = from; i < from + n; ++i) {
    std::string id = std::to_string(i);
    std::string b_raw = b.raw;
    b_raw.replace(0, id.size(), id);
    std::string mid = "m" + std::string(7 - id.size(), '0') + id;
    b.auth->Present(b_raw, mid);
    a.auth->Present(a.raw, mid);
    auto s = dial ? dial() : b.tcp.AddClientConn(kArea, "127.0.0.1", a.Port(), false, "kad");
    EXPECT_TRUE(s) << i << ": " << s.error();
    if (!s) break;
    out.push_back(*s);
    // The acceptor's marker of this identity goes before the next dial.
    EXPECT_TRUE(Eventually([&] { return !a.engine.CheckConnecting(b_raw + "_" + mid); }));
  }
  return out;
}

TEST(TcpScaleTest, ThreadsStayBoundedAndAThousandSessionsAllExchangeAPacket) {
  Node a('\x01', Settings(std::chrono::hours(1)));
  Node b('\x7f', Settings(std::chrono::hours(1)));
  ASSERT_TRUE(a.tcp.Listen("127.0.0.1", 0, true));
  // a answers each packet on the session it came on; b counts the answers.
  a.engine.RegisterMsg(kArea, 5, [](Controller&, Packet p) {
    auto st = p.Session->Send(6, p.Data.str(), std::nullopt, 10s);
    EXPECT_TRUE(st) << st.error();
  });
  std::atomic<int> answers{0};
  b.engine.RegisterMsg(kArea, 6, [&](Controller&, Packet) { answers++; });

  auto sessions = OpenMany(a, b, 200);
  ASSERT_EQ(sessions.size(), 200u);
  ASSERT_TRUE(Eventually([&] { return a.engine.GetSessionCnt(kArea) == 200; }));
  const size_t at200 = ThreadsNow();
  EXPECT_LE(at200, kMaxThreads);

  auto more = OpenMany(a, b, 800, 200);
  ASSERT_EQ(more.size(), 800u);
  sessions.insert(sessions.end(), more.begin(), more.end());
  ASSERT_TRUE(Eventually([&] { return a.engine.GetSessionCnt(kArea) == 1000; }, 10s));
  const size_t at1000 = ThreadsNow();
  EXPECT_LE(at1000, kMaxThreads) << "200 sessions: " << at200 << " threads";

  for (auto& s : sessions) {
    auto st = s->Send(5, "x", std::nullopt, 10s);
    ASSERT_TRUE(st) << st.error();
  }
  ASSERT_TRUE(Eventually([&] { return answers.load() == 1000; }, 20s)) << answers.load();
  EXPECT_EQ(a.engine.GetSessionCnt(kArea), 1000);
  EXPECT_EQ(b.engine.GetSessionCnt(kArea), 1000);
  EXPECT_LE(ThreadsNow(), kMaxThreads);
}

// QUIC and WebSocket sessions read without a parked task as TCP ones do:
// 200 of either leave the thread count under the same bound, and each
// carries a packet and its answer.
TEST(TcpScaleTest, QuicAndWebSocketSessionsKeepTheThreadBound) {
  for (Over t : {Over::kQuic, Over::kWs}) {
    SCOPED_TRACE(Name(t));
    Node a('\x01', Settings(std::chrono::hours(1)));
    Node b('\x7f', Settings(std::chrono::hours(1)));
    auto dial = Listening(t, a, b);
    a.engine.RegisterMsg(kArea, 5, [](Controller&, Packet p) {
      auto st = p.Session->Send(6, p.Data.str(), std::nullopt, 10s);
      EXPECT_TRUE(st) << st.error();
    });
    std::atomic<int> answers{0};
    b.engine.RegisterMsg(kArea, 6, [&](Controller&, Packet) { answers++; });
    auto sessions = OpenMany(a, b, 200, 0, dial);
    ASSERT_EQ(sessions.size(), 200u);
    ASSERT_TRUE(Eventually([&] { return a.engine.GetSessionCnt(kArea) == 200; }, 10s));
    EXPECT_LE(ThreadsNow(), kMaxThreads);
    for (auto& s : sessions) {
      auto st = s->Send(5, "x", std::nullopt, 10s);
      ASSERT_TRUE(st) << st.error();
    }
    ASSERT_TRUE(Eventually([&] { return answers.load() == 200; }, 20s)) << answers.load();
    EXPECT_LE(ThreadsNow(), kMaxThreads);
    for (auto& s : sessions) s->Close();
  }
}

TEST(TcpScaleTest, IdleSessionsWithHeartbeatsLeaveANewPeerServedWithinASecond) {
  // 2,000 dialled sessions, each sending a heartbeat when a second passes
  // without traffic, all answered by a.
  Node a('\x01', Settings(std::chrono::hours(1)));
  Node b('\x7f', Settings(1s));
  ASSERT_TRUE(a.tcp.Listen("127.0.0.1", 0, true));
  a.engine.RegisterMsg(kArea, 5, [](Controller&, Packet p) {
    (void)p.Session->Send(6, p.Data.str(), std::nullopt, 10s);
  });
  auto idle = OpenMany(a, b, 2000);
  ASSERT_EQ(idle.size(), 2000u);
  ASSERT_TRUE(Eventually([&] { return a.engine.GetSessionCnt(kArea) == 2000; }, 10s));
  // Let every idle session go through a few heartbeat turns.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(b.engine.GetSessionCnt(kArea), 2000);
  EXPECT_LE(ThreadsNow(), kMaxThreads);

  Node c('\x40', Settings(std::chrono::hours(1)));
  std::promise<std::string> answer;
  c.engine.RegisterMsg(kArea, 6, [&](Controller&, Packet p) { answer.set_value(p.Data.str()); });
  const auto start = std::chrono::steady_clock::now();
  auto s = c.tcp.AddClientConn(kArea, "127.0.0.1", a.Port(), false, "kad");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE((*s)->Send(5, "new", std::nullopt, 1s));
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_until(start + 1s), std::future_status::ready);
  EXPECT_EQ(f.get(), "new");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace tcp_scale_test
}  // namespace rive2duraz::engine
