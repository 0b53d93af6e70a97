#include "rive2duraz/virtual_node/vnode.h"

#include <algorithm>

#include "rive2duraz/nodestore/address/number.h"
#include "rive2duraz/nodestore/distance.h"
#include "utils/task_pool.h"

namespace rive2duraz::virtual_node {

namespace address = nodestore::address;

std::shared_ptr<Vnode> Vnode::NewVnode(uint64_t index, const AddressNet& addrNet,
                                       std::shared_ptr<FindNearQueue> findNearVnodeChan, std::stop_token c,
                                       std::shared_ptr<AutonomyFinish> af,
                                       std::shared_ptr<CloseQueue> closeVnodeChan, Timing timing) {
  auto self = BuildNodeinfo(index, addrNet);
  if (!self) return nullptr;
  auto v = std::make_shared<Vnode>(*std::move(self), std::move(findNearVnodeChan), std::move(c), std::move(af),
                                   std::move(closeVnodeChan), timing);
  v->Run();
  return v;
}

Vnode::Vnode(Vnodeinfo self, std::shared_ptr<FindNearQueue> findNearVnodeChan, std::stop_token c,
             std::shared_ptr<AutonomyFinish> af, std::shared_ptr<CloseQueue> closeVnodeChan, Timing timing)
    : vnode_(std::move(self)),
      findVnodeChan_(std::move(findNearVnodeChan)),
      autonomyFinish_(std::move(af)),
      closeVnodeChan_(std::move(closeVnodeChan)),
      timing_(timing),
      parentStop_(std::move(c), std::function<void()>([this] { contextRoot_.request_stop(); })) {}

Vnode::~Vnode() {
  contextRoot_.request_stop();
  if (started_.load()) taskDone_->Wait();
}

void Vnode::Run() {
  if (started_.exchange(true)) return;
  utils::RunGuarded([this, done = taskDone_] {
    struct Done {
      utils::Latch& l;
      ~Done() { l.Set(); }
    } mark{*done};
    SearchVnode(contextRoot_.get_token());
  });
}

void Vnode::Destroy() {
  Cancel();
  closeVnodeChan_->Push(vnode_);
}

void Vnode::SearchVnode(std::stop_token stop) {
  if (!autonomyFinish_ || !autonomyFinish_->WaitAutonomyFinish(stop)) return;
  while (!stop.stop_requested()) {
    // The trigger or the timer, whichever comes first; a trigger is taken.
    findVnodeTag_.WaitFor(timing_.Wait(kSearchInterval), stop);
    if (stop.stop_requested()) return;
    FindVnodeBatch batch;
    batch.push_back(FindVnodeVO{vnode_, {}});
    for (Vnodeinfo& v : GetVnodeinfoAllNotSelf()) batch.push_back(FindVnodeVO{vnode_, std::move(v)});
    if (findVnodeChan_->Push(std::move(batch), stop) != utils::WaitResult::kReady) return;
  }
}

void Vnode::WaitAutonomyFinish() {
  utils::WaitResult r{};
  autonomyFinishChan_.WaitFor(timing_.Wait(kAutonomyFinishWait), contextRoot_.get_token(), &r);
  if (r == utils::WaitResult::kTimeout) autonomyFinishChan_.Set();
}

bool Vnode::OfferLocked(const Vnodeinfo& r) {
  if (r.Index == 0 || r.Vid == vnode_.Vid) return false;
  if (!slots_) {
    slots_.emplace(vnode_.Vid, NodeIdLevel);
    for (const auto& [vid, _] : LogicalNode_) slots_->AddId(vid);
  }
  // An id that takes no slot leaves the slots as they were.
  auto [took, dropped] = slots_->AddId(r.Vid);
  if (!took) return false;
  LogicalNode_[r.Vid] = r;
  LogicalNodeIndexNID_[r.Nid][r.Vid] = r;
  for (const AddressNet& d : dropped) EraseLogicLocked(d);
  return true;
}

bool Vnode::EraseLogicLocked(const std::string& vid) {
  auto it = LogicalNode_.find(vid);
  if (it == LogicalNode_.end()) return false;
  // The stored record names the owner, so the index stays exact even when a
  // caller's record disagrees with it.
  if (auto owner = LogicalNodeIndexNID_.find(it->second.Nid); owner != LogicalNodeIndexNID_.end()) {
    owner->second.erase(vid);
    if (owner->second.empty()) LogicalNodeIndexNID_.erase(owner);
  }
  LogicalNode_.erase(it);
  return true;
}

bool Vnode::AddLogicVnodeinfos(const std::vector<Vnodeinfo>& list) {
  bool changed = false;
  for (const Vnodeinfo& r : list) {
    std::unique_lock lock(logicMu_);
    changed = OfferLocked(r) || changed;
  }
  return changed;
}

bool Vnode::AddLogicVnodeinfosCheckChange(const std::vector<Vnodeinfo>& list) {
  const bool changed = AddLogicVnodeinfos(list);
  if (changed) Trigger();
  return changed;
}

bool Vnode::LogicNodesLackAny(const std::vector<Vnodeinfo>& list) const {
  std::shared_lock lock(logicMu_);
  return std::any_of(list.begin(), list.end(), [&](const Vnodeinfo& v) { return !LogicalNode_.contains(v.Vid); });
}

std::vector<Vnodeinfo> Vnode::GetVnodeinfoAllNotSelf() const {
  std::shared_lock lock(logicMu_);
  std::vector<Vnodeinfo> out;
  out.reserve(LogicalNode_.size());
  for (const auto& [_, v] : LogicalNode_) out.push_back(v);
  return out;
}

std::optional<Vnodeinfo> Vnode::FindVnodeinfo(const AddressNetExtend& vid) const {
  std::shared_lock lock(logicMu_);
  auto it = LogicalNode_.find(vid);
  if (it == LogicalNode_.end()) return std::nullopt;
  return it->second;
}

bool Vnode::CheckVnodeinfoExistByNid(const AddressNet& nid) const {
  std::shared_lock lock(logicMu_);
  if (LogicalNodeIndexNID_.contains(nid)) return true;
  return std::any_of(LogicalNode_.begin(), LogicalNode_.end(), [&](const auto& e) { return e.second.Nid == nid; });
}

void Vnode::DeleteNid(const AddressNet& nid) {
  bool removed = false;
  {
    std::unique_lock lock(logicMu_);
    if (auto owner = LogicalNodeIndexNID_.find(nid); owner != LogicalNodeIndexNID_.end()) {
      for (const auto& [vid, _] : owner->second) removed = LogicalNode_.erase(vid) > 0 || removed;
      LogicalNodeIndexNID_.erase(owner);
      removed = true;
    }
    removed = std::erase_if(LogicalNode_, [&](const auto& e) { return e.second.Nid == nid; }) > 0 || removed;
    if (removed) slots_.reset();
  }
  if (removed) Trigger();
}

void Vnode::DeleteVid(const Vnodeinfo& record) {
  if (record.Nid.empty() || record.Vid.empty()) return;
  bool trigger = false;
  {
    std::unique_lock lock(logicMu_);
    bool removed = false;
    if (auto owner = LogicalNodeIndexNID_.find(record.Nid); owner != LogicalNodeIndexNID_.end()) {
      trigger = true;
      if (owner->second.erase(record.Vid) > 0) removed = LogicalNode_.erase(record.Vid) > 0;
      if (owner->second.empty()) LogicalNodeIndexNID_.erase(owner);
    }
    removed = EraseLogicLocked(record.Vid) || removed;
    if (removed) slots_.reset();
    trigger = removed || trigger;
  }
  if (trigger) Trigger();
}

void Vnode::VnodeDelAddr(const AddressNetExtend& vid) {
  std::unique_lock ring(Lock_);
  {
    std::lock_guard lock(ringMu_);
    DownVnodeInfo_.erase(vid);
    UpVnodeInfo_.erase(vid);
  }
  std::unique_lock lock(logicMu_);
  if (EraseLogicLocked(vid)) slots_.reset();
}

namespace {

std::vector<VnodeinfoS> Values(const std::unordered_map<std::string, VnodeinfoS>& m) {
  std::vector<VnodeinfoS> out;
  out.reserve(m.size());
  for (const auto& [_, v] : m) out.push_back(v);
  return out;
}

}  // namespace

std::vector<VnodeinfoS> Vnode::GetUpVnodeInfo() const {
  std::lock_guard lock(ringMu_);
  return Values(UpVnodeInfo_);
}

std::vector<VnodeinfoS> Vnode::GetDownVnodeInfo() const {
  std::lock_guard lock(ringMu_);
  return Values(DownVnodeInfo_);
}

void Vnode::SetUpVnodeInfo(const VnodeinfoS& v) {
  std::lock_guard lock(ringMu_);
  UpVnodeInfo_[v.Vid] = v;
}

void Vnode::SetDownVnodeInfo(const VnodeinfoS& v) {
  std::lock_guard lock(ringMu_);
  DownVnodeInfo_[v.Vid] = v;
}

bool Vnode::DelUpVnodeInfo(const AddressNetExtend& vid) {
  std::lock_guard lock(ringMu_);
  return UpVnodeInfo_.erase(vid) > 0;
}

bool Vnode::DelDownVnodeInfo(const AddressNetExtend& vid) {
  std::lock_guard lock(ringMu_);
  return DownVnodeInfo_.erase(vid) > 0;
}

std::vector<VnodeinfoS> Vnode::GetOnebyoneVnodeInfo() const {
  std::shared_lock ring(Lock_);
  std::vector<VnodeinfoS> out;
  {
    std::lock_guard lock(ringMu_);
    out = Values(DownVnodeInfo_);
    for (const auto& [_, v] : UpVnodeInfo_) out.push_back(v);
  }
  out.emplace_back(vnode_);
  return out;
}

std::pair<std::vector<VnodeinfoS>, size_t> GetSortAddressNetExtend(const std::vector<VnodeinfoS>& list,
                                                                   const AddressNetExtend& self) {
  std::unordered_map<std::string, const VnodeinfoS*> byId;
  std::vector<address::Number> ids;
  for (const VnodeinfoS& v : list) {
    if (v.Vid.size() != address::kAddressSize) continue;
    byId[v.Vid] = &v;
    ids.push_back(address::ToNumber(v.Vid));
  }
  address::SortIdDESC(ids);
  std::pair<std::vector<VnodeinfoS>, size_t> out;
  out.first.reserve(ids.size());
  out.second = 0;
  for (const address::Number& n : ids) {
    out.first.push_back(*byId.at(address::ToAddress(n)));
    if (address::Compare(n, self) > 0) ++out.second;
  }
  return out;
}

std::tuple<std::optional<AddressNet>, std::optional<AddressNetExtend>, bool> Vnode::SearchAVnodeByOnebyone(
    const std::vector<VnodeinfoS>& list, const AddressNetExtend& target) const {
  auto [sorted, above] = GetSortAddressNetExtend(list, target);
  if (sorted.empty()) return {std::nullopt, std::nullopt, true};
  // Descending order: the last of those above target is the nearest above.
  const VnodeinfoS& pick = above > 0 ? sorted[above - 1] : sorted.front();
  return {pick.Nid, pick.Vid, pick.Vid != vnode_.Vid};
}

}  // namespace rive2duraz::virtual_node
