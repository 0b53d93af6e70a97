// The nearest-id look-ups of routing: which known virtual id is nearest, by
// XOR distance, to a target id.
#include <utility>

#include "rive2duraz/nodestore/address/number.h"
#include "rive2duraz/nodestore/distance.h"
#include "rive2duraz/virtual_node/vnode_manager.h"

namespace rive2duraz::virtual_node {

namespace address = nodestore::address;

namespace {

// The ids by ascending distance to target, each 32 bytes.
template <typename Ids>
std::vector<AddressNetExtend> Ordered(const Ids& ids, const address::Number& target) {
  nodestore::Kademlia k;
  std::vector<address::Number> nums;
  nums.reserve(ids.size());
  for (const auto& id : ids) nums.push_back(id);
  k.Add(nums);
  std::vector<AddressNetExtend> out;
  for (const address::Number& n : k.Get(target)) out.push_back(address::ToAddress(n));
  return out;
}

std::vector<AddressNetExtend> Keys(const std::unordered_map<std::string, Vnodeinfo>& c) {
  std::vector<AddressNetExtend> out;
  out.reserve(c.size());
  for (const auto& [k, _] : c) out.push_back(k);
  return out;
}

AddressNetExtend First(std::vector<AddressNetExtend> ordered) {
  return ordered.empty() ? AddressNetExtend() : std::move(ordered.front());
}

void DropBlocked(std::unordered_map<std::string, Vnodeinfo>& c, const BlockAddr* blockAddr) {
  if (!blockAddr) return;
  for (const auto& [id, count] : *blockAddr) {
    if (count >= kBlockedFrom) c.erase(id);
  }
}

}  // namespace

VnodeManager::Candidates VnodeManager::SearchCandidates(const std::optional<AddressNetExtend>& outId,
                                                        bool includeSelf, bool includeIndex0,
                                                        const BlockAddr* blockAddr) const {
  Candidates c = GetVnodeAll();
  DropBlocked(c, blockAddr);
  const std::vector<Vnodeinfo> own = GetVnodeSelf();
  if (includeSelf) {
    if (!includeIndex0) std::erase_if(c, [](const auto& e) { return e.second.Index == 0; });
    // Own records come back even when the block table names them.
    for (const Vnodeinfo& v : own) {
      if (v.Index != 0 || includeIndex0) c[v.Vid] = v;
    }
  } else {
    for (const Vnodeinfo& v : own) c.erase(v.Vid);
  }
  if (outId) c.erase(*outId);
  return c;
}

AddressNetExtend VnodeManager::FindNearVnodeSearchVnode(const AddressNetExtend& nodeId,
                                                        const std::optional<AddressNetExtend>& outId,
                                                        bool includeSelf, bool includeIndex0,
                                                        const BlockAddr* blockAddr) const {
  return First(Ordered(Keys(SearchCandidates(outId, includeSelf, includeIndex0, blockAddr)), nodeId));
}

AddressNetExtend VnodeManager::FindNearVnodeP2P(const AddressNetExtend& nodeId,
                                                const std::optional<AddressNetExtend>& outId, bool includeSelf,
                                                const BlockAddr* blockAddr) const {
  Candidates c = GetVnodeAll();
  DropBlocked(c, blockAddr);
  for (const Vnodeinfo& v : GetVnodeSelf()) {
    if (!includeSelf) {
      c.erase(v.Vid);
    } else if (v.Index != 0) {
      c[v.Vid] = v;
    }
  }
  if (outId) c.erase(*outId);
  return First(Ordered(Keys(c), nodeId));
}

std::optional<AddressNetExtend> VnodeManager::FindNearVnodeInSelf(const AddressNetExtend& nodeId) const {
  std::vector<AddressNetExtend> ids;
  for (const Vnodeinfo& v : GetVnodeSelf()) ids.push_back(v.Vid);
  auto ordered = Ordered(ids, nodeId);
  if (ordered.empty()) return std::nullopt;
  return std::move(ordered.front());
}

AddressNetExtend VnodeManager::FindNearVnodeInSelfAppIndex0(const AddressNetExtend& nodeId,
                                                            bool includeIndex0) const {
  std::vector<AddressNetExtend> ids;
  for (const Vnodeinfo& v : GetVnodeSelf()) {
    if (v.Index != 0 || includeIndex0) ids.push_back(v.Vid);
  }
  return First(Ordered(ids, nodeId));
}

std::vector<AddressNetExtend> VnodeManager::FindNearVnodesSearchVnode(const std::optional<AddressNetExtend>& nodeId,
                                                                      const std::optional<AddressNetExtend>& outId,
                                                                      bool includeSelf, bool includeIndex0) const {
  return Ordered(Keys(SearchCandidates(outId, includeSelf, includeIndex0, nullptr)),
                 nodeId ? *nodeId : AddressNetExtend());
}

}  // namespace rive2duraz::virtual_node
