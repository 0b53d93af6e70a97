#include "rive2duraz/message_center/routing.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "rive2duraz/nodestore/address/number.h"
#include "utils/sync.h"
#include "utils/task_pool.h"

namespace rive2duraz::message_center {
namespace {

using nodestore::address::Compare;
using nodestore::address::ToAddress;
using nodestore::address::ToNumber;

// An id is no longer a candidate from this many failures on.
constexpr int kBlockedFrom = 3;

int BlockCount(const BlockAddr& b, const AddressNet& id) {
  auto it = b.find(id);
  return it == b.end() ? 0 : it->second;
}

void RaiseBlock(BlockAddr& b, const std::optional<std::string>& id) {
  if (HasId(id)) b[*id]++;
}

Decision Stay(bool force = false) { return Hop{.isOther = false, .targetId = std::nullopt, .force = force}; }
Decision Leave(std::optional<AddressNet> target, bool force) {
  return Hop{.isOther = true, .targetId = std::move(target), .force = force};
}
Decision LeaveWith(const utils::Error& e) { return utils::Fail(e); }

// The vnode id held as a target is empty when none was found.
std::optional<std::string> Found(std::string id) {
  if (id.empty()) return std::nullopt;
  return id;
}

// Ids descending as numbers, each as its 32-byte form.
std::vector<AddressNet> NumericDesc(std::vector<AddressNet> ids) {
  std::vector<std::string> nums;
  nums.reserve(ids.size());
  for (const AddressNet& id : ids) nums.push_back(ToNumber(id));
  std::stable_sort(nums.begin(), nums.end(), [](const std::string& a, const std::string& b) {
    return Compare(a, b) > 0;
  });
  std::vector<AddressNet> out;
  out.reserve(nums.size());
  for (const std::string& n : nums) out.push_back(ToAddress(n));
  return out;
}

size_t CountGreater(const std::vector<AddressNet>& ids, const AddressNet& target) {
  return static_cast<size_t>(
      std::count_if(ids.begin(), ids.end(), [&](const AddressNet& id) { return Compare(id, target) > 0; }));
}

}  // namespace

uint64_t checkRouterType(const go_protos::MessageHead& h) {
  if (HasId(h.SearchVnodeEndId)) return version_vnode_search_end;
  if (HasId(h.SenderVnode) && HasId(h.RecvVnode)) {
    if (h.Accurate) return version_vnode_p2pHE;
    if (h.OneByOne) return version_vnode_search_onebyone;
    return version_vnode_search;
  }
  // Both virtual ids absent, not merely empty.
  if (h.OneByOne && HasId(h.Sender) && HasId(h.RecvId) && !h.SenderVnode && !h.RecvVnode) {
    return version_node_search_onebyone;
  }
  if (HasId(h.Sender) && HasId(h.SenderSuperId) && HasId(h.RecvId) && HasId(h.RecvSuperId)) {
    return h.Accurate ? version_p2p : version_search_super;
  }
  return 0;
}

SortedIds GetSortSession(const Message& m, std::vector<AddressNet> ids, engine::Engine& engine) {
  const AddressNet target = HasId(m.Head.RecvVnode) ? *m.Head.RecvVnode : m.Head.GetRecvId();
  nodestore::address::SortAddressBytes(ids);
  std::string key;
  for (const AddressNet& id : ids) key += id;
  SortedIds out;
  if (auto cached = engine.GetSortSessionByKey(key); !cached.empty()) {
    out.ids = std::move(cached);
  } else {
    out.ids = NumericDesc(std::move(ids));
    engine.SetSortSessionByKey(key, out.ids);
  }
  out.greater = CountGreater(out.ids, target);
  return out;
}

std::pair<std::vector<engine::SessionPtr>, size_t> GetSortSession(const std::vector<engine::SessionPtr>& sessions,
                                                                  const AddressNet& ownId) {
  std::vector<engine::SessionPtr> out = sessions;
  std::stable_sort(out.begin(), out.end(), [](const engine::SessionPtr& a, const engine::SessionPtr& b) {
    return Compare(a->GetName(), b->GetName()) > 0;
  });
  size_t greater = 0;
  for (const auto& s : out) greater += Compare(s->GetName(), ownId) > 0 ? 1 : 0;
  return {std::move(out), greater};
}

SortedIds GetSortSessionForTarget(const std::vector<engine::SessionPtr>& sessions, const AddressNet& ownId,
                                  const AddressNet& target) {
  std::vector<AddressNet> ids{ownId};
  for (const auto& s : sessions) ids.push_back(s->GetName());
  SortedIds out;
  out.ids = NumericDesc(std::move(ids));
  out.greater = CountGreater(out.ids, target);
  return out;
}

Routing::Routing(std::string areaName, nodestore::NodeManager& nodes, engine::Engine& engine,
                 virtual_node::VnodeManager* vm)
    : areaName_(std::move(areaName)), nodes_(nodes), engine_(engine), vm_(vm) {}

int64_t Routing::MaxRouterCnt() const { return std::max<int64_t>(10, 2 * engine_.GetSessionCnt(areaName_)); }

bool Routing::IsSelf(const AddressNet& id) const { return !id.empty() && id == nodes_.SelfId(); }

bool Routing::Connected(const AddressNet& id, const BlockAddr& blockAddr) const {
  if (id.empty() || BlockCount(blockAddr, id) >= kBlockedFrom) return false;
  return engine_.GetSession(areaName_, id) != nullptr;
}

// ---- sending ----

Routed Routing::Send(Message& m, uint64_t version, std::chrono::nanoseconds timeout, Await await) {
  BlockAddr blockAddr;
  const AddressNet& self = nodes_.SelfId();
  // Behind a proxy, everything this node originates goes to that proxy.
  const std::optional<std::string>& origin = HasId(m.Head.Sender) ? m.Head.Sender : m.Head.SenderVnode;
  if (HasId(m.Head.SenderProxyId) && HasId(origin) && *origin == self && *m.Head.SenderProxyId != self) {
    return Routed{true, sendRaw(m, version, *m.Head.SenderProxyId, timeout, std::nullopt, await)};
  }
  const uint64_t type = checkRouterType(m.Head);
  if (type == version_node_search_onebyone) return NodeSearchOnebyone(m, version, std::nullopt, timeout);
  const int64_t attempts = MaxRouterCnt();
  for (int64_t i = 0; i < attempts; ++i) {
    Decision d = router(m, version, std::nullopt, blockAddr, type);
    if (!d) return Routed{true, utils::Fail(d.error())};
    if (!d->isOther) return Routed{false, {}};
    utils::Status st = sendRaw(m, version, d->targetId, timeout, std::nullopt, await);
    if (st) return Routed{true, {}};
    if (st.error() == kErrGetNodeConnFail) return Routed{false, st};
    RaiseBlock(blockAddr, d->targetId);
    if (d->force) return Routed{false, st};
  }
  return Routed{false, utils::Fail(kErrRetryOver)};
}

Routed Routing::ForwardFrom(Message& m, uint64_t version, const AddressNet& prevHop, std::chrono::nanoseconds timeout) {
  BlockAddr blockAddr;
  const uint64_t type = checkRouterType(m.Head);
  if (type == version_node_search_onebyone) return NodeSearchOnebyone(m, version, prevHop, timeout);
  const int64_t attempts = MaxRouterCnt();
  for (int64_t i = 0;; ++i) {
    if (i >= attempts) return Routed{false, utils::Fail(kErrRetryOver)};
    Decision d = router(m, version, prevHop, blockAddr, type);
    if (!d) return Routed{true, utils::Fail(d.error())};
    if (!d->isOther) return Routed{false, {}};
    utils::Status st = forwardRaw(m, version, d->targetId, timeout);
    if (st) return Routed{true, {}};
    if (st.error() == kErrGetNodeConnFail) return Routed{false, utils::Fail(kErrNeedSendBack)};
    // A ring step is blocked under the virtual id it chose.
    RaiseBlock(blockAddr, type == version_vnode_search_onebyone ? m.Head.RecvId : d->targetId);
    if (d->force) return Routed{false, utils::Fail(kErrNeedSendBack)};
  }
}

utils::Result<bool> Routing::Forward(Message& m, uint64_t version, const std::string& prevHop,
                                     std::chrono::nanoseconds timeout) {
  Routed r = ForwardFrom(m, version, prevHop, timeout);
  if (!r.err) return utils::Fail(r.err.error());
  return r.forwarded;
}

Routed Routing::Reply(Message& m, uint64_t version) {
  go_protos::MessageBody& body = m.Body ? *m.Body : m.Body.emplace();
  m.BuildReplyHash(body.CreateTime, body.GetHash(), body.SendRand);
  return Send(m, version, std::chrono::nanoseconds(0));
}

utils::Status Routing::sendRaw(const Message& m, uint64_t version, const std::optional<AddressNet>& target,
                               std::chrono::nanoseconds timeout, const std::optional<std::string>& head,
                               Await await) {
  if (!target || target->empty()) return utils::Fail(kErrGetNodeConnFail);
  // Encoded once, head and body into one buffer; every connection's task
  // reads the same bytes.
  const size_t headSize = head ? head->size() : m.Head.Size();
  const size_t bodySize = m.Body ? m.Body->Size() : 0;
  auto both = std::make_shared<std::string>();
  both->resize_and_overwrite(headSize + bodySize, [&](char* start, size_t /*capacity*/) {
    if (head) {
      std::memcpy(start, head->data(), headSize);
    } else {
      m.Head.WriteBackward(start + headSize);
    }
    if (m.Body) m.Body->WriteBackward(start + headSize + bodySize);
    return headSize + bodySize;
  });
  const std::string_view bytes(*both);
  engine::SharedBytes headBytes(both, bytes.substr(0, headSize));
  engine::SharedBytes bodyBytes(std::move(both), bytes.substr(headSize));
  return Deliver(m, version, target, timeout, std::move(headBytes), std::move(bodyBytes), await);
}

utils::Status Routing::forwardRaw(const Message& m, uint64_t version, const std::optional<AddressNet>& target,
                                  std::chrono::nanoseconds timeout) {
  if (!target || target->empty()) return utils::Fail(kErrGetNodeConnFail);
  engine::SharedBytes headBytes(HeadProto(m.Head));
  engine::SharedBytes bodyBytes(m.DataPlus ? *m.DataPlus : std::string());
  return Deliver(m, version, target, timeout, std::move(headBytes), std::move(bodyBytes));
}

std::vector<engine::SessionPtr> Routing::Connections(const Message& m, const AddressNet& target) const {
  std::vector<engine::SessionPtr> sessions = engine_.GetSessionAll(areaName_, target);
  // Only the receiver's named machine takes an exact message.
  if (m.Head.Accurate && !m.Head.RecvMachineID.empty() && m.Head.GetRecvId() == target) {
    std::erase_if(sessions, [&](const engine::SessionPtr& s) { return s->GetMachineID() != m.Head.RecvMachineID; });
  }
  return sessions;
}

utils::Status Routing::Deliver(const Message& m, uint64_t version, const std::optional<AddressNet>& target,
                               std::chrono::nanoseconds timeout, engine::SharedBytes head, engine::SharedBytes body,
                               Await await) {
  return SendFrame(Connections(m, *target), version, std::move(head), std::move(body), timeout, await);
}

utils::Status SendFrame(const std::vector<engine::SessionPtr>& sessions, uint64_t version, engine::SharedBytes head,
                        engine::SharedBytes body, std::chrono::nanoseconds timeout, Await await) {
  // Nothing sent is a failure, also when connections exist but none passed
  // the machine filter: the sender must not take it for a delivery.
  if (sessions.empty()) return utils::Fail(kErrGetNodeConnFail);
  if (await == Await::kQueue) {
    // Queueing does not block: each connection in turn; any success wins.
    utils::Status last = utils::Fail(kErrGetNodeConnFail);
    bool queued = false;
    for (const engine::SessionPtr& s : sessions) {
      utils::Status st = s->Post(version, head.view(), body.view());
      queued = queued || st.has_value();
      last = std::move(st);
    }
    if (queued) return {};
    return last;
  }
  if (sessions.size() == 1) return sessions.front()->Send(version, head.view(), body.view(), timeout);

  // One task per connection; the first success returns, the others finish
  // on their own with their own references to the frame.
  auto results = std::make_shared<utils::BoundedQueue<utils::Status>>(sessions.size());
  for (const engine::SessionPtr& s : sessions) {
    utils::RunGuarded([results, s, head, body, version, timeout] {
      utils::Status st = utils::Fail(kErrGetNodeConnFail);
      try {
        st = s->Send(version, head.view(), body.view(), timeout);
      } catch (...) {
        results->TryPush(st);
        throw;
      }
      results->TryPush(std::move(st));
    });
  }
  utils::Status last = utils::Fail(kErrGetNodeConnFail);
  for (size_t i = 0; i < sessions.size(); ++i) {
    std::optional<utils::Status> st = results->Pop();
    if (!st) break;
    if (*st) return {};
    last = std::move(*st);
  }
  return last;
}

// ---- next hop ----

Decision Routing::router(Message& m, uint64_t version, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr,
                         uint64_t routerType) {
  (void)version;
  switch (routerType) {
    case version_search_super:
      return SearchSuper(m, prevHop, blockAddr);
    case version_p2p:
      return P2P(m, prevHop, blockAddr);
    case version_vnode_search:
      return VnodeRoute(m, prevHop, blockAddr, false);
    case version_vnode_p2pHE:
      return VnodeRoute(m, prevHop, blockAddr, true);
    case version_vnode_search_end:
      return SearchVnodeEnd(m, prevHop, blockAddr, true);
    case version_vnode_search_onebyone:
      return SearchVnodeOnebyone(m, prevHop, blockAddr);
    default:
      return Stay();
  }
}

Decision Routing::SearchSuper(Message& m, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr) {
  const AddressNet target = m.Head.GetRecvId();
  if (!prevHop) return Leave(nodes_.FindNearInSuper(target, std::nullopt, false, &blockAddr), false);
  std::optional<AddressNet> next = nodes_.FindNearInSuper(target, std::nullopt, true, &blockAddr);
  if (next && IsSelf(*next)) return Stay();
  return Leave(std::move(next), false);
}

Decision Routing::P2P(Message& m, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr) {
  const AddressNet& recv = m.Head.GetRecvId();
  if (IsSelf(recv)) return Stay(true);
  const bool hasProxy = HasId(m.Head.RecvProxyId);
  if (hasProxy && IsSelf(*m.Head.RecvProxyId)) {
    // This node serves the receiver: only the direct connection will do.
    if (Connected(recv, blockAddr)) return Leave(recv, true);
    return LeaveWith(kErrNoRecvNodeConn);
  }
  const AddressNet& direct = hasProxy ? *m.Head.RecvProxyId : recv;
  if (Connected(direct, blockAddr)) return Leave(direct, true);
  if (prevHop) {
    std::optional<AddressNet> next = nodes_.FindNearInSuper(direct, *prevHop, true, &blockAddr);
    if (!next || IsSelf(*next)) return Leave(std::nullopt, true);
    return Leave(std::move(next), false);
  }
  return Leave(nodes_.FindNearInSuper(direct, std::nullopt, false, &blockAddr), false);
}

// ---- one-by-one node search ----

utils::Result<std::vector<AddressNet>> Routing::OnebyoneList(Message& m, const BlockAddr& blockAddr) {
  const AddressNet& self = nodes_.SelfId();
  const AddressNet& recv = m.Head.GetRecvId();
  if (auto st = m.ParserContentProto(); !st) return utils::Fail(st.error());
  // The number wanted: two bytes little-endian; without them (no content,
  // or a single byte) one node.
  size_t wanted = 1;
  if (m.Body && m.Body->Content && m.Body->Content->size() >= 2) {
    const auto& c = *m.Body->Content;
    wanted = static_cast<uint8_t>(c[0]) | (static_cast<size_t>(static_cast<uint8_t>(c[1])) << 8);
  }
  std::vector<AddressNet> candidates{self};
  std::vector<AddressNet> out;
  for (const std::string& id : engine_.GetAllDownUp(areaName_)) {
    if (id == recv && out.empty()) out.push_back(recv);
    if (BlockCount(blockAddr, id) < kBlockedFrom) candidates.push_back(id);
  }
  const nodestore::NodePtr& own = nodes_.NodeSelf();
  if (!own || !own->GetIsSuper()) {
    auto it = std::find_if(candidates.begin(), candidates.end(), [&](const AddressNet& id) { return id != self; });
    if (it == candidates.end()) return utils::Fail(kErrNoSuperInConns);
    out.push_back(*it);
    return out;
  }
  SortedIds sorted = GetSortSession(m, std::move(candidates), engine_);
  const size_t n = sorted.ids.size();
  const size_t g = sorted.greater;
  if (g > 0 && g < n) {
    // Nearest above, nearest below, second above, second below, ...
    for (size_t i = 1; i <= n; ++i) {
      if (g >= i) out.push_back(sorted.ids[g - i]);
      if (g + i - 1 < n) out.push_back(sorted.ids[g + i - 1]);
    }
    if (out.size() > wanted) out.resize(wanted);
  } else if (g == n) {
    for (size_t i = 0; i < wanted && i < n; ++i) out.push_back(sorted.ids[n - 1 - i]);
  } else {
    for (size_t i = 0; i < wanted && i < n; ++i) out.push_back(sorted.ids[i]);
  }
  return out;
}

Routed Routing::NodeSearchOnebyone(Message& m, uint64_t version, const std::optional<AddressNet>& prevHop,
                                   std::chrono::nanoseconds timeout) {
  const AddressNet& self = nodes_.SelfId();
  if (IsSelf(m.Head.GetRecvId())) return Routed{false, {}};
  BlockAddr blockAddr;
  auto list = OnebyoneList(m, blockAddr);
  if (!list) return Routed{true, utils::Fail(list.error())};
  const bool selfListed = std::find(list->begin(), list->end(), self) != list->end();
  const nodestore::NodePtr& own = nodes_.NodeSelf();
  const bool super = own && own->GetIsSuper();
  if (prevHop) {
    // Spreading stops where a super node handed it over.
    if (nodestore::NodePtr from = nodes_.FindNode(*prevHop); from && from->GetIsSuper()) return Routed{false, {}};
  } else if (!super && !list->empty()) {
    return Routed{true, sendRaw(m, version, list->front(), timeout)};
  }
  // One frame for every listed node, built here and shared by the tasks;
  // a relay passes the body on as it arrived.
  engine::SharedBytes head(HeadProto(m.Head));
  engine::SharedBytes body(prevHop ? m.DataPlus.value_or(std::string()) : (m.Body ? BodyProto(*m.Body) : std::string()));
  for (const AddressNet& id : *list) {
    if (id == self) continue;
    utils::RunGuarded([sessions = Connections(m, id), head, body, version, timeout] {
      (void)SendFrame(sessions, version, head, body, timeout);
    });
  }
  return Routed{!selfListed, {}};
}

// ---- virtual-node types ----

bool Routing::IsOwnVid(const std::optional<std::string>& vid) const {
  return vm_ != nullptr && HasId(vid) && vm_->FindInVnodeSelf(*vid);
}

Decision Routing::VnodeRoute(Message& m, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr, bool exact) {
  if (vm_ == nullptr) return LeaveWith(kErrNoNeighbor);
  if (IsOwnVid(m.Head.RecvVnode)) return Stay();
  // A receiver node named, and not this one: the message goes to it.
  if (HasId(m.Head.RecvId) && !IsSelf(*m.Head.RecvId)) return P2P(m, prevHop, blockAddr);
  const bool includeOwn = HasId(m.Head.RecvId);
  return exact ? ChangeRecvidVnodeP2P(m, prevHop, blockAddr, includeOwn)
               : ChangeRecvidSearchVnode(m, prevHop, blockAddr, includeOwn);
}

Decision Routing::ToHostOf(Message& m, const std::string& vid, const std::optional<AddressNet>& prevHop,
                           BlockAddr& blockAddr) {
  std::optional<virtual_node::Vnodeinfo> r = vm_->FindVnodeinfo(vid);
  if (!r) return LeaveWith(kErrNoNeighbor);
  m.Head.RecvId = r->Nid;
  m.Head.RecvSuperId = r->Nid;
  return P2P(m, prevHop, blockAddr);
}

Decision Routing::ChangeRecvidSearchVnode(Message& m, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr,
                                          bool includeOwn) {
  const std::string target = m.Head.GetRecvVnode();
  std::optional<std::string> t =
      Found(vm_->FindNearVnodeSearchVnode(target, std::nullopt, includeOwn, true, &blockAddr));
  if (!t) return LeaveWith(kErrNoNeighbor);
  if (vm_->FindInVnodeSelf(*t)) {
    if (!IsSelf(*t)) return Stay();
    // The discovery virtual node takes no search: it ends at the nearest
    // own one of a higher index when there is one.
    std::string end = vm_->FindNearVnodeSearchVnode(target, std::nullopt, includeOwn, false, &blockAddr);
    if (end.empty()) end = vm_->FindNearVnodeSearchVnode(target, std::nullopt, includeOwn, true, &blockAddr);
    m.Head.SearchVnodeEndId = Found(std::move(end));
    return SearchVnodeEnd(m, prevHop, blockAddr, false);
  }
  return ToHostOf(m, *t, prevHop, blockAddr);
}

Decision Routing::SearchVnodeEnd(Message& m, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr,
                                 bool asRouterType) {
  if (vm_ == nullptr) return LeaveWith(kErrNoNeighbor);
  if (!asRouterType) {
    if (!HasId(m.Head.SearchVnodeEndId)) return LeaveWith(kErrSearchVnodeEndNil);
    if (IsOwnVid(m.Head.SearchVnodeEndId)) return Stay();
    return ToHostOf(m, *m.Head.SearchVnodeEndId, std::nullopt, blockAddr);
  }
  // Back at the node that chose its own discovery node as the end: a loop.
  if (prevHop && IsSelf(m.Head.GetSearchVnodeEndId())) return LeaveWith(kErrRepeatMessage);
  if (IsOwnVid(m.Head.SearchVnodeEndId)) return Stay();
  return P2P(m, std::nullopt, blockAddr);
}

Decision Routing::ChangeRecvidVnodeP2P(Message& m, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr,
                                       bool includeOwn) {
  const std::string target = m.Head.GetRecvVnode();
  std::optional<std::string> t = Found(vm_->FindNearVnodeP2P(target, std::nullopt, includeOwn, &blockAddr));
  if (!t) return LeaveWith(kErrNoNeighbor);
  if (vm_->FindInVnodeSelf(*t)) {
    // The exact virtual node is not known here.
    if (*t == target) return Stay();
    return LeaveWith(kErrNoNeighbor);
  }
  return ToHostOf(m, *t, prevHop, blockAddr);
}

Decision Routing::SearchVnodeOnebyone(Message& m, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr) {
  if (vm_ == nullptr) return LeaveWith(kErrNoNeighbor);
  Decision d = OnebyoneStep(m, prevHop, blockAddr);
  // A next virtual node hosted here takes its step here, before anything is
  // sent. Own virtual nodes are few; a ring that keeps coming back here is
  // cut off after one round of them.
  const size_t limit = vm_->GetVnodeSelf().size() + 1;
  for (size_t i = 0; d && d->targetId && !d->force && vm_->FindInVnodeSelf(*d->targetId); ++i) {
    if (i >= limit) return Leave(std::nullopt, true);
    d = OnebyoneStep(m, prevHop, blockAddr);
  }
  return d;
}

Decision Routing::OnebyoneStep(Message& m, const std::optional<AddressNet>& prevHop, BlockAddr& blockAddr) {
  if (IsOwnVid(m.Head.RecvVnode)) return Stay(true);
  const std::string target = m.Head.GetRecvVnode();
  // One step from own virtual node c over candidates.
  auto step = [&](const virtual_node::VnodePtr& c, const std::vector<virtual_node::VnodeinfoS>& candidates) {
    auto [owner, vid, notSelf] = c->SearchAVnodeByOnebyone(candidates, target);
    const std::string& own = c->GetSelfVnodeinfo().Vid;
    m.SelfVnodeId = own;
    if (notSelf) {
      m.Head.RecvId = vid;
      return Leave(owner, false);
    }
    m.Head.RecvVnode = own;
    m.Head.RecvId = own;
    return Stay(true);
  };

  if (HasId(m.Head.RecvId)) {
    // FindVnodeInAllSelf takes the manager's lock itself: before RLock.
    if (virtual_node::VnodePtr c = vm_->FindVnodeInAllSelf(*m.Head.RecvId)) return step(c, c->GetOnebyoneVnodeInfo());
    vm_->RLock();
    virtual_node::VnodePtr s;
    for (const auto& [_, v] : vm_->VnodeMapLocked()) {
      if (!m.SelfVnodeId.empty() && v->GetSelfVnodeinfo().Vid == m.SelfVnodeId) s = v;
    }
    Decision d;
    if (!s) {
      d = Leave(std::nullopt, false);
    } else {
      std::vector<virtual_node::VnodeinfoS> candidates =
          Compare(s->GetSelfVnodeinfo().Vid, target) > 0 ? s->GetDownVnodeInfo() : s->GetUpVnodeInfo();
      std::erase_if(candidates, [&](const virtual_node::VnodeinfoS& v) { return BlockCount(blockAddr, v.Vid) >= kBlockedFrom; });
      d = candidates.empty() ? Leave(std::nullopt, true) : step(s, candidates);
    }
    vm_->RUnlock();
    return d;
  }

  vm_->RLock();
  Decision d;
  const auto& table = vm_->VnodeMapLocked();
  virtual_node::VnodePtr c = table.empty() ? nullptr : table.rbegin()->second;
  std::vector<virtual_node::VnodeinfoS> candidates;
  if (c) {
    if (c->GetSelfVnodeinfo().Index > 0) {
      candidates = c->GetOnebyoneVnodeInfo();
    } else {
      candidates = c->GetDownVnodeInfo();
      for (auto& v : c->GetUpVnodeInfo()) candidates.push_back(std::move(v));
    }
  }
  if (c && !candidates.empty()) {
    d = step(c, candidates);
  } else if ((prevHop && *prevHop != m.Head.GetSender()) || !IsSelf(m.Head.GetSender())) {
    d = Leave(std::nullopt, true);
  } else {
    d = Leave(nodes_.FindNearInSuper(nodes_.SelfId(), prevHop, false, &blockAddr), false);
  }
  vm_->RUnlock();
  return d;
}

}  // namespace rive2duraz::message_center
