// A node with recording connections for the send tests: this node (200,
// not a super node, super peer 99, machine "mS") is connected to the
// receiver 10 (machine "mR") and the proxies 11 and 12; every frame sent is
// kept with its decoded head and body. Not for use across tests; safe to
// share between the threads of one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "rive2duraz/engine/testing/fake_session.h"
#include "rive2duraz/message_center/sends.h"
#include "rive2duraz/virtual_node/vnode_manager.h"

namespace rive2duraz::message_center::testing {

inline const std::string kSendArea(32, 's');

inline std::string Num(uint8_t n) {
  std::string id(32, '\0');
  id[31] = static_cast<char>(n);
  return id;
}

// Frames as the connections got them.
struct Frame {
  std::string to;
  uint64_t kind = 0;
  go_protos::MessageHead head;
  go_protos::MessageBody body;
};

struct Wire {
  std::mutex mu;
  std::vector<Frame> frames;  // guarded by mu
};

struct RecordingSession : engine::testing::FakeSession {
  RecordingSession(uint64_t index, const std::string& name, std::shared_ptr<Wire> wire)
      : FakeSession(index, kSendArea, name), wire(std::move(wire)) {}
  utils::Status Send(uint64_t kind, std::optional<std::string_view> data, std::optional<std::string_view> dataplus,
                     std::chrono::nanoseconds) override {
    Frame f;
    f.to = GetName();
    f.kind = kind;
    (void)f.head.Unmarshal(data.value_or(""));
    (void)f.body.Unmarshal(dataplus.value_or(""));
    std::lock_guard lock(wire->mu);
    wire->frames.push_back(std::move(f));
    return {};
  }
  std::shared_ptr<Wire> wire;
};

inline nodestore::NodePtr Record(const std::string& id, bool super) {
  auto n = std::make_shared<nodestore::Node>();
  n->Idinfo.Id = id;
  n->SetIsSuper(super);
  return n;
}

// This node (200, not a super node, super peer 99) with connections to the
// receiver 10 (machine "mR") and the proxies 11 and 12.
struct Fixture {
  Fixture()
      : engine(engine::B58String(Num(200))),
        nodes(Record(Num(200), false)),
        vm(Num(200), stop.get_token(), std::make_shared<virtual_node::AutonomyLatch>()),
        routing(kSendArea, nodes, engine, &vm),
        sends(routing, *centre) {
    nodes.SetAreaNameSelf(kSendArea);
    nodes.SetMachineID("mS");
    nodes.SetSuperPeerId(Num(99));
    uint64_t index = 1;
    for (uint8_t id : {10, 11, 12}) {
      auto s = std::make_shared<RecordingSession>(index++, Num(id), wire);
      s->SetMachineID(id == 10 ? "mR" : "mP");
      engine.sessionStore().addSession(Num(id), s, "", kSendArea);
      nodes.AddNodesClient(*Record(Num(id), true));
      sessions.push_back(s);
    }
  }
  // The one frame sent since the last call.
  std::optional<Frame> Take() {
    std::lock_guard lock(wire->mu);
    if (wire->frames.size() != 1) return std::nullopt;
    Frame f = std::move(wire->frames.front());
    wire->frames.clear();
    return f;
  }

  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  engine::Engine engine;
  nodestore::NodeManager nodes;
  std::stop_source stop;
  virtual_node::VnodeManager vm;
  // No deps: only its handler table and its tasks are used.
  std::shared_ptr<MessageCenter> centre = MessageCenter::NewMessageCenter(kSendArea, {});
  Router& router = centre->router();
  Routing routing;
  Sends sends;
  std::vector<engine::SessionPtr> sessions;
};

// A received request from the receiver 10 to answer.
inline Message Request() {
  Message m;
  m.Head.Sender = Num(10);
  m.Head.SenderSuperId = Num(98);
  m.Head.SenderMachineID = "mR";
  m.Head.SenderVnode = Num(70);
  m.SelfVnodeId = Num(71);
  m.Body.emplace();
  m.Body->MessageId = 900;
  m.Body->Hash = std::string(32, 'h');
  m.Body->CreateTime = 5;
  m.Body->SendRand = 7;
  return m;
}

}  // namespace rive2duraz::message_center::testing
