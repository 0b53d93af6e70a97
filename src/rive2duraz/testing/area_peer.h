// Test helper: one node of a loopback area for multi-node tests. Each peer
// has its own process context (engine), a real Area made by
// NewAreaByGlobal with its core messages, the stub handshake and a TCP
// listener on 127.0.0.1 (port 0). Peers dial each other and learn each
// other as super nodes. Safe to share between threads as its parts are.
#pragma once

#include <unistd.h>

#include <any>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "rive2duraz/area.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/stub_auth.h"
#include "rive2duraz/message_center/testing/area_node.h"
#include "rive2duraz/nodestore/testing/fake_keystore.h"

namespace rive2duraz::testing {

inline const std::string kTestArea(32, 'A');

// A configuration directory without files: no entry addresses, defaults.
inline std::string EmptyConfDir() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("area_test_conf_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

inline AreaOptions LoopbackAreaOptions() { return AreaOptions{.confDir = EmptyConfDir()}; }

inline std::unique_ptr<global::Global> NewLoopbackContext(const std::string& name) {
  return std::make_unique<global::Global>(
      name, engine::Engine::Options{.connecting_delete_delay = std::chrono::milliseconds(1)});
}

struct AreaPeer {
  AreaPeer(char seed, std::string machine) : machine(std::move(machine)) {
    keys = std::make_shared<nodestore::testing::FakeKeystore>(std::string(32, seed), "pwd");
    g = NewLoopbackContext(std::string("peer_") + seed);
    area = Area::NewAreaByGlobal(kTestArea, keys, "pwd", *g, LoopbackAreaOptions()).value();
    raw = area->NodeManager().SelfId();
    area->NodeManager().SetMachineID(this->machine);
    // A node that listens is a super node (start-up decides this for a real
    // area); routing then takes its own table.
    area->NodeManager().NodeSelf()->SetIsSuper(true);
    auth = std::make_shared<engine::testing::StubAuth>(g->GetEngine(), kTestArea, raw, this->machine);
    g->GetEngine().AddAuth(auth);
    // As the area's connection callbacks do: the peer's marker goes once
    // the session is filed, so it can be dialled again later.
    auto drop = [this](const engine::SessionPtr& s, const std::any&) -> utils::Status {
      g->GetEngine().DeleteConnecting(s->GetName() + "_" + s->GetMachineID());
      return {};
    };
    g->GetEngine().SetServerConnCallback(kTestArea, drop);
    g->GetEngine().SetClientConnCallback(kTestArea, drop);
    tcp = std::make_unique<engine::TcpTransport>(g->GetEngine(), message_center::testing::AreaNode::Settings());
    EXPECT_TRUE(tcp->Listen("127.0.0.1", 0, true).has_value());
    area->RegisterCoreMsg();
  }
  ~AreaPeer() {
    area.reset();
    g->GetEngine().Shutdown();
    tcp.reset();
    g.reset();
  }
  AreaPeer(const AreaPeer&) = delete;
  AreaPeer& operator=(const AreaPeer&) = delete;

  uint16_t Port() const { return g->GetEngine().GetTcpHost().second; }
  bool Dial(AreaPeer& to) {
    auto s = tcp->AddClientConn(kTestArea, "127.0.0.1", to.Port(), false, "both");
    if (!s) return false;
    // Both sides have filed the session: a send from either finds it.
    return engine::testing::Eventually([&] {
      return !to.g->GetEngine().GetSessionAll(kTestArea, raw).first.empty() &&
             !to.g->GetEngine().CheckConnecting(raw + "_" + machine) &&
             !g->GetEngine().GetSessionAll(kTestArea, to.raw).first.empty();
    });
  }
  void Know(const AreaPeer& other) {
    area->NodeManager().AddNodesClient(*message_center::testing::SuperRecord(other.raw));
  }

  std::string machine;
  std::shared_ptr<nodestore::testing::FakeKeystore> keys;
  std::unique_ptr<global::Global> g;
  std::shared_ptr<Area> area;
  std::string raw;
  std::shared_ptr<engine::testing::StubAuth> auth;
  std::unique_ptr<engine::TcpTransport> tcp;
};

}  // namespace rive2duraz::testing
