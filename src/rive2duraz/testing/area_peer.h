// One node of a multi-area test: its own process context and area, the stub
// handshake, TCP (and, when asked, QUIC and WebSocket) listeners on
// 127.0.0.1, and the core messages registered. Not shared between threads
// itself; its parts are safe to share.
#pragma once

#include <algorithm>
#include <any>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>

#include <gtest/gtest.h>

#include "keystore/adapter/crypto/dh/dh.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/area.h"
#include "rive2duraz/engine/quic_transport.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/stub_auth.h"
#include "rive2duraz/engine/ws_transport.h"
#include "rive2duraz/message_center/testing/area_node.h"
#include "rive2duraz/message_center/testing/channel_node.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/nodestore/node_manager.h"
#include "utils/testing/temp_dir.h"
#include "rive2duraz/nodestore/testing/fake_keystore.h"

namespace rive2duraz::testing {

using engine::testing::Eventually;

inline const std::string kArea(32, 'A');

// A configuration directory without files: no entry addresses, defaults.
inline std::string EmptyConfDir() {
  // Leaked: areas built in pool tasks may read it until exit; the folder goes at exit.
  static auto* const dir = new ::utils::testutil::TempDir("area_peer_conf");
  return dir->path();
}

// Short waits so that unanswered queries end within a test's time.
inline AreaOptions Options() {
  using namespace std::chrono_literals;
  return AreaOptions{.confDir = EmptyConfDir(),
                     .vnodeTiming = {.onlineWait = 2s, .queryWait = 3s, .searchWait = 3s},
                     .channel = {.setup_wait = 3s},
                     .multicast = {.pullWait = 3s}};
}

// The node's network key behind the password "pwd" and a real key-agreement
// pair, so that the encrypted channel can be set up.
class PeerKeystore final : public keystore::adapter::testutil::StubKeystore {
 public:
  explicit PeerKeystore(char seed)
      : net_(keystore::v1::crypto::Ed25519FromSeed(std::string(32, seed)).value()),
        dh_(keystore::adapter::crypto::dh::GenerateKeyPair(std::string(32, static_cast<char>(seed ^ 0x55))).value()) {}
  utils::Result<keystore::adapter::NetKeys> GetNetAddr(std::string_view pwd) override {
    if (pwd != "pwd") return utils::Fail(nodestore::testing::kErrFakePassword);
    return keystore::adapter::NetKeys{net_.private_key, net_.public_key};
  }
  keystore::adapter::DHKeyPairResult GetDHKeyPair() override {
    keystore::adapter::DHKeyPairResult r;
    r.pair.KeyPair = dh_;
    return r;
  }

 private:
  keystore::v1::crypto::Ed25519Keys net_;
  keystore::adapter::crypto::dh::KeyPair dh_;
};

inline std::unique_ptr<global::Global> NewContext(const std::string& name) {
  return std::make_unique<global::Global>(
      name, engine::Engine::Options{.connecting_delete_delay = std::chrono::milliseconds(1)});
}

struct Peer {
  struct Setup {
    bool quicAndWs = false;  // also listen on QUIC and WebSocket
    AreaOptions options = Options();
  };
  Peer(char seed, std::string machine) : Peer(seed, std::move(machine), Setup{}) {}
  Peer(char seed, std::string machine, Setup setup) : machine(std::move(machine)) {
    keys = std::make_shared<PeerKeystore>(seed);
    // The engine is named by the node's address, as the process context
    // names it: the ring files sessions by comparing with that name.
    const auto probe = nodestore::NodeManager::NewNodeManager(keys, "pwd").value();
    g = NewContext(nodestore::address::B58String(probe->SelfId()));
    area = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, std::move(setup.options)).value();
    raw = area->NodeManager().SelfId();
    area->NodeManager().SetMachineID(this->machine);
    // A node that listens is a super node (start-up decides this for a real
    // area); routing then takes its own table.
    area->NodeManager().NodeSelf()->SetIsSuper(true);
    auth = std::make_shared<engine::testing::StubAuth>(g->GetEngine(), kArea, raw, this->machine);
    g->GetEngine().AddAuth(auth);
    // As the area's connection callbacks do: the peer's marker goes once
    // the session is filed, so it can be dialled again later.
    auto drop = [this](const engine::SessionPtr& s, const std::any&) -> utils::Status {
      g->GetEngine().DeleteConnecting(s->GetName() + "_" + s->GetMachineID());
      return {};
    };
    g->GetEngine().SetServerConnCallback(kArea, drop);
    g->GetEngine().SetClientConnCallback(kArea, drop);
    const engine::TcpSettings timers = message_center::testing::AreaNode::Settings();
    tcp = std::make_unique<engine::TcpTransport>(g->GetEngine(), timers);
    EXPECT_TRUE(tcp->Listen("127.0.0.1", 0, true).has_value());
    Area::Transports t{.tcp = tcp.get()};
    if (setup.quicAndWs) {
      quic = std::make_unique<engine::QuicTransport>(g->GetEngine(), engine::QuicTransportOptions{.timers = timers});
      ws = std::make_unique<engine::WsTransport>(&g->GetEngine(), engine::WsTransportOptions{.timers = timers});
      EXPECT_TRUE(quic->ListenQuic("127.0.0.1", 0, true).has_value());
      EXPECT_TRUE(ws->ListenWs("127.0.0.1", 0, true).has_value());
      t.quic = quic.get();
      t.ws = ws.get();
    }
    area->SetTransports(t);
    // The own record names where this node listens.
    auto& self = *area->NodeManager().NodeSelf();
    self.Addr = "127.0.0.1";
    self.TcpPort = Port();
    self.QuicPort = g->GetEngine().GetQuicPort();
    self.WsPort = g->GetEngine().GetWsPorts().first;
    g->GetEngine().AddInterceptor(log);
    area->RegisterCoreMsg();
  }
  ~Peer() {
    // Pool tasks may still hold the area; it must end before the engine it
    // uses goes. Destroying it first ends its waits, so they finish soon.
    std::weak_ptr<Area> held = area;
    area->Destroy();
    area.reset();
    EXPECT_TRUE(engine::testing::Eventually([&] { return held.expired(); }, std::chrono::seconds(30)));
    g->GetEngine().Shutdown();
    ws.reset();
    quic.reset();
    tcp.reset();
    g.reset();
  }

  uint16_t Port() const { return g->GetEngine().GetTcpHost().second; }
  // Dials to with the label and waits until to has filed this node and this
  // side has filed the new session (not an earlier one still closing), so a
  // send from either finds it.
  bool Dial(Peer& to, const std::string& label = "both") {
    auto s = tcp->AddClientConn(kArea, "127.0.0.1", to.Port(), false, label);
    if (!s) return false;
    return engine::testing::Eventually([&] {
      const auto mine = g->GetEngine().GetSessionAll(kArea, to.raw);
      return !to.g->GetEngine().GetSessionAll(kArea, raw).empty() &&
             !to.g->GetEngine().CheckConnecting(raw + "_" + machine) &&
             std::find(mine.begin(), mine.end(), *s) != mine.end();
    });
  }
  void Know(const Peer& other) { area->NodeManager().AddNodesClient(*message_center::testing::SuperRecord(other.raw)); }
  // The record other sends in its node lists.
  nodestore::Node Record() const { return *area->NodeManager().NodeSelf(); }

  std::string machine;
  std::shared_ptr<PeerKeystore> keys;
  std::shared_ptr<message_center::testing::PacketLog> log = std::make_shared<message_center::testing::PacketLog>();
  std::unique_ptr<global::Global> g;
  std::shared_ptr<Area> area;
  std::string raw;
  std::shared_ptr<engine::testing::StubAuth> auth;
  std::unique_ptr<engine::TcpTransport> tcp;
  std::unique_ptr<engine::QuicTransport> quic;
  std::unique_ptr<engine::WsTransport> ws;
};

}  // namespace rive2duraz::testing
