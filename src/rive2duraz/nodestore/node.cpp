#include "rive2duraz/nodestore/node.h"

#include <algorithm>
#include <mutex>

#include "protort/message.h"

namespace rive2duraz::nodestore {

Node::Node(const Node& o) { *this = o; }

Node& Node::operator=(const Node& o) {
  if (this == &o) return *this;
  Idinfo = o.Idinfo;
  Addr = o.Addr;
  TcpPort = o.TcpPort;
  IsApp = o.IsApp;
  MachineID = o.MachineID;
  MachineIDStr = o.MachineIDStr;
  Version = o.Version;
  lastContactTimestamp.store(o.lastContactTimestamp.load());
  SetGod = o.SetGod;
  SetGodTime = o.SetGodTime;
  QuicPort = o.QuicPort;
  DevName = o.DevName;
  ConnVer = o.ConnVer;
  WsPort = o.WsPort;
  WssPort = o.WssPort;
  IsSuper.store(o.IsSuper.load());
  Type.store(o.Type.load());
  std::vector<SessionPtr> sessions = o.GetSessions();
  std::unique_lock lock(Lock);
  Sessions = std::move(sessions);
  return *this;
}

void Node::AddSession(SessionPtr ss) {
  std::unique_lock lock(Lock);
  Sessions.push_back(std::move(ss));
}

std::vector<SessionPtr> Node::GetSessions() const {
  std::shared_lock lock(Lock);
  return Sessions;
}

bool Node::RemoveSession(const engine::Session& ss) {
  const uint64_t index = ss.GetIndex();
  std::unique_lock lock(Lock);
  const auto n = std::erase_if(Sessions, [&](const SessionPtr& s) { return s->GetIndex() == index; });
  return n > 0;
}

bool Node::CheckHaveOtherSessions(const engine::Session& ss) const {
  const uint64_t index = ss.GetIndex();
  std::shared_lock lock(Lock);
  return std::any_of(Sessions.begin(), Sessions.end(), [&](const SessionPtr& s) { return s->GetIndex() != index; });
}

go_protos::Node Node::ToWire() const {
  go_protos::Node w;
  w.IdInfo = Idinfo.ToWire();
  w.IsSuper = GetIsSuper();
  w.Addr = Addr;
  w.TcpPort = TcpPort;
  w.IsApp = IsApp;
  w.MachineID = MachineID;
  w.Version = Version;
  w.SetGod = SetGod;
  w.MachineIDStr = MachineIDStr;
  w.SetGodTime = SetGodTime;
  w.QuicPort = QuicPort;
  w.DevName = DevName;
  w.ConnVer = ConnVer;
  w.WsPort = WsPort;
  return w;
}

std::string Node::Proto() const { return ToWire().Marshal(); }

std::vector<go_protos::Node> NodeSliceProto(const std::vector<NodePtr>& nodes) {
  std::vector<go_protos::Node> out;
  out.reserve(nodes.size());
  for (const NodePtr& n : nodes) out.push_back(n->ToWire());
  return out;
}

utils::Result<Node> NodeFromWire(const go_protos::Node& wire) {
  if (!wire.IdInfo) return utils::Fail(kErrNodeNoIdInfo);
  Node n;
  n.Idinfo = IdInfoFromWire(*wire.IdInfo);
  n.SetIsSuper(wire.IsSuper);
  n.Addr = wire.Addr;
  n.TcpPort = static_cast<uint16_t>(wire.TcpPort);
  n.IsApp = wire.IsApp;
  n.MachineID = wire.MachineID;
  n.MachineIDStr = wire.MachineIDStr;
  n.Version = wire.Version;
  n.SetGod = wire.SetGod;
  n.SetGodTime = wire.SetGodTime;
  n.QuicPort = static_cast<uint16_t>(wire.QuicPort);
  n.DevName = wire.DevName;
  n.ConnVer = wire.ConnVer;
  n.WsPort = static_cast<uint16_t>(wire.WsPort);
  return n;
}

utils::Result<Node> ParseNodeProto(std::string_view bytes) {
  go_protos::Node wire;
  if (auto st = protort::Unmarshal(bytes, wire); !st) return std::unexpected(st.error());
  return NodeFromWire(wire);
}

utils::Result<std::vector<Node>> ParseNodesProto(std::optional<std::string_view> bytes) {
  std::vector<Node> out;
  if (!bytes) return out;
  go_protos::NodeRepeated wire;
  if (auto st = protort::Unmarshal(*bytes, wire); !st) return std::unexpected(st.error());
  out.reserve(wire.Nodes.size());
  for (const go_protos::Node& w : wire.Nodes) {
    auto n = NodeFromWire(w);
    if (!n) return std::unexpected(n.error());
    n->SetGodTime = 0;
    n->ConnVer = 0;
    out.push_back(*std::move(n));
  }
  return out;
}

}  // namespace rive2duraz::nodestore
