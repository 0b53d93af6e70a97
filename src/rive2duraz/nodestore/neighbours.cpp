// The distance rules of the node manager: need tests, promotion of clients
// and the nearest-node searches.
#include <algorithm>

#include "rive2duraz/nodestore/node_manager.h"

namespace rive2duraz::nodestore {

using address::Compare;
using address::ToAddress;
using address::ToNumber;

namespace {
int BlockCount(const BlockAddr* blockAddr, const AddressNet& id) {
  if (!blockAddr) return 0;
  auto it = blockAddr->find(id);
  return it == blockAddr->end() ? 0 : it->second;
}
}  // namespace

std::pair<bool, std::vector<AddressNet>> NodeManager::CheckNeedNode(const AddressNet& id) {
  const AddressNet& self = SelfId();
  if (id == self) return {false, {}};
  if (FindWhiteList(id)) return {true, {}};
  Ids ids(self, address::kNodeIdLevel);
  std::unique_lock lock(nodesLock_);
  for (const AddressNet& a : AddrsOfClassLocked({Node_type_logic})) ids.AddId(a);
  return ids.AddId(id);
}

std::pair<AddressSet, AddressSet> NodeManager::CheckNeedNodes(const std::vector<NodePtr>& nodes) {
  AddressSet add, remove;
  if (nodes.empty()) return {add, remove};
  const AddressNet& self = SelfId();
  Ids ids(self, address::kNodeIdLevel);
  std::vector<AddressNet> logic;
  {
    std::unique_lock lock(nodesLock_);
    logic = AddrsOfClassLocked({Node_type_logic});
  }
  for (const AddressNet& a : logic) ids.AddId(a);
  for (const NodePtr& n : nodes) {
    if (n && n->Idinfo.Id != self) ids.AddId(n->Idinfo.Id);
  }
  const std::vector<AddressNet> held = ids.GetIds();
  const AddressSet needed(held.begin(), held.end());
  for (const NodePtr& n : nodes) {
    if (!n || add.contains(n->Idinfo.Id)) continue;
    if (needed.contains(n->Idinfo.Id) || FindWhiteList(n->Idinfo.Id)) add.insert(n->Idinfo.Id);
  }
  for (const AddressNet& a : logic) {
    if (!needed.contains(a) && !FindWhiteList(a)) remove.insert(a);
  }
  return {add, remove};
}

void NodeManager::CheckClientNodeIsLogicNode() {
  const AddressNet& self = SelfId();
  std::unique_lock lock(nodesLock_);
  for (const auto& [id, n] : nodes_) {
    if (n->GetType() != Node_type_client || id == self) continue;
    if (FindWhiteList(id)) {
      n->SetType(Node_type_white_list);
      continue;
    }
    // The logic set as it stands now, so clients promoted earlier in this
    // pass count.
    const std::vector<AddressNet> logic = AddrsOfClassLocked({Node_type_logic});
    if (logic.empty()) {
      n->SetType(Node_type_logic);
      continue;
    }
    Ids ids(self, address::kNodeIdLevel);
    for (const AddressNet& a : logic) ids.AddId(a);
    if (ids.AddId(id).first) n->SetType(Node_type_logic);
  }
}

std::optional<AddressNet> NodeManager::Nearest(const AddressNet& target, std::initializer_list<NodeClass> classes,
                                               const std::optional<AddressNet>& outId, bool includeSelf,
                                               const BlockAddr* blockAddr) const {
  std::vector<Number> candidates;
  if (includeSelf) candidates.push_back(SelfId());
  bool took = false;
  {
    std::shared_lock lock(nodesLock_);
    for (const auto& [id, n] : nodes_) {
      if (std::find(classes.begin(), classes.end(), n->GetType()) == classes.end()) continue;
      if (outId && id == *outId) continue;
      if (BlockCount(blockAddr, id) > 2) continue;
      candidates.push_back(id);
      took = true;
    }
  }
  if (!took && !includeSelf) return std::nullopt;
  // Sorted after the lock is released.
  Kademlia k;
  k.Add(candidates);
  return ToAddress(k.Get(target).front());
}

std::optional<AddressNet> NodeManager::FindNearInSuper(const AddressNet& nodeId,
                                                       const std::optional<AddressNet>& outId, bool includeSelf,
                                                       const BlockAddr* blockAddr) const {
  return Nearest(nodeId, {Node_type_logic, Node_type_client, Node_type_white_list}, outId, includeSelf, blockAddr);
}

std::optional<AddressNet> NodeManager::FindNearNodeId(const AddressNet& nodeId,
                                                      const std::optional<AddressNet>& outId,
                                                      bool includeSelf) const {
  return Nearest(nodeId, {Node_type_logic, Node_type_proxy, Node_type_white_list}, outId, includeSelf, nullptr);
}

std::optional<AddressNet> NodeManager::FindNearInSuperOnebyone(const AddressNet& nodeId,
                                                               const std::optional<AddressNet>& outId,
                                                               const BlockAddr* blockAddr,
                                                               const engine::Engine& sessionEngine) const {
  const std::string area = GetAreaNameSelf();
  const std::vector<SessionPtr> sessions = Compare(SelfId(), nodeId) < 0 ? sessionEngine.GetAllUpSession(area)
                                                                         : sessionEngine.GetAllDownSession(area);
  std::vector<AddressNet> peers;
  for (const SessionPtr& s : sessions) {
    const AddressNet name = s->GetName();
    if (outId && name == *outId) continue;
    if (BlockCount(blockAddr, name) >= 3) continue;
    peers.push_back(name);
  }
  if (peers.empty()) return std::nullopt;
  if (peers.size() == 1) return peers[0];
  // The peer numerically nearest to the target, on either side of it.
  std::vector<std::pair<Number, size_t>> diffs;
  for (size_t i = 0; i < peers.size(); ++i) diffs.emplace_back(address::AbsDiff(peers[i], nodeId), i);
  std::sort(diffs.begin(), diffs.end(), [](const auto& a, const auto& b) { return address::IdDescLess(a.first, b.first); });
  return peers[diffs.back().second];
}

std::vector<AddressNet> NodeManager::GetIdsForFar(const AddressNet& id) const {
  const AddressNet& self = SelfId();
  std::vector<Number> all = {self, id};
  {
    std::shared_lock lock(nodesLock_);
    for (const AddressNet& a : AddrsOfClassLocked({Node_type_logic, Node_type_white_list})) all.push_back(a);
  }
  Kademlia k;
  k.Add(all);
  const std::vector<Number> sorted = k.Get(id);
  const Number me = ToNumber(self);
  std::vector<AddressNet> out;
  bool after = false;
  for (const Number& n : sorted) {
    if (after) out.push_back(ToAddress(n));
    if (n == me) after = true;
  }
  return out;
}

}  // namespace rive2duraz::nodestore
