// The super-node set of the node manager: the union of every synchronizer's
// reported super nodes, each set with its hash. Everything here is guarded
// by the table lock; the Locked forms run with it held exclusively.
#include <mutex>

#include "rive2duraz/nodestore/murmur3.h"
#include "rive2duraz/nodestore/node_manager.h"

namespace rive2duraz::nodestore {

uint64_t SuperNodeSetHash(const std::set<std::string>& texts) {
  if (texts.empty()) return 0;
  std::string joined;
  for (const std::string& t : texts) joined += t;
  return MurmurHash3_x64_128(joined, 0).first;
}

std::pair<bool, bool> NodeManager::AddSuperNodeLocked(const NodePtr& record, const std::string& synchronizer,
                                                      bool isMy) {
  const std::string text = B58String(record->Idinfo.Id);
  // An existing entry keeps its record.
  const bool all = superNodes_.emplace(text, record).second;
  if (isMy) superNodesMyClient_[text] = record;
  bool mine = false;
  if (superNodesClientKeeperInfo_[synchronizer].insert(text).second) {
    ++superNodesClientKeeperCount_[text];
    mine = true;
  }
  return {all, mine};
}

std::pair<bool, bool> NodeManager::RemoveSuperNodeLocked(const std::string& text, const std::string& synchronizer,
                                                         bool isMy) {
  if (isMy) superNodesMyClient_.erase(text);
  std::set<std::string>& set = superNodesClientKeeperInfo_[synchronizer];
  if (!set.contains(text)) return {false, false};
  bool all = false;
  if (auto it = superNodesClientKeeperCount_.find(text); it != superNodesClientKeeperCount_.end()) {
    if (it->second > 0) --it->second;
    if (it->second == 0) all = superNodes_.erase(text) > 0;  // the count entry stays at 0
  }
  set.erase(text);
  return {all, true};
}

uint64_t NodeManager::SynchronizerHashLocked(const std::string& synchronizer) const {
  auto it = superNodesClientKeeperInfo_.find(synchronizer);
  return it == superNodesClientKeeperInfo_.end() ? 0 : SuperNodeSetHash(it->second);
}

uint64_t NodeManager::AllNodesHashLocked() const {
  std::set<std::string> texts;
  for (const auto& [t, n] : superNodes_) texts.insert(texts.end(), t);
  return SuperNodeSetHash(texts);
}

void NodeManager::StoreSynchronizerHash(const std::string& synchronizer, uint64_t h) {
  std::lock_guard lock(keeperHashMu_);
  superNodesClientKeeperHash_[synchronizer] = h;
}

std::pair<bool, bool> NodeManager::AddSuperNode(const NodePtr& record, const std::string& synchronizer, bool isMy,
                                                bool isLock) {
  if (!isLock) return AddSuperNodeLocked(record, synchronizer, isMy);
  std::unique_lock lock(nodesLock_);
  return AddSuperNodeLocked(record, synchronizer, isMy);
}

std::pair<bool, bool> NodeManager::AddSuperNodeSlice(const std::vector<NodePtr>& records,
                                                     const std::string& synchronizer, bool isMy, bool isLock) {
  // Without isLock the caller already holds the table lock, so the single
  // additions must not take it again (it is not re-entrant).
  std::unique_lock lock(nodesLock_, std::defer_lock);
  if (isLock) lock.lock();
  std::pair<bool, bool> out{false, false};
  for (const NodePtr& r : records) {
    auto [all, mine] = AddSuperNodeLocked(r, synchronizer, isMy);
    out.first |= all;
    out.second |= mine;
  }
  return out;
}

std::pair<bool, bool> NodeManager::RemoveSuperNode(const std::string& text, const std::string& synchronizer,
                                                   bool isMy, bool isLock) {
  if (!isLock) return RemoveSuperNodeLocked(text, synchronizer, isMy);
  std::unique_lock lock(nodesLock_);
  return RemoveSuperNodeLocked(text, synchronizer, isMy);
}

void NodeManager::SyncNodesInfo(const std::vector<NodePtr>& records, const std::string& synchronizer) {
  std::unique_lock lock(nodesLock_);
  bool all = false, mine = false;
  std::set<std::string> listed;
  for (const NodePtr& r : records) {
    listed.insert(B58String(r->Idinfo.Id));
    auto [a, m] = AddSuperNodeLocked(r, synchronizer, false);
    all |= a;
    mine |= m;
  }
  const std::set<std::string> current = superNodesClientKeeperInfo_[synchronizer];
  for (const std::string& t : current) {
    if (listed.contains(t)) continue;
    auto [a, m] = RemoveSuperNodeLocked(t, synchronizer, false);
    all |= a;
    mine |= m;
  }
  if (mine) BuildSynchronizerSuperNodesHashLocked(synchronizer);
  if (all) BuildAllNodesHashLocked();
}

void NodeManager::RemoveSuperNodesByID(const std::string& synchronizer, bool isLock) {
  std::unique_lock lock(nodesLock_, std::defer_lock);
  if (isLock) lock.lock();
  const bool isMy = synchronizer == B58String(SelfId());
  std::set<std::string> texts;
  if (auto it = superNodesClientKeeperInfo_.find(synchronizer); it != superNodesClientKeeperInfo_.end()) {
    texts = it->second;
  }
  bool all = false, mine = false;
  for (const std::string& t : texts) {
    auto [a, m] = RemoveSuperNodeLocked(t, synchronizer, isMy);
    all |= a;
    mine |= m;
  }
  if (mine) BuildSynchronizerSuperNodesHashLocked(synchronizer);
  if (all) BuildAllNodesHashLocked();
}

void NodeManager::BuildSynchronizerSuperNodesHash(const std::string& synchronizer, bool isLock) {
  std::shared_lock lock(nodesLock_, std::defer_lock);
  if (isLock) lock.lock();
  StoreSynchronizerHash(synchronizer, SynchronizerHashLocked(synchronizer));
}

void NodeManager::BuildAllNodesHash(bool isLock) {
  std::shared_lock lock(nodesLock_, std::defer_lock);
  if (isLock) lock.lock();
  superNodesSyncHash_.store(AllNodesHashLocked());
}

std::vector<NodePtr> NodeManager::GetSuperNode() const {
  std::shared_lock lock(nodesLock_);
  std::vector<NodePtr> out;
  for (const auto& [t, n] : superNodes_) out.push_back(n);
  return out;
}

std::vector<NodePtr> NodeManager::GetMyClientSuperNode() const {
  std::shared_lock lock(nodesLock_);
  std::vector<NodePtr> out;
  for (const auto& [t, n] : superNodesMyClient_) out.push_back(n);
  return out;
}

uint64_t NodeManager::GetSynchronizerHash(const std::string& synchronizer) const {
  std::lock_guard lock(keeperHashMu_);
  auto it = superNodesClientKeeperHash_.find(synchronizer);
  return it == superNodesClientKeeperHash_.end() ? 0 : it->second;
}

int64_t NodeManager::GetKeeperCount(const std::string& text) const {
  std::shared_lock lock(nodesLock_);
  auto it = superNodesClientKeeperCount_.find(text);
  return it == superNodesClientKeeperCount_.end() ? 0 : it->second;
}

std::vector<std::string> NodeManager::GetSynchronizerSet(const std::string& synchronizer) const {
  std::shared_lock lock(nodesLock_);
  auto it = superNodesClientKeeperInfo_.find(synchronizer);
  if (it == superNodesClientKeeperInfo_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace rive2duraz::nodestore
