// Test helper: areas on their own process contexts joined over loopback.
// A `Peer` is one node: its context, its area, the stub handshake and a TCP
// listener on 127.0.0.1; `Dial` connects two and `Know` files the other's
// super-node record, so routed messages reach it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <filesystem>
#include <memory>
#include <string>

#include "rive2duraz/area.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/stub_auth.h"
#include "rive2duraz/message_center/testing/area_node.h"
#include "rive2duraz/nodestore/testing/fake_keystore.h"

namespace rive2duraz::testing {

using engine::testing::Eventually;

inline const std::string kArea(32, 'A');

// A configuration directory without files: no entry addresses, defaults.
inline std::string EmptyConfDir() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("area_test_conf_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

inline AreaOptions Options() { return AreaOptions{.confDir = EmptyConfDir()}; }

inline std::unique_ptr<global::Global> NewContext(const std::string& name) {
  return std::make_unique<global::Global>(
      name, engine::Engine::Options{.connecting_delete_delay = std::chrono::milliseconds(1)});
}

// One node: its own process context, its area, the stub handshake and a TCP
// listener on 127.0.0.1.
struct Peer {
  Peer(char seed, std::string machine) : machine(std::move(machine)) {
    keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, seed), "pwd");
    g = NewContext(std::string("peer_") + seed);
    area = Area::NewAreaByGlobal(kArea, keys, "pwd", *g, Options()).value();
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
    tcp = std::make_unique<engine::TcpTransport>(g->GetEngine(), message_center::testing::AreaNode::Settings());
    EXPECT_TRUE(tcp->Listen("127.0.0.1", 0, true).has_value());
    area->RegisterCoreMsg();
  }
  ~Peer() {
    area.reset();
    g->GetEngine().Shutdown();
    tcp.reset();
    g.reset();
  }

  uint16_t Port() const { return g->GetEngine().GetTcpHost().second; }
  bool Dial(Peer& to) {
    auto s = tcp->AddClientConn(kArea, "127.0.0.1", to.Port(), false, "both");
    if (!s) return false;
    return Eventually([&] {
      return !to.g->GetEngine().GetSessionAll(kArea, raw).first.empty() &&
             !to.g->GetEngine().CheckConnecting(raw + "_" + machine);
    });
  }
  void Know(const Peer& other) { area->NodeManager().AddNodesClient(*message_center::testing::SuperRecord(other.raw)); }

  std::string machine;
  std::shared_ptr<nodestore::testing::FakeKeystore> keys;
  std::unique_ptr<global::Global> g;
  std::shared_ptr<Area> area;
  std::string raw;
  std::shared_ptr<engine::testing::StubAuth> auth;
  std::unique_ptr<engine::TcpTransport> tcp;
};

}  // namespace rive2duraz::testing
