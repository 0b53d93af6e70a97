// WebSocket dialling, listening and sessions over in-memory connections,
// and the dialling rules that differ between the three transports.
#include "rive2duraz/engine/ws_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "rive2duraz/engine/frame.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_transports.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/engine/testing/stub_auth.h"
#include "utils/task_pool.h"

namespace rive2duraz::engine {
namespace ws_transport_test {
namespace {

using namespace std::chrono_literals;
using testing::FakeQuicNet;
using testing::FakeWsConnection;
using testing::FakeWsNet;
using testing::StubAuth;

const std::string kWsArea(32, 'w');

using testing::Eventually;

std::atomic<int> g_pauses{0};

TcpSettings Timers() {
  TcpSettings s;
  s.heartbeat_idle = std::chrono::hours(1);
  s.area_check_timeout = 100ms;
  s.connecting_delay = [] {
    g_pauses++;
    return 0ms;
  };
  return s;
}

struct Node {
  Node(char fill, FakeWsNet& ws_net, FakeQuicNet& quic_net, TcpSettings timers = Timers())
      : raw(32, fill),
        engine(B58String(raw), Engine::Options{.connecting_delete_delay = 1ms}),
        auth(std::make_shared<StubAuth>(engine, kWsArea, raw, "machine" + std::string(1, fill))),
        ws(&engine, WsTransportOptions{timers, {}, ws_net.DialFn(), ws_net.OpenFn()}),
        quic(engine, QuicTransportOptions{timers, {}, quic_net.Dial(), quic_net.Listen()}),
        tcp(engine, timers) {
    engine.AddAuth(auth);
    engine.SetCertFiles("cert.pem", "key.pem");  // the fake server only notes them
    engine.SetServerConnCallback(kWsArea, [this](const SessionPtr& s, const std::any&) -> utils::Status {
      engine.DeleteConnecting(s->GetName() + "_" + s->GetMachineID());
      settled++;
      return {};
    });
  }
  uint16_t WsPort() const { return engine.GetWsPorts().first; }
  uint16_t WssPort() const { return engine.GetWsPorts().second; }

  std::string raw;
  Engine engine;
  std::shared_ptr<StubAuth> auth;
  std::atomic<int> settled{0};  // accepted peers whose marker is gone
  WsTransport ws;
  QuicTransport quic;
  TcpTransport tcp;
};

class WsTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<Node>('\x01', ws_net_, quic_net_);
    b_ = std::make_unique<Node>('\x7f', ws_net_, quic_net_);
    ASSERT_TRUE(a_->ws.ListenWs("127.0.0.1", 0, true));
  }
  void TearDown() override {
    a_->engine.Destroy(kWsArea);
    b_->engine.Destroy(kWsArea);
    ws_net_.CloseAll();
    quic_net_.CloseAll();
    a_->engine.Shutdown();
    b_->engine.Shutdown();
  }
  utils::Result<SessionPtr> Dial(const std::string& mode = "both") {
    const int keys = a_->auth->recv_keys();
    const int settled = a_->settled.load();
    auto r = b_->ws.AddClientWsConn(kWsArea, "127.0.0.1", a_->WsPort(), false, false, mode);
    Settle(keys, settled);
    return r;
  }
  // Every handshake that reached a has ended there before the next dial.
  void Settle(int keys, int settled) {
    EXPECT_TRUE(Eventually([&] { return a_->settled.load() - settled == a_->auth->recv_keys() - keys; }));
  }
  // The acceptor's end of the last connection made.
  std::shared_ptr<FakeWsConnection> LastAcceptor() { return ws_net_.Conns().back(); }
  std::shared_ptr<FakeWsConnection> LastDialler() {
    auto c = ws_net_.Conns();
    return c[c.size() - 2];
  }

  FakeWsNet ws_net_;
  FakeQuicNet quic_net_;
  std::unique_ptr<Node> a_;
  std::unique_ptr<Node> b_;
};

TEST_F(WsTransportTest, WsAndWssCarryPacketsBothWays) {
  ASSERT_TRUE(a_->ws.ListenWss("127.0.0.1", 0, true));
  struct Case {
    bool secure;
  };
  const Case cases[] = {{false}, {true}};
  std::mutex mu;
  std::string at_a, at_b;  // guarded by mu
  a_->engine.RegisterMsg(kWsArea, 5, [&](Controller&, Packet p) {
    {
      std::lock_guard lock(mu);
      at_a = p.Data.str();
    }
    ASSERT_TRUE(p.Session->Send(6, "pong", std::nullopt, 1s));
  });
  b_->engine.RegisterMsg(kWsArea, 6, [&](Controller&, Packet p) {
    std::lock_guard lock(mu);
    at_b = p.Data.str();
  });
  auto got = [&](std::string& s, const char* want) {
    return Eventually([&] {
      std::lock_guard lock(mu);
      return s == want;
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secure);
    {
      std::lock_guard lock(mu);
      at_a.clear();
      at_b.clear();
    }
    uint16_t port = c.secure ? a_->WssPort() : a_->WsPort();
    auto s = b_->ws.AddClientWsConn(kWsArea, "127.0.0.1", port, false, c.secure, "kad");
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(*s);
    EXPECT_EQ((*s)->GetConnType(), "Websocket");
    auto dial = ws_net_.Dials().back();
    EXPECT_EQ(dial.secure, c.secure);
    EXPECT_EQ(dial.timeout, 3s);
    EXPECT_EQ(dial.settings.read_buffer, 10485760u);
    EXPECT_EQ(dial.settings.write_buffer, 10485760u);
    // One frame per binary message.
    ASSERT_TRUE((*s)->Send(5, "ping", std::nullopt, 1s));
    EXPECT_TRUE(got(at_a, "ping"));
    EXPECT_TRUE(got(at_b, "pong"));
    (*s)->Close();
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kWsArea) == 0; }));
    b_->engine.DeleteConnecting(a_->raw + "_machine\x01");
  }
}

TEST_F(WsTransportTest, PeerClosingCodeDecidesTheWarning) {
  struct Case {
    uint16_t code;
    int warnings;
  };
  const Case cases[] = {{1000, 0}, {1001, 1}, {1006, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    testing::LogCapture log;
    auto s = Dial("kad");
    ASSERT_TRUE(s && *s);
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kWsArea) == 1; }));
    ASSERT_TRUE(LastDialler()->WriteClose(c.code));
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kWsArea) == 0; }));
    // Closing shuts the connection without a closing message of its own; the
    // session leaves the table before its connection is shut.
    EXPECT_TRUE(Eventually([&] { return LastAcceptor()->closed(); }));
    EXPECT_EQ(log.Count("network error ServerConn"), c.warnings);
    (*s)->Close();
    b_->engine.DeleteConnecting(a_->raw + "_machine\x01");
  }
}

TEST_F(WsTransportTest, LatePacketsAreStillWrittenOnWebSocketOnly) {
  ASSERT_TRUE(a_->quic.ListenQuic("127.0.0.1", 0, true));
  struct Case {
    const char* name;
    bool ws;
    int want_delivered;
  };
  const Case cases[] = {{"ws", true, 1}, {"quic", false, 0}};
  std::atomic<int> delivered{0};
  std::atomic<int> markers{0};
  a_->engine.RegisterMsg(kWsArea, 9, [&](Controller&, Packet) { delivered++; });
  a_->engine.RegisterMsg(kWsArea, 10, [&](Controller&, Packet) { markers++; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delivered = 0;
    markers = 0;
    auto s = c.ws ? Dial("kad") : b_->quic.AddClientQuicConn(kWsArea, "127.0.0.1", a_->engine.GetQuicPort(), false, "kad");
    ASSERT_TRUE(s && *s);
    // Past its deadline by the time any writer takes it.
    (void)(*s)->Send(9, "late", std::nullopt, 1ns);
    ASSERT_TRUE((*s)->Send(10, "marker", std::nullopt, 1s));
    ASSERT_TRUE(Eventually([&] { return markers.load() == 1; }));
    EXPECT_TRUE(Eventually([&] { return delivered.load() == c.want_delivered; }));
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(delivered.load(), c.want_delivered);
    (*s)->Close();
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kWsArea) == 0; }));
    b_->engine.DeleteConnecting(a_->raw + "_machine\x01");
  }
}

TEST_F(WsTransportTest, AreaCheckOnTheFirstMessage) {
  struct Case {
    std::string first;
    std::optional<std::string> answer;  // none: closed without an answer
    std::string warning;
  };
  const Case cases[] = {
      {kWsArea, "\x01", ""},
      {kWsArea.substr(1), "\x02", "Accept connection error:netid different"},  // 31 bytes
      // Longer than an area name: refused before the check, unread.
      {kWsArea + "x", std::nullopt, "Accept connection error:" + kErrWsMessageTooLong.message()},
      {std::string(4 << 20, 'x'), std::nullopt, "Accept connection error:" + kErrWsMessageTooLong.message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first.size());
    testing::LogCapture log;
    auto conn = ws_net_.DialFn()(false, "127.0.0.1", a_->WsPort(), WsSettings{}, 10s);
    ASSERT_TRUE(conn);
    (void)(*conn)->WriteMessage(c.first);
    auto answer = (*conn)->ReadMessage();
    if (c.answer) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, *c.answer);
    } else {
      EXPECT_FALSE(answer);
    }
    if (!c.warning.empty()) {
      ASSERT_TRUE(Eventually([&] { return log.Count(c.warning) == 1; }));
      EXPECT_TRUE(Eventually([&] { return LastAcceptor()->closed(); }));
    }
    // End of the case: a close fails only when already closed.
    (void)(*conn)->Close();
  }
}

TEST_F(WsTransportTest, ListenWssArgumentErrors) {
  struct Case {
    const char* name;
    bool engine;
    std::string cert, key;
    utils::Error want;
  };
  const Case cases[] = {
      {"no engine", false, "c.pem", "k.pem", kErrEngineNil},
      {"no key", true, "c.pem", "", kErrWsCertEmpty},
      {"no cert", true, "", "k.pem", kErrWsCertEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(B58String(std::string(32, '\x09')));
    e.SetCertFiles(c.cert, c.key);
    int opened = 0;
    WsTransport t(c.engine ? &e : nullptr,
                  WsTransportOptions{Timers(), {}, nullptr,
                                     [&](const std::string&, uint16_t, WsServerOptions)
                                         -> utils::Result<std::shared_ptr<WsServer>> {
                                       opened++;
                                       return utils::Fail("unexpected");
                                     }});
    auto st = t.ListenWss("127.0.0.1", 0, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.want);
    EXPECT_EQ(opened, 0);
  }
}

TEST_F(WsTransportTest, SuspendedEngineDoesNotUpgradeAndUpgradeErrorsAreLogged) {
  testing::LogCapture log;
  a_->engine.Suspend();
  auto s = Dial("kad");
  EXPECT_FALSE(s);
  EXPECT_EQ(a_->auth->recv_keys(), 0);
  auto srv = ws_net_.Server(a_->WsPort());
  ASSERT_TRUE(srv);
  srv->options().on_upgrade_error(utils::Error("websocket: not a websocket handshake"));
  EXPECT_EQ(log.Count("websocket newUpgrader.Upgrade err:websocket: not a websocket handshake"), 1);
}

TEST_F(WsTransportTest, SecureListenerTakesTheSharedSlot) {
  auto plain = ws_net_.Server(a_->WsPort());
  ASSERT_TRUE(a_->ws.ListenWss("127.0.0.1", 0, true));
  auto secure = ws_net_.Server(a_->WssPort());
  ASSERT_TRUE(plain && secure);
  EXPECT_EQ(secure->options().cert_file, "cert.pem");
  EXPECT_EQ(secure->options().key_file, "key.pem");
  a_->engine.Destroy(kWsArea);
  // The plain server lost its slot but not its socket: it closes too.
  EXPECT_TRUE(secure->closed());
  EXPECT_TRUE(plain->closed());
}

TEST_F(WsTransportTest, TwoStepDuplicateWarnsUpperCaseAndReturnsLowerCase) {
  auto first = Dial("kad");
  ASSERT_TRUE(first && *first);
  b_->engine.DeleteConnecting(a_->raw + "_machine\x01");
  testing::LogCapture log;
  auto dup = b_->ws.GetWsConnectInfoByIpAddr(kWsArea, "127.0.0.1", a_->WsPort(), false);
  ASSERT_FALSE(dup);
  const std::string tail = " : " + B58String(a_->raw) + "  machineID: machine\x01";
  EXPECT_EQ(dup.error().message(), "node has been connect" + tail);
  // The log writes the peer's control byte escaped.
  EXPECT_EQ(log.Count("Node has been connect : " + B58String(a_->raw) + "  machineID: machine\\x01"), 1);
  EXPECT_FALSE(b_->engine.CheckConnecting(a_->raw + "_machine\x01"));
}

TEST_F(WsTransportTest, DiallingWritersLogEveryFailureAcceptingOnesNotAGoneConnection) {
  struct Case {
    const char* name;
    bool dialler;
    int logged;
  };
  const Case cases[] = {{"dialler", true, 1}, {"acceptor", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Dial("kad");
    ASSERT_TRUE(s && *s);
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kWsArea) == 1; }));
    SessionPtr sender = c.dialler ? *s : a_->engine.GetAllSession(kWsArea).front();
    (c.dialler ? LastDialler() : LastAcceptor())->FailWrites(kErrConnReset);
    testing::LogCapture log;
    auto st = sender->Send(3, "x", std::nullopt, 1s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), kErrConnReset);
    // The writer reports the result, then logs.
    EXPECT_TRUE(Eventually([&] { return log.Count("loopSend error:connection reset by peer") == c.logged; }));
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(log.Count("loopSend error:connection reset by peer"), c.logged);
    (*s)->Close();
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kWsArea) == 0; }));
    b_->engine.DeleteConnecting(a_->raw + "_machine\x01");
  }
}

// The dialler's writes stop: they fail, or never end (a peer gone silent
// behind a full send buffer). Its heartbeats go unanswered either way, and
// the session ends after the miss limit. Before, a heartbeat waited for its
// write to end before it waited for the answer, and a write that never
// ended kept the session for good.
TEST_F(WsTransportTest, HeartbeatsWhoseWritesStopEndTheDiallersSession) {
  struct Case {
    const char* name;
    bool held;  // else failing
  };
  const Case cases[] = {{"writes never end", true}, {"writes fail", false}};
  TcpSettings beats = Timers();
  beats.heartbeat_idle = 1ms;
  beats.heartbeat_wait = 1ms;
  Node c('\x33', ws_net_, quic_net_, beats);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int keys = a_->auth->recv_keys();
    const int settled = a_->settled.load();
    auto s = c.ws.AddClientWsConn(kWsArea, "127.0.0.1", a_->WsPort(), false, false, "kad");
    Settle(keys, settled);
    ASSERT_TRUE(s && *s);
    ASSERT_TRUE(Eventually([&] { return c.engine.GetSessionCnt(kWsArea) == 1; }));
    if (k.held) {
      LastDialler()->HoldWrites();
    } else {
      LastDialler()->FailWrites(kErrConnReset);
    }
    EXPECT_TRUE(Eventually([&] { return c.engine.GetSessionCnt(kWsArea) == 0; }));
    (*s)->Close();
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kWsArea) == 0; }));
    c.engine.DeleteConnecting(a_->raw + "_machine\x01");
  }
  c.engine.Destroy(kWsArea);
  ws_net_.CloseAll();
  c.engine.Shutdown();
}

TEST_F(WsTransportTest, ClosingAnAlreadyClosedConnectionIsLoggedBySide) {
  struct Case {
    const char* name;
    bool dialler;
    const char* line;
  };
  const Case cases[] = {
      {"dialler", true, "close websocket err:use of closed network connection"},
      {"acceptor", false, "ws conn close err:use of closed network connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Dial("kad");
    ASSERT_TRUE(s && *s);
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kWsArea) == 1; }));
    testing::LogCapture log;
    // The connection goes first (as when the writers end); the session's
    // own close then finds it closed.
    ASSERT_TRUE((c.dialler ? LastDialler() : LastAcceptor())->Close());
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kWsArea) == 0; }));
    ASSERT_TRUE(Eventually([&] { return b_->engine.GetSessionCnt(kWsArea) == 0; }));
    // The session leaves the store before its connection is closed.
    EXPECT_TRUE(Eventually([&] { return log.Count(c.line) == 1; }));
    EXPECT_EQ(log.Count(c.dialler ? "ws conn close err:" : "close websocket err:"), 0);
    b_->engine.DeleteConnecting(a_->raw + "_machine\x01");
  }
}

TEST_F(WsTransportTest, ListenerWithoutEngineAnswersNothing) {
  uint16_t port = 0;
  WsTransport orphan(nullptr, WsTransportOptions{Timers(), {}, nullptr,
                                                 [&](const std::string& ip, uint16_t p, WsServerOptions o) {
                                                   auto srv = ws_net_.OpenFn()(ip, p, std::move(o));
                                                   if (srv) port = (*srv)->Port();
                                                   return srv;
                                                 }});
  ASSERT_TRUE(orphan.ListenWs("127.0.0.1", 0, true));
  ASSERT_NE(port, 0);
  testing::LogCapture log;
  auto conn = ws_net_.DialFn()(false, "127.0.0.1", port, WsSettings{}, 1s);
  EXPECT_FALSE(conn);
  EXPECT_EQ(log.Count("websocket ServeHTTP engine is nil"), 1);
}

// The rules that differ by transport, each dial against listener a.
enum class Transport { kTcp, kQuic, kWs };

class DialRulesTest : public WsTransportTest {
 protected:
  void SetUp() override {
    a_ = std::make_unique<Node>('\x01', ws_net_, quic_net_, AcceptorTimers());
    b_ = std::make_unique<Node>('\x7f', ws_net_, quic_net_);
    ASSERT_TRUE(a_->ws.ListenWs("127.0.0.1", 0, true));
    ASSERT_TRUE(a_->tcp.Listen("127.0.0.1", 0, true));
    ASSERT_TRUE(a_->quic.ListenQuic("127.0.0.1", 0, true));
  }
  virtual TcpSettings AcceptorTimers() const { return Timers(); }
  utils::Result<SessionPtr> DialOver(Transport t, const std::string& mode = "kad") {
    const int keys = a_->auth->recv_keys();
    const int settled = a_->settled.load();
    utils::Result<SessionPtr> r = utils::Fail("unset");
    switch (t) {
      case Transport::kTcp:
        r = b_->tcp.AddClientConn(kWsArea, "127.0.0.1", a_->engine.GetTcpHost().second, false, mode);
        break;
      case Transport::kQuic:
        r = b_->quic.AddClientQuicConn(kWsArea, "127.0.0.1", a_->engine.GetQuicPort(), false, mode);
        break;
      case Transport::kWs:
        r = b_->ws.AddClientWsConn(kWsArea, "127.0.0.1", a_->WsPort(), false, false, mode);
        break;
    }
    Settle(keys, settled);
    return r;
  }
};

TEST_F(DialRulesTest, ProxyMismatchText) {
  b_->engine.SetGodAddr(kWsArea, "10.0.0.1", 1);
  struct Case {
    Transport t;
    std::string want;
  };
  const Case cases[] = {
      {Transport::kTcp, "address of not proxy can not be conn"},
      {Transport::kQuic, "address of not proxy can not be conn "},
      {Transport::kWs, "address of not proxy can not be conn "},
  };
  for (const Case& c : cases) {
    auto r = DialOver(c.t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(quic_net_.Dials().empty());
  EXPECT_TRUE(ws_net_.Dials().empty());
}

TEST_F(DialRulesTest, BlockedAndDuplicateTextsAndOrder) {
  const std::string peer = B58String(a_->raw);
  const std::string marker = a_->raw + "_machine\x01";
  struct Case {
    Transport t;
    std::string blocked;
    std::string both;  // blocked and already connected
    std::string bad_mode;
  };
  const Case cases[] = {
      {Transport::kTcp, "Connecting address is blocked ", "Connecting address is blocked ",
       "do not match AddClientConn conn mod"},
      {Transport::kQuic, "Connecting address is blocked ", "Node has been connect : " + peer + "  machineID: machine\x01",
       "do not match AddClientConn conn mod"},
      {Transport::kWs, "connecting address is blocked ", "connecting address is blocked ",
       "can not find AddClientConn mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.t));
    b_->engine.AddBlockAddress({peer});
    auto blocked = DialOver(c.t);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), c.blocked);
    EXPECT_FALSE(b_->engine.CheckConnecting(marker));
    b_->engine.DeleteBlockAddress({peer});

    auto first = DialOver(c.t);
    ASSERT_TRUE(first && *first) << (first ? "" : first.error().message());
    b_->engine.DeleteConnecting(marker);
    b_->engine.AddBlockAddress({peer});
    auto both = DialOver(c.t);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), c.both);
    EXPECT_FALSE(b_->engine.CheckConnecting(marker));
    b_->engine.DeleteBlockAddress({peer});

    auto dup = DialOver(c.t);
    ASSERT_FALSE(dup);
    std::string want_dup = "Node has been connect : " + peer + "  machineID: machine\x01";
    if (c.t == Transport::kWs) want_dup[0] = 'n';
    EXPECT_EQ(dup.error().message(), want_dup);

    a_->auth->Present(a_->raw, "machine9");
    auto bad = DialOver(c.t, "Kad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), c.bad_mode);
    EXPECT_FALSE(b_->engine.CheckConnecting(a_->raw + "_machine9"));
    a_->auth->Present(a_->raw, "machine\x01");

    (*first)->Close();
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kWsArea) == 0; }));
  }
}

TEST_F(DialRulesTest, UnregisteredIdWarningOfTheAcceptingSide) {
  struct Case {
    Transport t;
    std::string want;
  };
  const Case cases[] = {
      {Transport::kTcp, "server The message is not registered, message number：99"},
      {Transport::kQuic, "server The message is not registered, message number: 99"},
      {Transport::kWs, "server The message is not registered, message number: 99"},
  };
  std::atomic<int> after{0};
  a_->engine.RegisterMsg(kWsArea, 4, [&](Controller&, Packet) { after++; });
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.t));
    after = 0;
    testing::LogCapture log;
    auto s = DialOver(c.t);
    ASSERT_TRUE(s && *s);
    ASSERT_TRUE((*s)->Send(99, "nobody", std::nullopt, 1s));
    ASSERT_TRUE((*s)->Send(4, "x", std::nullopt, 1s));
    ASSERT_TRUE(Eventually([&] { return after.load() == 1; }));  // the session stays open
    EXPECT_EQ(log.Count(c.want), 1);
    (*s)->Close();
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kWsArea) == 0; }));
    b_->engine.DeleteConnecting(a_->raw + "_machine\x01");
  }
}

class IdleGuardTest : public DialRulesTest {
 protected:
  TcpSettings AcceptorTimers() const override {
    TcpSettings s = Timers();
    s.keep_conn_timeout = 30ms;
    return s;
  }
};

TEST_F(IdleGuardTest, OnlyTcpInboundSessionsHaveIt) {
  struct Case {
    Transport t;
    bool closed_by_guard;
  };
  const Case cases[] = {{Transport::kTcp, true}, {Transport::kQuic, false}, {Transport::kWs, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.t));
    testing::LogCapture log;
    auto s = DialOver(c.t);
    ASSERT_TRUE(s && *s);
    if (c.closed_by_guard) {
      ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kWsArea) == 0; }));
      EXPECT_EQ(log.Count("服务端连接断开"), 1);
    } else {
      std::this_thread::sleep_for(90ms);  // three idle limits
      EXPECT_EQ(a_->engine.GetSessionCnt(kWsArea), 1);
      EXPECT_EQ(log.Count("服务端连接断开"), 0);
    }
    (*s)->Close();
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kWsArea) == 0; }));
    b_->engine.DeleteConnecting(a_->raw + "_machine\x01");
  }
}

TEST_F(DialRulesTest, HandshakeAnswersThatPause) {
  struct Case {
    Transport t;
    bool unserved_area;  // the peer answers "netid different"
    utils::Error want;
    int pauses;
  };
  const Case cases[] = {
      {Transport::kQuic, false, Error_node_connecting, 1},
      {Transport::kQuic, true, Error_different_netid, 0},
      {Transport::kWs, false, Error_node_connecting, 0},
      {Transport::kWs, true, Error_different_netid, 1},
  };
  const std::string other(32, 'u');
  b_->engine.AddAuth(std::make_shared<StubAuth>(b_->engine, other, b_->raw, "m"));
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.t));
    g_pauses = 0;
    b_->engine.StoreConnecting(a_->raw + "_machine\x01");
    utils::Result<SessionPtr> r = utils::Fail("unset");
    const std::string area = c.unserved_area ? other : kWsArea;
    const int keys = a_->auth->recv_keys();
    const int settled = a_->settled.load();
    if (c.t == Transport::kQuic) {
      r = b_->quic.AddClientQuicConn(area, "127.0.0.1", a_->engine.GetQuicPort(), false, "kad");
    } else {
      r = b_->ws.AddClientWsConn(area, "127.0.0.1", a_->WsPort(), false, false, "kad");
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(g_pauses.load(), c.pauses);
    Settle(keys, settled);
    b_->engine.DeleteConnecting(a_->raw + "_machine\x01");
  }
}

}  // namespace
}  // namespace ws_transport_test
}  // namespace rive2duraz::engine
