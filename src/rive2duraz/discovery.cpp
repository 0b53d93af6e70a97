// Near-node discovery of an area: the node and virtual-node lists it hands
// out to its neighbours (113, 115), the answers it takes in (114, 116) and
// the merges of those answers into the ring and the virtual-node rings.
#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "rive2duraz/area.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/message_center/flood/flood.h"
#include "rive2duraz/nodestore/idinfo.h"
#include "rive2duraz/protos/vnode.pb.h"
#include "utils/codec.h"
#include "utils/task_group.h"

namespace rive2duraz {

namespace {

using message_center::Message;
using nodestore::AddressSet;
using nodestore::address::AddressNet;
using virtual_node::VnodeinfoS;

// A record as the 113 answer lists it: no proxy-binding fields, no
// connection version.
go_protos::Node ListedWire(const nodestore::Node& n) {
  go_protos::Node w = n.ToWire();
  w.SetGod = false;
  w.SetGodTime = 0;
  w.ConnVer = 0;
  return w;
}

// The records of a super-node list; none when one of them is not signed by
// the address it names (the sender is then not trusted with the rest).
std::optional<std::vector<nodestore::NodePtr>> SignedNodes(const go_protos::NodeRepeated& wire) {
  std::vector<nodestore::NodePtr> out;
  for (const go_protos::Node& w : wire.Nodes) {
    auto n = nodestore::NodeFromWire(w);
    if (!n || !nodestore::CheckIdInfo(n->Idinfo)) return std::nullopt;
    n->SetGodTime = 0;
    n->ConnVer = 0;
    out.push_back(std::make_shared<nodestore::Node>(*std::move(n)));
  }
  return out;
}

}  // namespace

int Area::superNodesPass(SuperNodesState& st) {
  using namespace std::chrono_literals;
  const bool white = nodestore::IsSuperWhiteAddress();
  const std::string self = nodestore::address::B58String(GetNetId());
  std::vector<nodestore::NodePtr> list;
  bool same = false;
  bool own = white;
  if (!white) {
    std::vector<std::string> ids;
    config::SuperWhiteAddress.Range([&](const std::string& id, const config::WhiteAddrInfo&) { ids.push_back(id); });
    for (const std::string& id : ids) {
      if (id == self) {
        own = true;
        break;
      }
      const AddressNet to = nodestore::address::AddressFromB58String(id);
      if (to.empty() || !NodeManager_->FindNode(to)) continue;
      auto r = sends_->SendP2pMsgWaitRequest(MSGID_GET_SUPER_NODES, to,
                                             utils::Uint64ToBytes(NodeManager_->GetSynchronousHashCom()), 5s);
      if (!r.err || !r.reply || r.reply->empty()) continue;
      go_protos::NodeRepeated wire;
      if (!protort::Unmarshal(*r.reply, wire)) continue;
      if (wire.IsSame) {
        same = true;
        break;
      }
      auto nodes = SignedNodes(wire);
      if (!nodes) {
        engine::Log().Error("super nodes from {}: {}", id, kErrForgedNodeRecord.message());
        continue;
      }
      list = *std::move(nodes);
      NodeManager_->SetSynchronousHashCom(wire.Hash);
      break;
    }
  }
  if (own) list = NodeManager_->GetSuperNode();
  std::erase_if(list, [&](const nodestore::NodePtr& n) { return !n || n->Idinfo.Id == GetNetId(); });
  int pass = 0;
  if (same) {
    pass = 2;
    list = st.lastSuperNodes;
  } else {
    const uint64_t hash = own ? NodeManager_->GetSuperNodesSyncHash() : NodeManager_->GetSynchronousHashCom();
    bool filed = false;
    if (!list.empty() && (!st.filed || hash != st.lastSuperNodeHash)) {
      std::tie(st.onebyoneIDs, st.kadIDs) = recvSuperNodes(list);
      st.lastSuperNodes = list;
      st.lastSuperNodeHash = hash;
      st.filed = true;
      filed = true;
    }
    // The own list converges once its hash holds still; one fetched from a
    // white node once the white node calls it unchanged.
    if (own) {
      pass = filed ? 1 : 2;
    } else {
      pass = list.empty() ? 0 : 1;
    }
  }
  if (!list.empty()) connectSuperNodes(list, st.onebyoneIDs, st.kadIDs);
  return pass;
}

bool Area::ProxySessionHeld() const {
  const auto [god, god2] = GodHosts();
  if (god.empty()) return false;
  for (const auto& s : SessionEngine_.GetAllSession(AreaName_)) {
    const std::string host = s->GetRemoteHost();
    if (host == god || (!god2.empty() && host == god2)) return true;
  }
  return false;
}

void Area::GetNearSuperAddr(engine::Controller*, const engine::Packet& p, Message& m) {
  if (!m.Body || !p.Session) return;
  const AddressNet sender = m.Head.Sender.value_or("");
  std::vector<AddressNet> ids = NodeManager_->GetLogicNodes();
  for (auto&& list : {NodeManager_->GetNodesClient(), NodeManager_->GetOneByOneNodes(),
                      SessionEngine_.GetAllDownUp(AreaName_)}) {
    ids.insert(ids.end(), list.begin(), list.end());
  }
  go_protos::NodeRepeated answer;
  for (const AddressNet& id : ids) {
    if (id == sender) continue;
    if (auto n = NodeManager_->FindNode(id)) answer.Nodes.push_back(ListedWire(*n));
  }
  if (const auto& self = NodeManager_->NodeSelf()) answer.Nodes.push_back(ListedWire(*self));
  (void)sends_->SendNeighborReplyMsg(m, MSGID_getNearSuperIP_recv, answer.Marshal(), p.Session);
}

void Area::GetNearSuperAddr_recv(engine::Controller*, const engine::Packet& p, Message& m) {
  if (!m.Body || !p.Session) return;
  auto known = NodeManager_->FindNode(p.Session->GetName());
  if (!known || known->GetType() == nodestore::Node_type_proxy) return;
  const std::string group = message_center::flood::ConnGroup(SessionEngine_, *p.Session);
  if (message_center::flood::GroupWaitRecv().ResponseBytes(group, m.Body->GetHash(), m.Body->Content)) {
    return;
  }
  // A late answer only counts while this node is not served by its proxy.
  if (ProxySessionHeld()) return;
  recvNearLogicNodes(m.Body->Content, m.Head.Sender.value_or(""));
}

void Area::recvNearLogicNodes(const std::optional<std::string>& content, const AddressNet& sender) {
  auto records = nodestore::ParseNodesProto(content ? std::optional<std::string_view>(*content) : std::nullopt);
  if (!records) return;
  for (const nodestore::Node& n : *records) {
    const std::string keyQuic = n.Addr + ":" + std::to_string(n.QuicPort);
    if (!TryConnecting(keyQuic)) continue;
    const bool twoPorts = n.TcpPort != n.QuicPort;
    const std::string keyTcp = n.Addr + ":" + std::to_string(n.TcpPort);
    if (twoPorts && !TryConnecting(keyTcp)) {
      DoneConnecting(keyQuic);
      continue;
    }
    if (NodeManager_->GetIsHeadTailModl()) {
      onebyoneRecvNodeHeadTail(n);
    } else {
      oneByoneRecvNode(n);
    }
    DoneConnecting(keyQuic);
    if (twoPorts) DoneConnecting(keyTcp);
  }
  auto answer = sends_->SendNeighborMsgWaitRequest(MSGID_getNearConnectVnode, sender, "", kNearNodeWait);
  if (!answer) return;
  if (auto peer = NodeManager_->FindNode(sender)) recvNearVnodes(*answer, *peer);
}

void Area::GetNearConnectVnode(engine::Controller*, const engine::Packet& p, Message& m) {
  if (!m.Body || !p.Session) return;
  const AddressNet sender = m.Head.Sender.value_or("");
  const auto& self = NodeManager_->NodeSelf();
  go_protos::VnodeinfoSRepeated answer;
  auto add = [&](const VnodeinfoS& v) {
    if (v.Nid != sender) answer.Vnodes.push_back(v.ToWire());
  };
  // The manager's lock only for the copy: a ring read below may wait for a
  // merge that is dialling.
  Vm_->RLock();
  const std::map<uint64_t, virtual_node::VnodePtr> vnodes = Vm_->VnodeMapLocked();
  Vm_->RUnlock();
  for (const auto& [index, vnode] : vnodes) {
    if (index != 0) {
      VnodeinfoS own(vnode->GetSelfVnodeinfo());
      if (self) {
        own.Addr = self->Addr;
        own.TcpPort = self->TcpPort;
        own.QuicPort = self->QuicPort;
        own.WsPort = self->WsPort;
      }
      answer.Vnodes.push_back(own.ToWire());
      for (const VnodeinfoS& v : vnode->GetOnebyoneVnodeInfo()) add(v);
    } else {
      std::vector<VnodeinfoS> down, up;
      {
        std::shared_lock lock(vnode->Lock());
        down = vnode->GetDownVnodeInfo();
        up = vnode->GetUpVnodeInfo();
      }
      for (const VnodeinfoS& v : down) add(v);
      for (const VnodeinfoS& v : up) add(v);
    }
  }
  (void)sends_->SendNeighborReplyMsg(m, MSGID_getNearConnectVnode_recv, answer.Marshal(), p.Session);
}

void Area::recvNearVnodes(const std::optional<std::string>& content, const nodestore::Node& peer) {
  if (!content) return;
  go_protos::VnodeinfoSRepeated wire;
  if (auto st = protort::Unmarshal(*content, wire); !st) {
    engine::Log().Warn("recvNearVnodes Unmarshal fail, err:{}", st.error().message());
    return;
  }
  std::vector<VnodeinfoS> candidates;
  for (const auto& w : wire.Vnodes) {
    VnodeinfoS v = virtual_node::VnodeinfoSFromWire(w);
    if (v.Index == 0) continue;
    if (v.Addr.empty() && v.TcpPort == 0) {
      // Held by the peer itself: its own host and ports.
      v.Addr = peer.Addr;
      v.TcpPort = peer.TcpPort;
      v.QuicPort = peer.QuicPort;
      v.WsPort = v.WsPort == 0 ? peer.WsPort : 0;
    } else if (v.Addr.empty()) {
      if (v.WsPort == 0) v.WsPort = peer.WsPort;
    }
    candidates.push_back(std::move(v));
  }
  std::vector<uint64_t> indexes;
  Vm_->RLock();
  for (const auto& [index, vnode] : Vm_->VnodeMapLocked()) {
    if (index != 0) candidates.emplace_back(vnode->GetSelfVnodeinfo());
    indexes.push_back(index);
  }
  Vm_->RUnlock();

  DroppedVnodes dm;
  utils::TaskGroup group;
  for (uint64_t index : indexes) {
    virtual_node::VnodePtr vnode;
    Vm_->RLock();
    if (auto it = Vm_->VnodeMapLocked().find(index); it != Vm_->VnodeMapLocked().end()) vnode = it->second;
    Vm_->RUnlock();
    if (!vnode) continue;
    group.Go([this, vnode, &candidates, &dm] {
      if (vnode->GetHeadTail()) {
        recvVnodeHeadTailHandler(candidates, *vnode, dm);
      } else {
        recvVnodeHandler(candidates, *vnode, dm);
      }
    });
  }
  group.Wait();

  for (const auto& [nid, record] : dm.Take()) {
    if (nid.empty() || Vm_->IsSelfVnodeNeed(nid) || NodeManager_->IsLogicNode(nid) ||
        SessionEngine_.IsNodeUpdownSess(AreaName_, nid)) {
      continue;
    }
    if (auto s = SessionEngine_.GetSession(AreaName_, nid)) s->Close();
  }
}

std::pair<AddressSet, AddressSet> Area::recvSuperNodes(const std::vector<nodestore::NodePtr>& newNodes) {
  if (newNodes.empty()) return {};
  auto [oneByOneAddIds, oneByOneRemoveIds] = CheckOneByOneRecvNodes(newNodes);
  auto [kadAddIds, kadRemoveIds] = NodeManager_->CheckNeedNodes(newNodes);
  AddressSet closeSet;
  for (const auto& id : oneByOneRemoveIds) {
    if (!kadAddIds.contains(id)) closeSet.insert(id);
  }
  for (const auto& id : kadRemoveIds) {
    if (!oneByOneAddIds.contains(id)) closeSet.insert(id);
  }
  for (const auto& n : NodeManager_->GetAllNodes()) {
    const auto t = n->GetType();
    if (t == nodestore::Node_type_client || t == nodestore::Node_type_white_list) closeSet.erase(n->Idinfo.Id);
  }
  closeSessions(closeSet);
  return {std::move(oneByOneAddIds), std::move(kadAddIds)};
}

void Area::connectSuperNodes(const std::vector<nodestore::NodePtr>& newNodes, const AddressSet& oneByOneAddIds,
                             const AddressSet& kadAddIds) {
  std::unordered_map<AddressNet, nodestore::NodePtr> byId;
  for (const auto& n : newNodes) {
    if (n) byId[n->Idinfo.Id] = n;
  }
  for (const auto& id : oneByOneAddIds) {
    if (auto it = byId.find(id); it != byId.end()) oneByoneRecvNodes(it->second, true, kadAddIds.contains(id));
  }
  for (const auto& id : kadAddIds) {
    if (oneByOneAddIds.contains(id)) continue;
    if (auto it = byId.find(id); it != byId.end()) oneByoneRecvNodes(it->second, false, true);
  }
  GoGuarded([byId = std::move(byId)](Area& a) {
    for (const auto& [id, n] : byId) {
      if (a.Destroyed()) return;
      auto answer = a.sends_->SendNeighborMsgWaitRequest(MSGID_getNearConnectVnode, id, "", kNearNodeWait);
      if (!answer) continue;
      if (auto known = a.NodeManager_->FindNode(id)) a.recvNearVnodes(*answer, *known);
    }
  });
}

}  // namespace rive2duraz
