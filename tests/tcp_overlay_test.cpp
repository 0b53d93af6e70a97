// Two engines in one process talking TCP over 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/frame.h"
#include "rive2duraz/engine/listen_ports.h"
#include "rive2duraz/engine/net/tcp_conn.h"
#include "rive2duraz/engine/overlay_session.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/send_queue.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/engine/testing/stub_auth.h"
#include "utils/task_pool.h"

namespace rive2duraz::engine {
namespace tcp_overlay_test {
namespace {

using namespace std::chrono_literals;
using testing::StubAuth;

const std::string kArea(32, 'a');

using testing::Eventually;

std::atomic<int> g_delays{0};  // pauses after "Node is connnecting"

TcpSettings FastSettings() {
  TcpSettings s;
  s.dial_timeout = 1s;
  s.heartbeat_idle = 10ms;
  s.heartbeat_wait = 20ms;
  s.area_check_timeout = 200ms;
  s.keep_conn_timeout = 5s;
  s.connecting_delay = [] {
    g_delays++;
    return std::chrono::milliseconds(0);
  };
  return s;
}

// Heartbeats only where a test wants them: a loaded machine must not trip
// the miss limit of an unrelated test.
TcpSettings CalmSettings() {
  TcpSettings s = FastSettings();
  s.heartbeat_idle = std::chrono::hours(1);
  return s;
}

struct Node {
  explicit Node(char fill, TcpSettings settings = CalmSettings(), utils::Clock* wall = nullptr)
      : raw(32, fill),
        engine(B58String(raw), Engine::Options{.clock = wall, .connecting_delete_delay = 1ms}),
        auth(std::make_shared<StubAuth>(engine, kArea, raw, "machine" + std::string(1, fill))),
        tcp(engine, std::move(settings)) {
    engine.AddAuth(auth);
    // As the area does: the accepted peer's marker goes once it is recorded.
    engine.SetServerConnCallback(kArea, [this](const SessionPtr& s, const std::any&) -> utils::Status {
      engine.DeleteConnecting(s->GetName() + "_" + s->GetMachineID());
      return {};
    });
  }
  uint16_t Port() const { return engine.GetTcpHost().second; }

  std::string raw;
  Engine engine;
  std::shared_ptr<StubAuth> auth;
  TcpTransport tcp;
};

class TcpOverlayTest : public ::testing::Test {
 protected:
  // a (low address) listens, b (high address) dials.
  void SetUp() override {
    a_ = std::make_unique<Node>('\x01');
    b_ = std::make_unique<Node>('\x7f');
    ASSERT_TRUE(a_->tcp.Listen("127.0.0.1", 0, true));
  }
  void TearDown() override {
    a_->engine.Destroy(kArea);
    b_->engine.Destroy(kArea);
    // Every task of the engines ends before they go.
    a_->engine.Shutdown();
    b_->engine.Shutdown();
  }
  utils::Result<SessionPtr> Dial(const std::string& mode = "both") {
    auto r = b_->tcp.AddClientConn(kArea, "127.0.0.1", a_->Port(), false, mode);
    // The acceptor's marker of b is gone before the next dial.
    EXPECT_TRUE(Eventually([&] { return !a_->engine.CheckConnecting(b_->raw + "_machine\x7f"); }));
    return r;
  }

  std::unique_ptr<Node> a_;
  std::unique_ptr<Node> b_;
};

TEST_F(TcpOverlayTest, RoutesPacketsAndAHandlerWaitsForASecondPacketOfItsSession) {
  std::promise<std::string> second;
  auto second_f = second.get_future().share();
  std::promise<std::string> reply;
  std::promise<utils::Status> sent;
  a_->engine.RegisterMsg(kArea, 5, [second_f, &sent](Controller&, Packet p) {
    // Blocks until the next packet of the same session has been handled.
    std::string more = second_f.get();
    sent.set_value(p.Session->Send(7, p.Data.str() + more, std::nullopt, 1s));
  });
  a_->engine.RegisterMsg(kArea, 6, [&second](Controller&, Packet p) { second.set_value(p.Data.str()); });
  b_->engine.RegisterMsg(kArea, 7, [&reply](Controller&, Packet p) { reply.set_value(p.Data.str()); });

  auto s = Dial();
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->GetName(), a_->raw);
  EXPECT_EQ((*s)->GetMachineID(), "machine\x01");
  // a's address is smaller: a down-neighbour of b.
  EXPECT_EQ(b_->engine.GetAllDownSession(kArea).size(), 1u);
  ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kArea) == 1; }));

  ASSERT_TRUE((*s)->Send(5, "ping", std::nullopt, 1s));
  ASSERT_TRUE((*s)->Send(6, "+pong", std::nullopt, 1s));
  auto f = reply.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), "ping+pong");
  // The reply can arrive before its sender's wait returns; the session
  // must stay open until then.
  auto st = sent.get_future().get();
  EXPECT_TRUE(st) << st.error();
}

TEST_F(TcpOverlayTest, WritersNeverInterleaveFrames) {
  // Heartbeat answers queue behind megabytes of data here: no miss limit.
  std::atomic<int> got{0};
  std::atomic<int> bad{0};
  a_->engine.RegisterMsg(kArea, 9, [&](Controller&, Packet p) {
    if (p.Data.str() != std::string(p.Data.size(), p.Data.str().empty() ? 'x' : p.Data.str()[0])) bad++;
    got++;
  });
  auto s = Dial();
  ASSERT_TRUE(s && *s);
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto st = (*s)->Send(9, std::string(70000 + i, static_cast<char>('a' + t)), std::nullopt, 3s);
        EXPECT_TRUE(st) << st.error();
      }
    });
  }
  for (auto& th : senders) th.join();
  ASSERT_TRUE(Eventually([&] { return got.load() == 160; }));
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(TcpOverlayTest, IdleDiallerHeartbeatCarriesTheVersionAndTheAcceptorAnswers) {
  TcpSettings beats = FastSettings();
  // An answer ends the wait at once; a long one only keeps a loaded
  // machine's late answers from counting as misses.
  beats.heartbeat_wait = 2s;
  b_ = std::make_unique<Node>('\x7f', beats);
  b_->engine.SetAreaVersion(kArea, 0x01020304);
  // Heartbeats go on until the tear-down: the callback's state outlives the
  // test body.
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> version{0};
  };
  auto seen = std::make_shared<Seen>();
  a_->engine.SetVersionCallback(kArea, [seen](const SessionPtr&, uint32_t v) -> utils::Status {
    seen->version = v;
    seen->calls++;
    return {};
  });
  auto s = Dial();
  ASSERT_TRUE(s && *s);
  ASSERT_TRUE(Eventually([&] { return seen->calls.load() >= 3; }));
  EXPECT_EQ(seen->version.load(), 0x01020304u);
  // Answered heartbeats keep the session open well past the miss limit: a
  // dialler that ignored the answers would close after the fourth, so twice
  // that many answered ones are counted rather than a time slept.
  const int past_limit = 2 * (b_->tcp.settings().heartbeat_miss_limit + 1) + 3;
  ASSERT_TRUE(Eventually([&] { return seen->calls.load() >= past_limit; }, 30s));
  EXPECT_EQ(b_->engine.GetSessionCnt(kArea), 1);
}

// A peer that completes the handshake by hand and then only listens.
struct SilentPeer {
  explicit SilentPeer(Node& dialler) {
    lis = *TcpListener::Open("127.0.0.1", 0);
    th = std::thread([this, &dialler] {
      auto c = lis->Accept();
      if (!c) return;
      {
        std::lock_guard lock(mu);
        conn = *c;
      }
      auto area = ReadFull(32, *conn);
      (void)conn->Write(std::string(1, '\x01'));
      auto theirs = ReadFull(40, *conn);
      (void)conn->Write(std::string(32, '\x02') + "silent!!");
      (void)dialler;
      while (auto f = ReadFull(kFrameHeaderSize, *conn)) {
        uint64_t n = 0;
        for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>((*f)[i]);
        auto body = ReadFull(n, *conn);
        if (!body) break;
        std::lock_guard lock(mu);
        frames.push_back(*f + *body);
      }
    });
  }
  ~SilentPeer() {
    lis->Close();
    if (auto c = Conn()) c->Close();
    th.join();
  }
  std::shared_ptr<TcpConn> Conn() {
    std::lock_guard lock(mu);
    return conn;
  }
  std::vector<std::string> Frames() {
    std::lock_guard lock(mu);
    return frames;
  }
  std::shared_ptr<TcpListener> lis;
  std::shared_ptr<TcpConn> conn;
  std::thread th;
  std::mutex mu;
  std::vector<std::string> frames;
};

TEST_F(TcpOverlayTest, SilentPeerIsClosedAfterMoreThanThreeMisses) {
  b_ = std::make_unique<Node>('\x7f', FastSettings());
  struct Case {
    uint32_t version;
    std::string heartbeat;  // the frame on the wire
  };
  const Case cases[] = {
      {1, std::string("\x06\0\0\0\0\0\0\0\x12\x04\x01\0\0\0", 14)},
      {0, std::string(8, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    b_->engine.SetAreaVersion(kArea, c.version);
    SilentPeer peer(*b_);
    std::atomic<int> closed{0};
    b_->engine.SetCloseCallback(kArea, [&](const SessionPtr&) { closed++; });
    auto s = b_->tcp.AddClientConn(kArea, "127.0.0.1", peer.lis->Port(), false, "kad");
    ASSERT_TRUE(s && *s) << (s ? "" : s.error().message());
    ASSERT_TRUE(Eventually([&] { return closed.load() == 1; }));
    ASSERT_TRUE(Eventually([&] { return peer.Frames().size() >= 4; }));
    auto frames = peer.Frames();
    EXPECT_EQ(frames.size(), 4u);  // the fifth test finds four misses
    for (const auto& f : frames) EXPECT_EQ(f, c.heartbeat);
    // The close callback runs before the session leaves the store.
    EXPECT_TRUE(Eventually([&] { return b_->engine.GetSessionCnt(kArea) == 0; }));
    b_->engine.DeleteConnecting(std::string(32, '\x02') + "_silent!!");
  }
}

TEST_F(TcpOverlayTest, DataFromThePeerSuppressesHeartbeats) {
  TcpSettings beats = FastSettings();
  // Data comes every few milliseconds for over two idle periods: a dialler
  // that did not count it would send two heartbeats; only a stall of a whole
  // second on a loaded machine lets one through.
  beats.heartbeat_idle = 1s;
  b_ = std::make_unique<Node>('\x7f', beats);
  std::atomic<int> got{0};
  b_->engine.RegisterMsg(kArea, 8, [&](Controller&, Packet) { got++; });
  SilentPeer peer(*b_);
  auto s = b_->tcp.AddClientConn(kArea, "127.0.0.1", peer.lis->Port(), false, "kad");
  ASSERT_TRUE(s && *s);
  ASSERT_TRUE(Eventually([&] { return peer.Conn() != nullptr; }));
  int written = 0;
  for (const auto end = std::chrono::steady_clock::now() + 2500ms; std::chrono::steady_clock::now() < end;) {
    ASSERT_TRUE(peer.Conn()->Write(*MarshalPacket(8, "d", std::nullopt)));
    ++written;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(peer.Frames().empty());
  EXPECT_EQ(b_->engine.GetSessionCnt(kArea), 1);
  ASSERT_TRUE(Eventually([&] { return got.load() == written; }));
}

TEST(TcpInboundTest, SilentInboundSessionIsClosedByTheIdleGuard) {
  TcpSettings quiet = CalmSettings();
  quiet.keep_conn_timeout = 50ms;
  Node a('\x01', quiet);
  Node b('\x7f');
  ASSERT_TRUE(a.tcp.Listen("127.0.0.1", 0, true));
  testing::LogCapture log;
  std::atomic<int> a_closed{0};
  a.engine.SetCloseCallback(kArea, [&](const SessionPtr&) { a_closed++; });
  auto s = b.tcp.AddClientConn(kArea, "127.0.0.1", a.Port(), false, "kad");
  ASSERT_TRUE(s && *s);
  ASSERT_TRUE(Eventually([&] { return a_closed.load() == 1; }));
  EXPECT_NE(log.Text().find("服务端连接断开"), std::string::npos);
  // The dialler sees the end of the stream and closes too.
  ASSERT_TRUE(Eventually([&] { return b.engine.GetSessionCnt(kArea) == 0; }));
  a.engine.Destroy(kArea);
  b.engine.Destroy(kArea);
  a.engine.Shutdown();
  b.engine.Shutdown();
}

TEST_F(TcpOverlayTest, RefusalsGiveTheirTextsAndLeaveNoMarker) {
  const std::string marker_of_a = a_->raw + "_machine\x01";
  g_delays = 0;
  // Only-connect: another port of the same host.
  b_->engine.AddOnlyConnect({"127.0.0.1:1"});
  auto only = Dial();
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error(), kErrNotOnlyConnect);
  EXPECT_EQ(a_->auth->recv_keys(), 0);
  b_->engine.AddOnlyConnect({"127.0.0.1:" + std::to_string(a_->Port())});

  // Blocked, then allowed again.
  b_->engine.AddBlockAddress({B58String(a_->raw)});
  auto blocked = Dial();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), kErrAddressBlocked);
  EXPECT_EQ(blocked.error().message(), "Connecting address is blocked ");
  EXPECT_FALSE(b_->engine.CheckConnecting(marker_of_a));
  b_->engine.DeleteBlockAddress({B58String(a_->raw)});

  auto first = Dial();
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(b_->engine.CheckConnecting(marker_of_a));  // left for the area's callback
  auto connecting = Dial();
  ASSERT_FALSE(connecting);
  EXPECT_EQ(connecting.error(), Error_node_connecting);
  EXPECT_EQ(g_delays.load(), 1);  // only this answer pauses
  b_->engine.DeleteConnecting(marker_of_a);

  auto dup = Dial();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "Node has been connect : " + B58String(a_->raw) + "  machineID: machine\x01");
  EXPECT_FALSE(b_->engine.CheckConnecting(marker_of_a));

  // Another machine of the same peer is a second session.
  a_->auth->Present(a_->raw, "machine2");
  auto second = Dial();
  ASSERT_TRUE(second && *second);
  auto all = b_->engine.GetSessionAll(kArea, a_->raw);
  EXPECT_EQ(all.size(), 2u);

  a_->auth->Present(a_->raw, "machine3");
  auto bad_mode = Dial("BOTH");
  ASSERT_FALSE(bad_mode);
  EXPECT_EQ(bad_mode.error(), kErrUnknownConnMode);
  EXPECT_FALSE(b_->engine.CheckConnecting(a_->raw + "_machine3"));

  // A peer that answers with the dialler's own address.
  a_->auth->Present(b_->raw, "machine4");
  auto self = Dial();
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error(), Error_connect_yourself);
  EXPECT_FALSE(b_->engine.CheckConnecting(b_->raw + "_machine4"));
  EXPECT_EQ(b_->engine.GetSessionCnt(kArea), 2);
}

TEST_F(TcpOverlayTest, CloseCallbackWaitsForTheNewConnectionCallback) {
  std::atomic<bool> callback_done{false};
  std::atomic<int> order_broken{0};
  std::atomic<int> closes{0};
  b_->engine.SetClientConnCallback(kArea, [&](const SessionPtr&, const std::any& params) -> utils::Status {
    EXPECT_EQ(std::any_cast<std::string>(params), "node:" + B58String(a_->raw));
    std::this_thread::sleep_for(30ms);
    callback_done = true;
    return utils::Fail(Error_node_unwanted);
  });
  b_->engine.SetCloseCallback(kArea, [&](const SessionPtr&) {
    if (!callback_done.load()) order_broken++;
    closes++;
  });
  auto s = Dial();
  ASSERT_TRUE(s && *s);
  (*s)->Close();  // waits for the callback
  EXPECT_TRUE(callback_done.load());
  ASSERT_TRUE(Eventually([&] { return closes.load() == 1; }));
  EXPECT_EQ(order_broken.load(), 0);
  EXPECT_EQ(b_->engine.GetSessionCnt(kArea), 0);
}

TEST_F(TcpOverlayTest, TwoStepDialFilesBeforeTheCallbackAndLeavesNoMarker) {
  std::atomic<int> calls{0};
  b_->engine.SetClientConnCallback(kArea, [&](const SessionPtr&, const std::any&) -> utils::Status {
    calls++;
    return {};
  });
  auto info = b_->tcp.GetConnectInfoByIpAddr(kArea, "127.0.0.1", a_->Port());
  ASSERT_TRUE(info) << info.error();
  EXPECT_FALSE(b_->engine.CheckConnecting(a_->raw + "_machine\x01"));
  EXPECT_EQ(b_->engine.GetAllDownSession(kArea).size(), 1u);
  EXPECT_EQ(calls.load(), 0);
  b_->tcp.AddConnectBySessionAndNode(kArea, info->session, info->params);
  EXPECT_EQ(calls.load(), 1);
  // The acceptor drops its marker of b in its own task; a dial before that
  // would be refused as still connecting, not as a duplicate.
  ASSERT_TRUE(Eventually([&] { return !a_->engine.CheckConnecting(b_->raw + "_machine\x7f"); }));
  auto dup = b_->tcp.GetConnectInfoByIpAddr(kArea, "127.0.0.1", a_->Port());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "Node has been connect : " + B58String(a_->raw) + "  machineID: machine\x01");
}

TEST_F(TcpOverlayTest, DialErrors) {
  // Nothing listens on a closed listener's port.
  auto lis = *TcpListener::Open("127.0.0.1", 0);
  uint16_t dead = lis->Port();
  lis->Close();
  lis.reset();
  std::this_thread::sleep_for(5ms);
  auto refused = b_->tcp.AddClientConn(kArea, "127.0.0.1", dead, false, "kad");
  EXPECT_FALSE(refused);

  b_->engine.SetGodAddr(kArea, "127.0.0.1", a_->Port());
  auto other = b_->tcp.AddClientConn(kArea, "127.0.0.1", a_->Port() + 1, false, "kad");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kErrNotProxyAddress);
  EXPECT_EQ(a_->auth->recv_keys(), 0);
  auto proxy = b_->tcp.AddClientConn(kArea, "127.0.0.1", a_->Port(), false, "kad");
  EXPECT_TRUE(proxy && *proxy);
}

TEST_F(TcpOverlayTest, AreaCheckAnswersByArea) {
  struct Case {
    std::string sent;
    char answer;
  };
  const Case cases[] = {{kArea, '\x01'}, {std::string(32, 'z'), '\x02'}};
  for (const Case& c : cases) {
    auto conn = TcpConn::Dial("127.0.0.1", a_->Port(), 1s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Write(c.sent));
    auto answer = ReadFull(1, **conn);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[0], c.answer);
    (*conn)->Close();
  }
  // A peer that stops after 20 bytes is dropped at the area-check deadline.
  auto conn = TcpConn::Dial("127.0.0.1", a_->Port(), 1s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Write(std::string(20, 'a')));
  auto r = ReadFull(1, **conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrEOF);
}

// Only a peer that ends the connection before the check or resets it goes
// unlogged; one that stops in the middle of the area name is warned about.
TEST_F(TcpOverlayTest, AcceptErrorsAreWarnedUnlessThePeerSimplyWentAway) {
  struct Case {
    const char* name;
    std::string sent;
    bool reset;  // else an orderly end after the bytes
    std::string warning;
  };
  const Case cases[] = {
      {"end before the check", "", false, ""},
      {"reset during the check", std::string(20, 'a'), true, ""},
      {"end after 20 bytes", std::string(20, 'a'), false, "Accept connection error:unexpected EOF engineName:"},
      // The name is read as 4 and 28 bytes: this end comes before the
      // second read's first byte, an end of input.
      {"end after the first 4 bytes", std::string(4, 'a'), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    const size_t before = a_->engine.tasks()->InFlight();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(a_->Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
    }
    if (c.reset) {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
    if (c.warning.empty()) {
      // The check fails at once on the end; its task is gone once the
      // engine's count is back.
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(Eventually([&] { return a_->engine.tasks()->InFlight() <= before; }));
      EXPECT_EQ(log.Count("Accept connection error:"), 0);
    } else {
      EXPECT_TRUE(Eventually([&] { return log.Count(c.warning) == 1; }));
    }
  }
}

TEST_F(TcpOverlayTest, DestroyOfTheLastAreaClosesSessionsAndListener) {
  auto s = Dial();
  ASSERT_TRUE(s && *s);
  ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kArea) == 1; }));
  a_->engine.Destroy(kArea);
  EXPECT_EQ(a_->engine.GetSessionCnt(kArea), 0);
  ASSERT_TRUE(Eventually([&] { return b_->engine.GetSessionCnt(kArea) == 0; }));
  auto again = TcpConn::Dial("127.0.0.1", a_->Port(), 1s);
  EXPECT_FALSE(again);
}

TEST(TcpListenTest, TakenPortFailsAndThePortRuleMovesToTheNext) {
  Node a('\x01');
  Node b('\x02');
  ASSERT_TRUE(a.tcp.Listen("127.0.0.1", 0, true));
  EXPECT_FALSE(b.tcp.Listen("127.0.0.1", a.Port(), true));  // exactly the port given
  auto opened = ListenFromPort(a.Port(), [&](uint16_t p) { return b.tcp.Listen("127.0.0.1", p, true); });
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, b.Port());
  EXPECT_GT(b.Port(), a.Port());
  EXPECT_LE(b.Port(), a.Port() + 99);
  a.engine.Destroy(kArea);
  b.engine.Destroy(kArea);
  a.engine.Shutdown();
  b.engine.Shutdown();
}

// Whether a dial from a fresh engine reaches port and passes the area check.
bool Reaches(uint16_t port) {
  Node d('\x7e');
  auto s = d.tcp.AddClientConn(kArea, "127.0.0.1", port, false, "kad");
  const bool ok = s && *s;
  d.engine.Destroy(kArea);
  d.engine.Shutdown();
  return ok;
}

TEST(TcpListenTest, ListenByListenerAcceptsOnTheHeldListenerAndAdoptsOneOnlyWhenNoneIsHeld) {
  {
    SCOPED_TRACE("held: the argument is not used");
    Node a('\x01');
    ASSERT_TRUE(a.tcp.Listen("127.0.0.1", 0, true));
    const uint16_t held = a.Port();
    auto other = TcpListener::Open("127.0.0.1", 0);
    ASSERT_TRUE(other);
    EXPECT_TRUE(a.tcp.ListenByListener(*other, true));
    EXPECT_EQ(a.Port(), held);
    EXPECT_TRUE(Reaches(held));
    (*other)->Close();
    a.engine.Destroy(kArea);
    a.engine.Shutdown();
  }
  {
    SCOPED_TRACE("none held: the argument becomes the engine's listener");
    Node a('\x01');
    auto l = TcpListener::Open("127.0.0.1", 0);
    ASSERT_TRUE(l);
    const uint16_t port = (*l)->Port();
    EXPECT_TRUE(a.tcp.ListenByListener(*l, true));
    EXPECT_EQ(a.engine.GetTcpHost(), (std::pair<std::string, uint16_t>{"127.0.0.1", port}));
    EXPECT_TRUE(Reaches(port));
    a.engine.Destroy(kArea);
    a.engine.Shutdown();  // closes the adopted listener too
    EXPECT_TRUE((*l)->closed());
  }
  {
    SCOPED_TRACE("nothing to accept on: returns at once, even in the calling task");
    Node a('\x01');
    EXPECT_TRUE(a.tcp.ListenByListener(nullptr, false));
    EXPECT_EQ(a.Port(), 0);
    a.engine.Shutdown();
  }
}

}  // namespace
}  // namespace tcp_overlay_test
}  // namespace rive2duraz::engine

namespace rive2duraz::engine {
namespace tcp_overlay_test {
namespace {

TEST(TcpShutdownTest, WaitsForTheEngineOwnTasksOnlyAndDropsLaterOnes) {
  Node a('\x01');
  Node b('\x7f');
  ASSERT_TRUE(a.tcp.Listen("127.0.0.1", 0, true));
  // Someone else's task on the shared pool, still blocked when a shuts down.
  std::promise<void> release_foreign;
  utils::RunGuarded([foreign = release_foreign.get_future().share()] { foreign.wait(); });

  std::promise<void> entered;
  std::atomic<bool> handled{false};
  a.engine.RegisterMsg(kArea, 5, [&](Controller&, Packet) {
    entered.set_value();
    std::this_thread::sleep_for(200ms);
    handled = true;
  });
  auto s = b.tcp.AddClientConn(kArea, "127.0.0.1", a.Port(), false, "kad");
  ASSERT_TRUE(s && *s);
  ASSERT_TRUE((*s)->Send(5, "x", std::nullopt, 1s));
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

  a.engine.Shutdown();
  EXPECT_TRUE(handled.load());  // its handler task ended first
  EXPECT_EQ(a.engine.GetSessionCnt(kArea), 0);
  EXPECT_EQ(a.engine.tasks()->InFlight(), 0u);
  std::atomic<bool> ran{false};
  a.engine.Go([&] { ran = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran.load());
  // The listener is closed: nobody answers a new dial.
  auto again = b.tcp.AddClientConn(kArea, "127.0.0.1", a.Port(), false, "kad");
  EXPECT_FALSE(again);

  b.engine.Shutdown();
  release_foreign.set_value();
}

// Handshakes in progress, one still waiting for its first bytes and one
// blocked in the area check, would hold the shutdown for their whole limit:
// it ends them, and their peers see the end of the stream.
TEST(TcpShutdownTest, EndsTheHandshakesInProgress) {
  TcpSettings slow = CalmSettings();
  slow.area_check_timeout = std::chrono::hours(1);
  Node a('\x01', slow);
  ASSERT_TRUE(a.tcp.Listen("127.0.0.1", 0, true));
  auto silent = TcpConn::Dial("127.0.0.1", a.Port(), 1s);
  auto partial = TcpConn::Dial("127.0.0.1", a.Port(), 1s);
  ASSERT_TRUE(silent && partial);
  ASSERT_TRUE((*partial)->Write(kArea.substr(0, 4)));
  ASSERT_TRUE(Eventually([&] {
    return a.engine.inboundWaits().size() == 1 && a.engine.inboundHandshakes().size() == 1;
  }));
  auto down = std::async(std::launch::async, [&] { a.engine.Shutdown(); });
  const bool ended = Eventually([&] { return down.wait_for(0s) == std::future_status::ready; });
  if (ended) {
    for (auto* c : {&*silent, &*partial}) {
      (*c)->SetDeadline(std::chrono::steady_clock::now() + 2s);
      auto r = ReadFull(1, **c);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kErrEOF);
    }
  }
  // Released either way, so a failure does not wait for the hour.
  (*silent)->Close();
  (*partial)->Close();
  down.get();
  EXPECT_TRUE(ended);
  EXPECT_EQ(a.engine.inboundWaits().size() + a.engine.inboundHandshakes().size(), 0u);
}

}  // namespace
}  // namespace tcp_overlay_test
}  // namespace rive2duraz::engine

namespace rive2duraz::engine {
namespace tcp_overlay_test {
namespace {

// The wall clock the engines are given jumps an hour forth and back all
// the time; the deadlines, on the monotonic clock, neither fire early nor
// stretch.
TEST(TcpClockStepTest, WallClockStepsMoveNoDeadline) {
  testing::FakeClock wall;
  std::atomic<bool> stepping{true};
  std::thread stepper([&] {
    for (int i = 0; stepping.load(); ++i) {
      wall.Advance(i % 2 == 0 ? std::chrono::hours(1) : -std::chrono::hours(1));
      std::this_thread::sleep_for(2ms);
    }
  });
  TcpSettings s = CalmSettings();
  s.area_check_timeout = 300ms;
  s.keep_conn_timeout = 400ms;
  auto a = std::make_unique<Node>('\x01', s, &wall);
  auto b = std::make_unique<Node>('\x7f', s, &wall);
  ASSERT_TRUE(a->tcp.Listen("127.0.0.1", 0, true));
  // A loaded machine's slack; a deadline on the stepping wall clock would
  // end at once (the lower bounds) or an hour late.
  constexpr auto kLate = 10s;

  // 1. The area check of a peer that says nothing ends at its limit.
  auto started = std::chrono::steady_clock::now();
  auto silent = TcpConn::Dial("127.0.0.1", a->Port(), 1s);
  ASSERT_TRUE(silent);
  // 2. An accepted session whose peer stays silent meets the idle guard.
  std::atomic<int64_t> closed_after{0};
  a->engine.SetCloseCallback(kArea, [&](const SessionPtr&) {
    closed_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                       .count();
  });
  // The guard counts from the acceptor's last frame, which comes after this
  // and (on a loaded machine) possibly long before the dial returns.
  const auto dialled = std::chrono::steady_clock::now();
  auto sess = b->tcp.AddClientConn(kArea, "127.0.0.1", a->Port(), false, "kad");
  ASSERT_TRUE(sess && *sess);
  // 3. A sender whose frame nobody writes waits its full time.
  SendQueue q("me");
  auto send_started = std::chrono::steady_clock::now();
  auto sent = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(std::make_shared<const std::string>("x"), 300ms); });

  char byte;
  auto r = silent.value()->Read(std::span<char>(&byte, 1));
  const auto area_end = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(!r || *r == 0);
  EXPECT_GE(area_end, 300ms);
  EXPECT_LT(area_end, 300ms + kLate);

  auto st = sent.get();
  const auto send_end = std::chrono::steady_clock::now() - send_started;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ERROR_send_timeout);
  EXPECT_GE(send_end, 300ms);
  EXPECT_LT(send_end, 300ms + kLate);

  ASSERT_TRUE(Eventually([&] { return closed_after.load() != 0; }, 400ms + kLate));
  const auto guard_end = std::chrono::milliseconds(closed_after.load()) - (dialled - started);
  EXPECT_GE(guard_end, 400ms);
  EXPECT_LT(guard_end, 400ms + kLate);

  stepping = false;
  stepper.join();
  q.Destroy();
  a->engine.Shutdown();
  b->engine.Shutdown();
}

}  // namespace
}  // namespace tcp_overlay_test
}  // namespace rive2duraz::engine
