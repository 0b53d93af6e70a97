// One node of an area for multi-engine tests and benchmarks: an engine with
// the stub handshake and a TCP listener on 127.0.0.1, its node table, its
// virtual nodes, routing, the message centre with its kinds registered on
// the engine, and the send operations. Safe to share between threads as
// its parts are.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/tcp_transport.h"
#include "rive2duraz/engine/testing/stub_auth.h"
#include "rive2duraz/message_center/message_center.h"
#include "rive2duraz/message_center/routing.h"
#include "rive2duraz/message_center/sends.h"
#include "rive2duraz/nodestore/node_manager.h"
#include "rive2duraz/virtual_node/vnode_manager.h"

namespace rive2duraz::message_center::testing {

inline nodestore::NodePtr SuperRecord(const std::string& id) {
  auto n = std::make_shared<nodestore::Node>();
  n->Idinfo.Id = id;
  n->SetIsSuper(true);
  return n;
}

// The engine as the centre's packet registry.
struct EngineRegistry : PacketRegistry {
  explicit EngineRegistry(engine::Engine& e) : engine(e) {}
  void RegisterMsg(const std::string& areaName, uint64_t packetId, PacketHandler handler) override {
    engine.RegisterMsg(areaName, packetId, std::move(handler));
  }
  engine::Engine& engine;
};

struct AreaNode {
  // raw: 32 bytes; machine: 8 bytes (the stub handshake's sizes). waits may
  // be null.
  AreaNode(const std::string& area, const std::string& raw, const std::string& machine, ReplyWaits* waits = nullptr)
      : raw(raw),
        engine(engine::B58String(raw), engine::Engine::Options{.connecting_delete_delay = std::chrono::milliseconds(1)}),
        auth(std::make_shared<engine::testing::StubAuth>(engine, area, raw, machine)),
        tcp(engine, Settings()),
        nodes(SuperRecord(raw)),
        vm(raw, stop.get_token(), std::make_shared<virtual_node::AutonomyLatch>()),
        routing(area, nodes, engine, &vm),
        lookup(vm),
        centre(MessageCenter::NewMessageCenter(
            area, MessageCenterDeps{
                        .forwarder = &routing,
                        .sender = &sends,
                        .waits = waits,
                        .vnodes = &lookup,
                        .selfId = raw,
                        .connected = [this, area](const std::string& id) {
                          return !engine.GetSessionAll(area, id).empty();
                        }})),
        sends(routing, *centre),
        registry(engine),
        area_(area) {
    engine.AddAuth(auth);
    // As the area does: the accepted peer's marker goes once it is filed.
    engine.SetServerConnCallback(area, [this](const engine::SessionPtr& s, const std::any&) -> utils::Status {
      engine.DeleteConnecting(s->GetName() + "_" + s->GetMachineID());
      return {};
    });
    nodes.SetAreaNameSelf(area);
    nodes.SetMachineID(machine);
    centre->RegisterMsgVersion(registry);
    listening = tcp.Listen("127.0.0.1", 0, true).has_value();
  }
  ~AreaNode() {
    engine.Destroy(area_);
    engine.Shutdown();
    // Tasks started by the centre hold it until they end.
    while (centre.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  AreaNode(const AreaNode&) = delete;
  AreaNode& operator=(const AreaNode&) = delete;

  static engine::TcpSettings Settings() {
    engine::TcpSettings s;
    s.dial_timeout = std::chrono::seconds(2);
    s.heartbeat_idle = std::chrono::hours(1);  // no heartbeat traffic in the measurements
    s.connecting_delay = [] { return std::chrono::milliseconds(0); };
    return s;
  }
  uint16_t Port() const { return engine.GetTcpHost().second; }

  // Dials to (mode "both": filed as a ring neighbour) and waits until to has
  // filed this node and dropped its marker.
  bool Dial(AreaNode& to) {
    auto s = tcp.AddClientConn(area_, "127.0.0.1", to.Port(), false, "both");
    if (!s) return false;
    const std::string marker = raw + "_" + nodes.GetMachineID();
    for (int i = 0; i < 3000; ++i) {
      if (!to.engine.GetSessionAll(area_, raw).empty() && !to.engine.CheckConnecting(marker)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // This node knows other as a super node.
  void Know(const AreaNode& other) { nodes.AddNodesClient(*SuperRecord(other.raw)); }

  std::string raw;
  engine::Engine engine;
  std::shared_ptr<engine::testing::StubAuth> auth;
  engine::TcpTransport tcp;
  nodestore::NodeManager nodes;
  std::stop_source stop;
  virtual_node::VnodeManager vm;
  Routing routing;
  ManagerVnodeLookup lookup;
  std::shared_ptr<MessageCenter> centre;
  Sends sends;
  EngineRegistry registry;
  bool listening = false;

 private:
  const std::string area_;
};

}  // namespace rive2duraz::message_center::testing
