// QUIC dialling, listening and sessions over in-memory QUIC connections.
#include "rive2duraz/engine/quic_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "rive2duraz/engine/dial_proxy.h"
#include "rive2duraz/engine/frame.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_transports.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/engine/testing/stub_auth.h"
#include "utils/task_pool.h"

namespace rive2duraz::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeQuicConnection;
using testing::FakeQuicNet;
using testing::StubAuth;

const std::string kQuicArea(32, 'q');

using testing::Eventually;

TcpSettings Timers() {
  TcpSettings s;
  s.heartbeat_idle = std::chrono::hours(1);  // heartbeats only where a test wants them
  s.area_check_timeout = 100ms;
  s.connecting_delay = [] { return 0ms; };
  return s;
}

struct Node {
  Node(char fill, FakeQuicNet& net, QuicSettings quic = {})
      : raw(32, fill),
        engine(B58String(raw), Engine::Options{.connecting_delete_delay = 1ms}),
        auth(std::make_shared<StubAuth>(engine, kQuicArea, raw, "machine" + std::string(1, fill))),
        quic(engine, QuicTransportOptions{Timers(), std::move(quic), net.Dial(), net.Listen()}),
        tcp(engine, Timers()) {
    engine.AddAuth(auth);
    engine.SetServerConnCallback(kQuicArea, [this](const SessionPtr& s, const std::any&) -> utils::Status {
      engine.DeleteConnecting(s->GetName() + "_" + s->GetMachineID());
      settled++;
      return {};
    });
  }
  uint16_t QuicPort() const { return engine.GetQuicPort(); }

  std::string raw;
  Engine engine;
  std::shared_ptr<StubAuth> auth;
  std::atomic<int> settled{0};  // accepted peers whose marker is gone
  QuicTransport quic;
  TcpTransport tcp;
};

class QuicTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<Node>('\x01', net_);
    b_ = std::make_unique<Node>('\x7f', net_);
    ASSERT_TRUE(a_->quic.ListenQuic("127.0.0.1", 0, true));
  }
  void TearDown() override {
    // Every task of every node ends before any node goes.
    a_->engine.Destroy(kQuicArea);
    b_->engine.Destroy(kQuicArea);
    for (auto& n : extra_) n->engine.Destroy(kQuicArea);
    net_.CloseAll();
    a_->engine.Shutdown();
    b_->engine.Shutdown();
    for (auto& n : extra_) n->engine.Shutdown();
  }
  Node& Extra(char fill, QuicSettings quic = {}) {
    extra_.push_back(std::make_unique<Node>(fill, net_, std::move(quic)));
    return *extra_.back();
  }
  utils::Result<SessionPtr> Dial(const std::string& mode = "both") {
    const int keys = a_->auth->recv_keys();
    const int settled = a_->settled.load();
    auto r = b_->quic.AddClientQuicConn(kQuicArea, "127.0.0.1", a_->QuicPort(), false, mode);
    // Every handshake that reached a has ended there before the next dial.
    EXPECT_TRUE(Eventually([&] { return a_->settled.load() - settled == a_->auth->recv_keys() - keys; }));
    return r;
  }

  FakeQuicNet net_;
  std::unique_ptr<Node> a_;
  std::unique_ptr<Node> b_;
  std::vector<std::unique_ptr<Node>> extra_;
};

TEST_F(QuicTransportTest, DialsWithTheOverlaySettingsAndCarriesPacketsBothWays) {
  std::promise<std::string> at_a;
  std::promise<std::string> at_b;
  a_->engine.RegisterMsg(kQuicArea, 5, [&](Controller&, Packet p) {
    EXPECT_EQ(p.Session->GetConnType(), "QUIC");
    at_a.set_value(p.Data.str());
    ASSERT_TRUE(p.Session->Send(6, "pong", std::nullopt, 1s));
  });
  b_->engine.RegisterMsg(kQuicArea, 6, [&](Controller&, Packet p) { at_b.set_value(p.Data.str()); });
  auto s = Dial();
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->GetConnType(), "QUIC");
  EXPECT_EQ((*s)->GetName(), a_->raw);
  EXPECT_EQ(b_->engine.GetAllDownSession(kQuicArea).size(), 1u);

  auto dials = net_.Dials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].timeout, 3s);
  EXPECT_EQ(dials[0].settings.idle_timeout, 10s);
  EXPECT_EQ(dials[0].settings.keep_alive, 3s);
  EXPECT_EQ(dials[0].settings.alpn, "quic-p2p-project");

  ASSERT_TRUE((*s)->Send(5, "ping", std::nullopt, 1s));
  auto fa = at_a.get_future();
  auto fb = at_b.get_future();
  ASSERT_EQ(fa.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fa.get(), "ping");
  EXPECT_EQ(fb.get(), "pong");
}

TEST_F(QuicTransportTest, EveryCloseCarriesCodeZeroAndAnEmptyReason) {
  struct Case {
    const char* name;
    bool dialler_closes;
  };
  const Case cases[] = {{"dialler", true}, {"acceptor", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = net_.Conns().size();
    auto s = Dial("kad");
    ASSERT_TRUE(s && *s);
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kQuicArea) == 1; }));
    if (c.dialler_closes) {
      (*s)->Close();
    } else {
      a_->engine.GetAllSession(kQuicArea).front()->Close();
    }
    auto conns = net_.Conns();
    ASSERT_EQ(conns.size(), before + 2);
    auto dialler = conns[before];
    ASSERT_TRUE(Eventually([&] { return dialler->Closed(); }));
    EXPECT_EQ(dialler->Closer(), c.dialler_closes ? dialler->side() : 1 - dialler->side());
    auto code = c.dialler_closes ? conns[before + 1]->PeerCloseCode() : dialler->PeerCloseCode();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);
    EXPECT_EQ(dialler->Reason(), "");
    // The other side's reader sees the end and closes its session too.
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kQuicArea) == 0; }));
    ASSERT_TRUE(Eventually([&] { return b_->engine.GetSessionCnt(kQuicArea) == 0; }));
    b_->engine.DeleteConnecting(a_->raw + "_machine\x01");
  }
}

TEST_F(QuicTransportTest, AnotherApplicationProtocolIsRefused) {
  QuicSettings other;
  other.alpn = "h3";
  Node& c = Extra('\x03', other);
  ASSERT_TRUE(c.quic.ListenQuic("127.0.0.1", 0, true));
  testing::LogCapture log;
  auto s = b_->quic.AddClientQuicConn(kQuicArea, "127.0.0.1", c.QuicPort(), false, "kad");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), testing::kErrFakeAlpn);
  EXPECT_EQ(log.Count("connect error"), 1);
  EXPECT_EQ(c.auth->recv_keys(), 0);
}

TEST_F(QuicTransportTest, AreaCheckOnTheFirstStream) {
  struct Case {
    std::string area;
    char answer;
    bool warned;
  };
  const Case cases[] = {
      {kQuicArea, '\x01', false},
      {std::string(32, 'z'), '\x02', true},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    auto conn = net_.Dial()("127.0.0.1", a_->QuicPort(), QuicSettings{}, 10s);
    ASSERT_TRUE(conn);
    auto stream = (*conn)->OpenStreamSync();
    ASSERT_TRUE(stream);
    // Sent in two writes: the check reads 4 bytes, then 28.
    ASSERT_TRUE((*stream)->Write(c.area.substr(0, 10)));
    ASSERT_TRUE((*stream)->Write(c.area.substr(10)));
    auto answer = ReadFull(1, **stream);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[0], c.answer);
    if (c.warned) {
      ASSERT_TRUE(Eventually([&] { return (*conn)->Closed(); }));
      EXPECT_EQ((*conn)->PeerCloseCode(), std::optional<uint64_t>(0));
      ASSERT_TRUE(Eventually([&] { return log.Count("Accept connection error:netid different") == 1; }));
    }
    (*conn)->CloseWithError(0, "");
  }
}

TEST_F(QuicTransportTest, ConnectionWithoutAStreamIsLogged) {
  testing::LogCapture log;
  auto conn = net_.Dial()("127.0.0.1", a_->QuicPort(), QuicSettings{}, 10s);
  ASSERT_TRUE(conn);
  (*conn)->CloseWithError(0, "");
  ASSERT_TRUE(Eventually([&] { return log.Count("conn.AcceptStream err:use of closed network connection") == 1; }));
}

TEST_F(QuicTransportTest, SilentAreaCheckEndsAtTheTimeLimit) {
  testing::LogCapture log;
  auto conn = net_.Dial()("127.0.0.1", a_->QuicPort(), QuicSettings{}, 10s);
  auto stream = (*conn)->OpenStreamSync();
  ASSERT_TRUE((*stream)->Write("only20bytes........."));
  ASSERT_TRUE(Eventually([&] { return (*conn)->Closed(); }));
  EXPECT_EQ(log.Count("Accept connection error:i/o timeout"), 1);
}

TEST_F(QuicTransportTest, ListenFailuresAreReturned) {
  const utils::Error key_failure{"rsa key generation failed"};
  struct Case {
    std::string ip;
    bool listen_fails;
    std::string log;
  };
  const Case cases[] = {
      {"not-an-ip", false, ""},
      {"127.0.0.1", true, "err:rsa key generation failed, listen type:udp"},
  };
  for (const Case& c : cases) {
    Engine e(B58String(std::string(32, '\x09')));
    int opened = 0;
    QuicTransport t(e, QuicTransportOptions{
                           Timers(), {}, nullptr,
                           [&](const std::string&, uint16_t, const QuicSettings&)
                               -> utils::Result<std::shared_ptr<QuicListener>> {
                             opened++;
                             if (c.listen_fails) return utils::Fail(key_failure);
                             return utils::Fail("unexpected");
                           }});
    testing::LogCapture log;
    auto st = t.ListenQuic(c.ip, 0, true);
    ASSERT_FALSE(st);
    if (c.listen_fails) {
      EXPECT_EQ(st.error(), key_failure);
      EXPECT_EQ(log.Count(c.log), 1);
    } else {
      EXPECT_EQ(opened, 0);
    }
    EXPECT_EQ(e.GetQuicPort(), 0);
  }
}

TEST_F(QuicTransportTest, DestroyClosesTheListener) {
  uint16_t port = a_->QuicPort();
  a_->engine.Destroy(kQuicArea);
  auto conn = net_.Dial()("127.0.0.1", port, QuicSettings{}, 1s);
  EXPECT_FALSE(conn);
}

// The loop in the calling task returns once its listener is closed, while
// the area is still served (nothing else would end it).
TEST_F(QuicTransportTest, AcceptLoopEndsWithItsListener) {
  Node& n = Extra('\x33');
  auto loop = std::async(std::launch::async, [&] { return n.quic.ListenQuic("127.0.0.1", 0, false); });
  ASSERT_TRUE(Eventually([&] { return n.QuicPort() != 0; }));
  net_.CloseAll();
  ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(loop.get());
  EXPECT_FALSE(n.engine.IsSuspend());
}

TEST_F(QuicTransportTest, TwoStepDialFilesFirstAndLeavesNoMarker) {
  std::atomic<int> calls{0};
  b_->engine.SetClientConnCallback(kQuicArea, [&](const SessionPtr&, const std::any&) -> utils::Status {
    calls++;
    return {};
  });
  auto info = b_->quic.GetQuicConnectInfoByIpAddr(kQuicArea, "127.0.0.1", a_->QuicPort());
  ASSERT_TRUE(info) << info.error();
  EXPECT_FALSE(b_->engine.CheckConnecting(a_->raw + "_machine\x01"));
  EXPECT_EQ(b_->engine.GetAllDownSession(kQuicArea).size(), 1u);
  EXPECT_EQ(calls.load(), 0);
  b_->quic.AddQuicConnectBySessionAndNode(kQuicArea, info->session, info->params);
  EXPECT_EQ(calls.load(), 1);
  std::promise<void> got;
  a_->engine.RegisterMsg(kQuicArea, 3, [&](Controller&, Packet) { got.set_value(); });
  ASSERT_TRUE(info->session->Send(3, "x", std::nullopt, 1s));
  EXPECT_EQ(got.get_future().wait_for(30s), std::future_status::ready);
}

TEST_F(QuicTransportTest, ProxyFirstOverQuicThenTcp) {
  struct Case {
    const char* name;
    bool quic_answers;
    std::string want_type;
  };
  const Case cases[] = {{"tcp", false, "TCP"}, {"quic", true, "QUIC"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node& proxy = Extra(static_cast<char>('\x10' + (&c - cases)));
    ASSERT_TRUE(proxy.tcp.Listen("127.0.0.1", 0, true));
    // One port for both transports, as a proxy node listens.
    uint16_t port = proxy.engine.GetTcpHost().second;
    if (c.quic_answers) {
      ASSERT_TRUE(proxy.quic.ListenQuic("127.0.0.1", port, true));
    }
    auto s = DialProxy(b_->quic, b_->tcp, kQuicArea, "127.0.0.1", port);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(*s);
    EXPECT_EQ((*s)->GetConnType(), c.want_type);
    EXPECT_EQ((*s)->GetName(), proxy.raw);
    EXPECT_EQ(b_->engine.GetAllDownSession(kQuicArea).size(), 1u);  // filed as "both"
    (*s)->Close();
    ASSERT_TRUE(Eventually([&] { return proxy.engine.GetSessionCnt(kQuicArea) == 0; }));
  }
}

}  // namespace
}  // namespace rive2duraz::engine
