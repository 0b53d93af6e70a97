#include "rive2duraz/virtual_node/vnode_manager.h"

#include <algorithm>
#include <utility>

namespace rive2duraz::virtual_node {

std::unique_ptr<VnodeManager> VnodeManager::NewVnodeManager(const nodestore::NodeManager& nodeManager,
                                                            std::stop_token c, std::shared_ptr<AutonomyFinish> af,
                                                            Timing timing) {
  return std::make_unique<VnodeManager>(nodeManager.SelfId(), std::move(c), std::move(af), timing);
}

VnodeManager::VnodeManager(AddressNet self, std::stop_token c, std::shared_ptr<AutonomyFinish> af, Timing timing)
    : self_(std::move(self)),
      timing_(timing),
      parentStop_(std::move(c), std::function<void()>([this] { contextRoot_.request_stop(); })),
      autonomyFinish_(std::move(af)) {
  DiscoverVnodes_ = NewOwnLocked(0);
}

VnodeManager::~VnodeManager() {
  contextRoot_.request_stop();
  findNearVnodeChan_->Close();
  closeVnodeChan_->Close();
}

VnodePtr VnodeManager::NewOwnLocked(uint64_t index) {
  VnodePtr v = Vnode::NewVnode(index, self_, findNearVnodeChan_, contextRoot_.get_token(), autonomyFinish_,
                               closeVnodeChan_, timing_);
  if (v) VnodeMap_[index] = v;
  return v;
}

std::optional<uint64_t> VnodeManager::LowestFreeIndexLocked() const {
  uint64_t want = 1;
  for (auto it = VnodeMap_.upper_bound(0); it != VnodeMap_.end() && it->first == want; ++it) ++want;
  if (want > max_vnode_index) return std::nullopt;
  return want;
}

VnodePtr VnodeManager::CloseLocked(std::map<uint64_t, VnodePtr>::iterator it) {
  VnodePtr v = std::move(it->second);
  v->Cancel();
  VnodeMap_.erase(it);
  return v;
}

void VnodeManager::PutClosed(const std::vector<VnodePtr>& closed) {
  for (const VnodePtr& v : closed) {
    if (closeVnodeChan_->Push(v->GetSelfVnodeinfo(), contextRoot_.get_token()) != utils::WaitResult::kReady) return;
  }
}

std::optional<Vnodeinfo> VnodeManager::AddVnode() {
  utils::WriterFirstWriterLock lock(lock_);
  auto index = LowestFreeIndexLocked();
  if (!index) return std::nullopt;
  VnodePtr v = NewOwnLocked(*index);
  if (!v) return std::nullopt;
  return v->GetSelfVnodeinfo();
}

std::optional<Vnodeinfo> VnodeManager::AddVnodeByIndex(uint64_t index) {
  if (index > max_vnode_index) return std::nullopt;
  utils::WriterFirstWriterLock lock(lock_);
  if (auto it = VnodeMap_.find(index); it != VnodeMap_.end()) return it->second->GetSelfVnodeinfo();
  VnodePtr v = NewOwnLocked(index);
  if (!v) return std::nullopt;
  if (VnodeMap_.size() > 1) {
    std::vector<Vnodeinfo> others;
    for (const auto& [i, o] : VnodeMap_) {
      if (o->GetSelfVnodeinfo().Vid != v->GetSelfVnodeinfo().Vid) others.push_back(o->GetSelfVnodeinfo());
    }
    v->AddLogicVnodeinfosCheckChange(others);
  }
  return v->GetSelfVnodeinfo();
}

void VnodeManager::DelVnodeByIndex(uint64_t index) {
  if (index == 0) return;
  std::vector<VnodePtr> closed;
  {
    utils::WriterFirstWriterLock lock(lock_);
    if (auto it = VnodeMap_.find(index); it != VnodeMap_.end()) closed.push_back(CloseLocked(it));
  }
  PutClosed(closed);
}

void VnodeManager::DelSelfVnodeByAddr(const AddressNetExtend& vid) {
  std::vector<VnodePtr> closed;
  {
    utils::WriterFirstWriterLock lock(lock_);
    for (auto it = VnodeMap_.begin(); it != VnodeMap_.end();) {
      if (it->first != 0 && it->second->GetSelfVnodeinfo().Vid == vid) {
        auto next = std::next(it);
        closed.push_back(CloseLocked(it));
        it = next;
        continue;
      }
      it->second->VnodeDelAddr(vid);
      ++it;
    }
  }
  PutClosed(closed);
}

void VnodeManager::DelUpdownVnodeByAddr(const AddressNetExtend& vid) {
  if (FindInVnodeSelf(vid)) return;
  {
    utils::MutexLock lock(clientMu_);
    clientVnode_.erase(vid);
  }
  utils::WriterFirstReaderLock lock(lock_);
  for (const auto& [_, v] : VnodeMap_) v->VnodeDelAddr(vid);
}

void VnodeManager::SetupVnodeNumber(uint64_t n) {
  std::vector<VnodePtr> closed;
  {
    utils::WriterFirstWriterLock lock(lock_);
    while (VnodeMap_.size() < n) {
      auto index = LowestFreeIndexLocked();
      if (!index || !NewOwnLocked(*index)) break;
    }
    // The highest indices go first, so that the low ones stay stable.
    while (VnodeMap_.size() > n && VnodeMap_.size() > 1) closed.push_back(CloseLocked(std::prev(VnodeMap_.end())));
  }
  PutClosed(closed);
}

std::vector<Vnodeinfo> VnodeManager::GetVnodeNumber() const {
  utils::WriterFirstReaderLock lock(lock_);
  std::vector<Vnodeinfo> out;
  for (auto it = VnodeMap_.upper_bound(0); it != VnodeMap_.end(); ++it) out.push_back(it->second->GetSelfVnodeinfo());
  return out;
}

bool VnodeManager::AddLogicVnodeinfo(const std::vector<Vnodeinfo>& list) {
  utils::WriterFirstReaderLock lock(lock_);
  bool changed = false;
  // Entry 0 is the discovery virtual node: every own virtual node is offered
  // the list once.
  for (const auto& [_, v] : VnodeMap_) changed = v->AddLogicVnodeinfosCheckChange(list) || changed;
  return changed;
}

void VnodeManager::AddLogicVnodeinfos(const AddressNetExtend& nodeVid, const std::vector<Vnodeinfo>& list) {
  utils::WriterFirstReaderLock lock(lock_);
  for (const auto& [_, v] : VnodeMap_) {
    const bool changed = v->AddLogicVnodeinfosCheckChange(list);
    if (!changed && v->GetSelfVnodeinfo().Vid == nodeVid) v->SetAutonomyFinish();
  }
}

void VnodeManager::AddClientVnodeinfo(const Vnodeinfo& record) {
  const auto now = timing_.clock->Now();
  utils::MutexLock lock(clientMu_);
  auto it = clientVnode_.find(record.Vid);
  if (it == clientVnode_.end()) {
    clientVnode_.emplace(record.Vid, VnodeinfoTimeout(record, now));
  } else {
    it->second.FlashTime(now);
  }
}

std::vector<Vnodeinfo> VnodeManager::GetClientVnodeinfo() const {
  const auto now = timing_.clock->Now();
  utils::MutexLock lock(clientMu_);
  std::vector<Vnodeinfo> out;
  for (const auto& [_, v] : clientVnode_) {
    if (!v.CheckTimeout(VNODE_heartbeat_timeout, now)) out.push_back(v.info);
  }
  return out;
}

void VnodeManager::DelClientVnodeinfo(const AddressNet& nid) {
  utils::MutexLock lock(clientMu_);
  std::erase_if(clientVnode_, [&](const auto& e) { return e.second.info.Nid == nid; });
}

std::unordered_map<std::string, Vnodeinfo> VnodeManager::GetVnodeAll() const {
  std::unordered_map<std::string, Vnodeinfo> out;
  auto take = [&out](const Vnode& v) {
    out[v.GetSelfVnodeinfo().Vid] = v.GetSelfVnodeinfo();
    for (Vnodeinfo& n : v.GetVnodeinfoAllNotSelf()) {
      std::string key = n.Vid;
      out[std::move(key)] = std::move(n);
    }
  };
  take(*DiscoverVnodes_);
  utils::WriterFirstReaderLock lock(lock_);
  for (auto it = VnodeMap_.upper_bound(0); it != VnodeMap_.end(); ++it) take(*it->second);
  return out;
}

std::vector<Vnodeinfo> VnodeManager::GetVnodeSelf() const {
  std::vector<Vnodeinfo> out{DiscoverVnodes_->GetSelfVnodeinfo()};
  utils::WriterFirstReaderLock lock(lock_);
  for (auto it = VnodeMap_.upper_bound(0); it != VnodeMap_.end(); ++it) out.push_back(it->second->GetSelfVnodeinfo());
  return out;
}

VnodePtr VnodeManager::FindVnodeInSelf(const AddressNetExtend& vid) const {
  if (DiscoverVnodes_->GetSelfVnodeinfo().Vid == vid) return DiscoverVnodes_;
  utils::WriterFirstReaderLock lock(lock_);
  for (const auto& [_, v] : VnodeMap_) {
    if (v->GetSelfVnodeinfo().Vid == vid) return v;
  }
  return nullptr;
}

VnodePtr VnodeManager::FindVnodeInAllSelf(const AddressNetExtend& id) {
  utils::WriterFirstWriterLock lock(lock_);
  for (const auto& [_, v] : VnodeMap_) {
    if (v->GetSelfVnodeinfo().Vid == id) return v;
  }
  return nullptr;
}

std::optional<Vnodeinfo> VnodeManager::FindVnodeinfo(const AddressNetExtend& vid) const {
  utils::WriterFirstReaderLock lock(lock_);
  if (DiscoverVnodes_->GetSelfVnodeinfo().Vid == vid) return DiscoverVnodes_->GetSelfVnodeinfo();
  if (auto r = DiscoverVnodes_->FindVnodeinfo(vid)) return r;
  for (auto it = VnodeMap_.upper_bound(0); it != VnodeMap_.end(); ++it) {
    if (auto r = it->second->FindVnodeinfo(vid)) return r;
  }
  return std::nullopt;
}

std::optional<Vnodeinfo> VnodeManager::FindInVnodeinfoSelf(const AddressNetExtend& id) const {
  for (Vnodeinfo& v : GetVnodeSelf()) {
    if (v.Vid == id) return std::move(v);
  }
  return std::nullopt;
}

std::vector<Vnodeinfo> VnodeManager::FindLogicInVnodeSelf(const AddressNetExtend& id) const {
  if (!FindInVnodeSelf(id)) return {};
  return DiscoverVnodes_->GetVnodeinfoAllNotSelf();
}

bool VnodeManager::CheckNodeinfoExistInSelf(const AddressNet& nid) const {
  if (nid == self_) return true;
  utils::WriterFirstReaderLock lock(lock_);
  return std::any_of(VnodeMap_.begin(), VnodeMap_.end(),
                     [&](const auto& e) { return e.second->CheckVnodeinfoExistByNid(nid); });
}

bool VnodeManager::IsSelfVnodeNeed(const AddressNet& nid) const {
  if (CheckNodeinfoExistInSelf(nid)) return true;
  utils::WriterFirstReaderLock lock(lock_);
  for (const auto& [_, v] : VnodeMap_) {
    for (const VnodeinfoS& r : v->GetOnebyoneVnodeInfo()) {
      if (r.Nid == nid || r.Vid == nid) return true;
    }
  }
  return false;
}

void VnodeManager::WaitAutonomyFinish() const {
  if (Closed()) return;
  DiscoverVnodes_->WaitAutonomyFinish();
  std::vector<VnodePtr> all;
  {
    utils::WriterFirstReaderLock lock(lock_);
    for (const auto& [_, v] : VnodeMap_) all.push_back(v);
  }
  for (const VnodePtr& v : all) v->WaitAutonomyFinish();
}

}  // namespace rive2duraz::virtual_node
