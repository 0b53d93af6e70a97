// Engines in one process talking WebSocket ("ws" and "wss") over 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/engine/testing/stub_auth.h"
#include "rive2duraz/engine/net/testing/test_certs.h"
#include "rive2duraz/engine/net/ws_conn.h"
#include "rive2duraz/engine/ws_transport.h"
#include "utils/task_pool.h"

namespace rive2duraz::engine {
namespace ws_overlay_test {
namespace {

using namespace std::chrono_literals;
using testing::StubAuth;

const std::string kArea(32, 'a');

using testing::Eventually;

TcpSettings Calm() {
  TcpSettings s;
  s.heartbeat_idle = std::chrono::hours(1);
  s.connecting_delay = [] { return 0ms; };
  return s;
}

struct Node {
  Node(char fill, WsSettings ws_settings, TcpSettings timers = Calm())
      : raw(32, fill),
        engine(B58String(raw), Engine::Options{.connecting_delete_delay = 1ms}),
        auth(std::make_shared<StubAuth>(engine, kArea, raw, "machine" + std::string(1, fill))),
        ws(&engine, WsTransportOptions{timers, std::move(ws_settings),
                                       [this](bool secure, const std::string& h, uint16_t p, const WsSettings& s,
                                              std::chrono::nanoseconds t) {
                                         auto c = WsConnection::Dial(secure, h, p, s, t);
                                         if (c) {
                                           std::lock_guard lock(mu);
                                           dialled.push_back(*c);
                                         }
                                         return c;
                                       },
                                       [this](const std::string& ip, uint16_t p, WsServerOptions o) {
                                         auto srv = WsServer::Open(ip, p, std::move(o));
                                         if (srv) {
                                           std::lock_guard lock(mu);
                                           servers.push_back(*srv);
                                         }
                                         return srv;
                                       }}) {
    engine.AddAuth(auth);
    engine.SetServerConnCallback(kArea, [this](const SessionPtr& s, const std::any&) -> utils::Status {
      engine.DeleteConnecting(s->GetName() + "_" + s->GetMachineID());
      return {};
    });
  }
  std::shared_ptr<WsConnection> LastDialled() {
    std::lock_guard lock(mu);
    return dialled.back();
  }

  std::mutex mu;
  std::vector<std::shared_ptr<WsConnection>> dialled;  // guarded by mu
  // The engine keeps only the last listener; tests close them all.
  std::vector<std::shared_ptr<WsServer>> servers;  // guarded by mu
  std::string raw;
  Engine engine;
  std::shared_ptr<StubAuth> auth;
  WsTransport ws;
};

class WsOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ws-overlay-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto pki = testing::WriteTestPki(dir_ + "/", "127.0.0.1");
    ASSERT_TRUE(pki);
    WsSettings trusting;
    trusting.ca_file = pki->ca_file;
    a_ = std::make_unique<Node>('\x01', WsSettings{});
    b_ = std::make_unique<Node>('\x7f', trusting);
    a_->engine.SetCertFiles(pki->cert_file, pki->key_file);
  }
  void TearDown() override {
    if (!a_ || !b_) return;
    a_->engine.Destroy(kArea);
    b_->engine.Destroy(kArea);
    for (Node* n : {a_.get(), b_.get()}) {
      std::lock_guard lock(n->mu);
      for (auto& s : n->servers) s->Close();
    }
    a_->engine.Shutdown();
    b_->engine.Shutdown();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  std::unique_ptr<Node> a_;
  std::unique_ptr<Node> b_;
};

TEST_F(WsOverlayTest, WsAndWssCarryPacketsBothWays) {
  std::atomic<int> at_a{0};
  std::atomic<int> at_b{0};
  a_->engine.RegisterMsg(kArea, 5, [&](Controller&, Packet p) {
    EXPECT_EQ(p.Data.str(), "ping");
    at_a++;
    EXPECT_TRUE(p.Session->Send(6, "pong", std::nullopt, 1s));
  });
  b_->engine.RegisterMsg(kArea, 6, [&](Controller&, Packet p) {
    EXPECT_EQ(p.Data.str(), "pong");
    at_b++;
  });
  struct Case {
    bool secure;
  };
  const Case cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secure);
    at_a = 0;
    at_b = 0;
    ASSERT_TRUE(c.secure ? a_->ws.ListenWss("127.0.0.1", 0, true) : a_->ws.ListenWs("127.0.0.1", 0, true));
    auto [ws_port, wss_port] = a_->engine.GetWsPorts();
    auto s = b_->ws.AddClientWsConn(kArea, "127.0.0.1", c.secure ? wss_port : ws_port, false, c.secure, "kad");
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(*s);
    EXPECT_EQ((*s)->GetConnType(), "Websocket");
    for (int i = 0; i < 10; ++i) ASSERT_TRUE((*s)->Send(5, "ping", std::nullopt, 1s));
    ASSERT_TRUE(Eventually([&] { return at_b.load() == 10; }));
    EXPECT_EQ(at_a.load(), 10);
    (*s)->Close();
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kArea) == 0; }));
    b_->engine.DeleteConnecting(a_->raw + "_machine\x01");
  }
}

TEST_F(WsOverlayTest, APeersClosingCodeDecidesTheWarning) {
  ASSERT_TRUE(a_->ws.ListenWs("127.0.0.1", 0, true));
  struct Case {
    uint16_t code;
    int warnings;
  };
  const Case cases[] = {{1000, 0}, {1001, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    testing::LogCapture log;
    auto s = b_->ws.AddClientWsConn(kArea, "127.0.0.1", a_->engine.GetWsPorts().first, false, false, "kad");
    ASSERT_TRUE(s && *s) << (s ? "" : s.error().message());
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kArea) == 1; }));
    ASSERT_TRUE(b_->LastDialled()->WriteClose(c.code));
    ASSERT_TRUE(Eventually([&] { return a_->engine.GetSessionCnt(kArea) == 0; }));
    EXPECT_EQ(log.Count("network error ServerConn"), c.warnings);
    (*s)->Close();
    b_->engine.DeleteConnecting(a_->raw + "_machine\x01");
  }
}

TEST_F(WsOverlayTest, IdleDiallerHeartbeatsAreAnswered) {
  TcpSettings beats = Calm();
  beats.heartbeat_idle = 10ms;
  // An answer ends the wait at once; a long one only keeps a loaded
  // machine's late answers from counting as misses.
  beats.heartbeat_wait = 2s;
  b_ = std::make_unique<Node>('\x7f', WsSettings{}, beats);
  b_->engine.SetAreaVersion(kArea, 7);
  // Heartbeats go on until the tear-down: the count outlives the test body.
  auto calls = std::make_shared<std::atomic<int>>(0);
  a_->engine.SetVersionCallback(kArea, [calls](const SessionPtr&, uint32_t v) -> utils::Status {
    EXPECT_EQ(v, 7u);
    (*calls)++;
    return {};
  });
  ASSERT_TRUE(a_->ws.ListenWs("127.0.0.1", 0, true));
  auto s = b_->ws.AddClientWsConn(kArea, "127.0.0.1", a_->engine.GetWsPorts().first, false, false, "kad");
  ASSERT_TRUE(s && *s);
  ASSERT_TRUE(Eventually([&] { return calls->load() >= 5; }));
  EXPECT_EQ(b_->engine.GetSessionCnt(kArea), 1);
}

}  // namespace
}  // namespace ws_overlay_test
}  // namespace rive2duraz::engine
