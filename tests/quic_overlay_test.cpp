// Engines in one process talking QUIC over 127.0.0.1, and an app node's
// way to its proxy: QUIC first, then TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "rive2duraz/engine/dial_proxy.h"
#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/net/quic_conn.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/stub_auth.h"
#include "utils/task_pool.h"

namespace rive2duraz::engine {
namespace quic_overlay_test {
namespace {

using namespace std::chrono_literals;
using testing::StubAuth;

const std::string kArea(32, 'a');

using testing::Eventually;

TcpSettings Calm() {
  TcpSettings s;
  s.heartbeat_idle = std::chrono::hours(1);  // heartbeats only where a test wants them
  s.connecting_delay = [] { return 0ms; };
  return s;
}

// Keeps every connection it dials or accepts, to look at close codes.
struct Recorder {
  std::mutex mu;
  std::vector<std::shared_ptr<QuicConnection>> dialled;   // guarded by mu
  std::vector<std::shared_ptr<QuicConnection>> accepted;  // guarded by mu

  std::shared_ptr<QuicConnection> LastDialled() {
    std::lock_guard lock(mu);
    return dialled.empty() ? nullptr : dialled.back();
  }
  std::shared_ptr<QuicConnection> LastAccepted() {
    std::lock_guard lock(mu);
    return accepted.empty() ? nullptr : accepted.back();
  }
};

class RecordingListener : public QuicListener {
 public:
  RecordingListener(std::shared_ptr<QuicListener> inner, Recorder& rec) : inner_(std::move(inner)), rec_(rec) {}
  utils::Result<std::shared_ptr<QuicConnection>> Accept() override {
    auto c = inner_->Accept();
    if (c) {
      std::lock_guard lock(rec_.mu);
      rec_.accepted.push_back(*c);
    }
    return c;
  }
  void Close() override { inner_->Close(); }
  uint16_t Port() const override { return inner_->Port(); }

 private:
  const std::shared_ptr<QuicListener> inner_;
  Recorder& rec_;
};

struct Node {
  Node(char fill, QuicSettings quic = {}, TcpSettings timers = Calm())
      : raw(32, fill),
        engine(B58String(raw), Engine::Options{.connecting_delete_delay = 1ms}),
        auth(std::make_shared<StubAuth>(engine, kArea, raw, "machine" + std::string(1, fill))),
        quic(engine, QuicTransportOptions{timers, std::move(quic),
                                          [this](const std::string& h, uint16_t p, const QuicSettings& s,
                                                 std::chrono::nanoseconds t) {
                                            auto c = QuicConnection::Dial(h, p, s, t);
                                            if (c) {
                                              std::lock_guard lock(rec.mu);
                                              rec.dialled.push_back(*c);
                                            }
                                            return c;
                                          },
                                          [this](const std::string& ip, uint16_t p, const QuicSettings& s)
                                              -> utils::Result<std::shared_ptr<QuicListener>> {
                                            auto l = QuicListener::Open(ip, p, s);
                                            if (!l) return std::unexpected(l.error());
                                            return std::make_shared<RecordingListener>(*l, rec);
                                          }}),
        tcp(engine, timers) {
    engine.AddAuth(auth);
    engine.SetServerConnCallback(kArea, [this](const SessionPtr& s, const std::any&) -> utils::Status {
      engine.DeleteConnecting(s->GetName() + "_" + s->GetMachineID());
      return {};
    });
  }

  Recorder rec;
  std::string raw;
  Engine engine;
  std::shared_ptr<StubAuth> auth;
  QuicTransport quic;
  TcpTransport tcp;
};

class QuicOverlayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& n : nodes_) n->engine.Destroy(kArea);
    for (auto& n : nodes_) n->engine.Shutdown();
  }
  Node& Add(char fill, QuicSettings quic = {}, TcpSettings timers = Calm()) {
    nodes_.push_back(std::make_unique<Node>(fill, std::move(quic), std::move(timers)));
    return *nodes_.back();
  }

  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(QuicOverlayTest, PacketsBothWaysAndEveryCloseCarriesCodeZero) {
  Node& a = Add('\x01');
  Node& b = Add('\x7f');
  ASSERT_TRUE(a.quic.ListenQuic("127.0.0.1", 0, true));
  std::atomic<int> at_a{0};
  std::atomic<int> at_b{0};
  a.engine.RegisterMsg(kArea, 5, [&](Controller&, Packet p) {
    EXPECT_EQ(p.Data.str(), "ping");
    at_a++;
    EXPECT_TRUE(p.Session->Send(6, "pong", std::nullopt, 1s));
  });
  b.engine.RegisterMsg(kArea, 6, [&](Controller&, Packet p) {
    EXPECT_EQ(p.Data.str(), "pong");
    at_b++;
  });
  struct Case {
    const char* name;
    bool dialler_closes;
  };
  const Case cases[] = {{"dialler closes", true}, {"acceptor closes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at_a = 0;
    at_b = 0;
    auto s = b.quic.AddClientQuicConn(kArea, "127.0.0.1", a.engine.GetQuicPort(), false, "kad");
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(*s);
    EXPECT_EQ((*s)->GetConnType(), "QUIC");
    ASSERT_TRUE(Eventually([&] { return a.engine.GetSessionCnt(kArea) == 1; }));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE((*s)->Send(5, "ping", std::nullopt, 1s));
    ASSERT_TRUE(Eventually([&] { return at_b.load() == 10; }));
    EXPECT_EQ(at_a.load(), 10);

    auto dialled = b.rec.LastDialled();
    auto accepted = a.rec.LastAccepted();
    ASSERT_TRUE(dialled && accepted);
    if (c.dialler_closes) {
      (*s)->Close();
    } else {
      a.engine.GetAllSession(kArea).front()->Close();
    }
    auto& peer = c.dialler_closes ? accepted : dialled;
    ASSERT_TRUE(Eventually([&] { return peer->Closed(); }));
    EXPECT_EQ(peer->PeerCloseCode(), std::optional<uint64_t>(0));
    ASSERT_TRUE(Eventually([&] { return a.engine.GetSessionCnt(kArea) == 0 && b.engine.GetSessionCnt(kArea) == 0; }));
    b.engine.DeleteConnecting(a.raw + "_machine\x01");
  }
}

TEST_F(QuicOverlayTest, AnotherApplicationProtocolIsRefused) {
  QuicSettings other;
  other.alpn = "h3";
  Node& a = Add('\x01', other);
  Node& b = Add('\x7f');
  ASSERT_TRUE(a.quic.ListenQuic("127.0.0.1", 0, true));
  auto s = b.quic.AddClientQuicConn(kArea, "127.0.0.1", a.engine.GetQuicPort(), false, "kad");
  EXPECT_FALSE(s);
  EXPECT_EQ(a.auth->recv_keys(), 0);
  EXPECT_EQ(a.engine.GetSessionCnt(kArea), 0);
}

TEST_F(QuicOverlayTest, IdleTimeOutEndsAQuietSessionAndKeepAlivesKeepItOpen) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keep_alive;
    bool stays_open;
  };
  const Case cases[] = {
      {"no keep-alive", std::chrono::hours(1), false},
      {"keep-alive", 100ms, true},
  };
  char fill = '\x10';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicSettings q;
    // Long enough that only a stall of most of a second on a loaded machine
    // ends a kept-alive session, still well short of the 10 s default.
    q.idle_timeout = 1s;
    q.keep_alive = c.keep_alive;
    Node& a = Add(fill++, q);
    Node& b = Add(static_cast<char>(fill++ + 0x40), q);
    ASSERT_TRUE(a.quic.ListenQuic("127.0.0.1", 0, true));
    auto s = b.quic.AddClientQuicConn(kArea, "127.0.0.1", a.engine.GetQuicPort(), false, "kad");
    ASSERT_TRUE(s && *s) << (s ? "" : s.error().message());
    ASSERT_TRUE(Eventually([&] { return a.engine.GetSessionCnt(kArea) == 1; }));
    if (c.stays_open) {
      std::this_thread::sleep_for(3 * q.idle_timeout);
      EXPECT_EQ(a.engine.GetSessionCnt(kArea), 1);
      EXPECT_EQ(b.engine.GetSessionCnt(kArea), 1);
    } else {
      auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(Eventually([&] { return b.engine.GetSessionCnt(kArea) == 0; }));
      ASSERT_TRUE(Eventually([&] { return a.engine.GetSessionCnt(kArea) == 0; }));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);  // not the default's 10 s
      EXPECT_EQ(b.rec.LastDialled()->PeerCloseCode(), std::nullopt);  // ended by silence, not a close
    }
  }
}

TEST_F(QuicOverlayTest, IdleDiallerHeartbeatsAreAnswered) {
  TcpSettings beats = Calm();
  beats.heartbeat_idle = 10ms;
  // An answer ends the wait at once; a long one only keeps a loaded
  // machine's late answers from counting as misses.
  beats.heartbeat_wait = 2s;
  Node& a = Add('\x01');
  Node& b = Add('\x7f', {}, beats);
  b.engine.SetAreaVersion(kArea, 7);
  // Heartbeats go on until the tear-down: the count outlives the test body.
  auto calls = std::make_shared<std::atomic<int>>(0);
  a.engine.SetVersionCallback(kArea, [calls](const SessionPtr& s, uint32_t v) -> utils::Status {
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(s->GetConnType(), "QUIC");
    (*calls)++;
    return {};
  });
  ASSERT_TRUE(a.quic.ListenQuic("127.0.0.1", 0, true));
  auto s = b.quic.AddClientQuicConn(kArea, "127.0.0.1", a.engine.GetQuicPort(), false, "kad");
  ASSERT_TRUE(s && *s);
  ASSERT_TRUE(Eventually([&] { return calls->load() >= 5; }));
  EXPECT_EQ(b.engine.GetSessionCnt(kArea), 1);
}

TEST_F(QuicOverlayTest, ProxyDialFallsBackToTcpWithinTheDialLimit) {
  Node& proxy = Add('\x01');
  Node& app = Add('\x7f', {}, [] {
    TcpSettings s = Calm();
    s.dial_timeout = 3s;  // the real limit: this is the one slow case
    return s;
  }());
  ASSERT_TRUE(proxy.tcp.Listen("127.0.0.1", 0, true));
  const uint16_t port = proxy.engine.GetTcpHost().second;
  // The UDP port is held by a socket that never answers.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket mute(io);
  boost::system::error_code ec;
  mute.open(boost::asio::ip::udp::v4(), ec);
  mute.bind({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  ASSERT_FALSE(ec) << ec.message();

  auto start = std::chrono::steady_clock::now();
  auto s = DialProxy(app.quic, app.tcp, kArea, "127.0.0.1", port);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->GetConnType(), "TCP");
  EXPECT_EQ((*s)->GetName(), proxy.raw);
  // The QUIC try ends at the 3 s limit; a second one, or the reconnect's
  // 10 s limit, would pass 5 s; the TCP dial has 2 s of a loaded machine.
  EXPECT_LT(took, 5s);
  EXPECT_EQ(app.engine.GetAllDownSession(kArea).size(), 1u);  // filed as "both"
}

}  // namespace
}  // namespace quic_overlay_test
}  // namespace rive2duraz::engine
