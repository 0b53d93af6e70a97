/*
 * Keeps one server node's view of who masters each virtual cluster and in which round, and carries
 * a cluster from one master to the next. New builds the records and publishes their membership in
 * a process-wide table; StartRounds then loads the stored rounds and log progress. A node that is
 * alone takes mastership there, otherwise masters arrive through ChangeMaster. Appends and master
 * changes meet in the cluster's record: an append holds a shared lock for its whole run and
 * recording a master takes it exclusively, so the round given to an append stays current until it
 * ends. Locks are taken in the order changeMu_, appendMu_, mu_.
 */
#include "zelbim/clustermgr/raft_cluster_manager.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/log.h"
#include "zelbim/clustermgr/cluster_log.h"
#include "zelbim/tools/debug_log.h"

#include "utils/thread_annotations.h"

namespace zelbim::clustermgr {
namespace {

using rive2duraz::engine::Log;

struct MemberTable {
  utils::Mutex mu;
  std::map<int64_t, ClusterStruct> byId GUARDED_BY(mu);
};
// The table is allocated once and not destroyed, so code that runs during static destruction can
// still use it. Every manager in the process shares it.
MemberTable& Members() {
  static auto* t = new MemberTable;
  return *t;
}

std::vector<DBNode> DbNodesOf(const std::vector<std::string>& ids) {
  std::vector<DBNode> out;
  for (const auto& id : ids) out.push_back({id, 0});
  return out;
}

// Sorting has to come before std::unique, which drops only adjacent duplicates. Nodes {C, A, C}
// with selfId B give {A, B, C}. The ascending order is also what IsRaftNode's binary search relies
// on.
std::vector<std::string> SortedNodeSet(const ClusterManagerSettings& s) {
  std::vector<std::string> ids = s.nodes;
  ids.push_back(s.selfId);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

// Gives a copy, so the caller can use it after the lock is released and a later
// SetAreaClusterMember does not change it.
std::optional<ClusterStruct> AreaClusterMember(int64_t vid) {
  utils::MutexLock lock(Members().mu);
  auto it = Members().byId.find(vid);
  if (it == Members().byId.end()) return std::nullopt;
  return it->second;
}

// Replaces the whole entry of the id: a manager built later in the same process overwrites what an
// earlier one derived.
void SetAreaClusterMember(ClusterStruct c) {
  utils::MutexLock lock(Members().mu);
  Members().byId[c.ClusterId] = std::move(c);
}

// Members are initialised in the order the class declares them, so inCluster and nodes are
// computed from the parameter before it is moved into sortNodes. Declaring sortNodes ahead of them
// would have them read a moved-from list.
DbClusterRecord::DbClusterRecord(int64_t id_, std::vector<std::string> sortNodes_, const std::string& self)
    : id(id_),
      inCluster(std::find(sortNodes_.begin(), sortNodes_.end(), self) != sortNodes_.end()),
      nodes(DbNodesOf(sortNodes_)),
      sortNodes(std::move(sortNodes_)) {}

std::string DbClusterRecord::MasterNodeId() const {
  utils::MutexLock lock(mu_);
  return masterNodeId_;
}

int64_t DbClusterRecord::Round() const {
  utils::MutexLock lock(mu_);
  return round_;
}

// An empty nodeId matches a cluster that has no master, as that state is held as an empty id.
bool DbClusterRecord::isMaster(const std::string& nodeId) const {
  utils::MutexLock lock(mu_);
  return masterNodeId_ == nodeId;
}

// Taking appendMu_ exclusively waits for running appends, so none sees its round replaced midway.
// Recording a master also drops the one set aside, so a later RestoreMaster cannot bring it back,
// and lifts the stop set by CloseAppends; if the new master is another node, AppendAsMaster still
// refuses by its id check.
void DbClusterRecord::SetMaster(std::string masterId, int64_t round) {
  utils::WriterLock appends(appendMu_);
  utils::MutexLock lock(mu_);
  lastMasterId_ = std::move(masterNodeId_);
  lastRound_ = round_;
  masterNodeId_ = std::move(masterId);
  round_ = round;
  setAside_.clear();
  appendsClosed_ = false;
}

utils::Result<go_protos::Log> DbClusterRecord::AppendAsMaster(
    const std::string& self, const std::function<utils::Result<go_protos::Log>(int64_t round)>& append) {
  // Held until append returns, not just for the check. The callback must therefore not call
  // SetMaster or CloseAppends on this record, which would wait for this very lock.
  utils::ReaderLock appends(appendMu_);
  int64_t round = 0;
  {
    utils::MutexLock lock(mu_);
    // The test for an empty self matters because it would otherwise equal the empty master id of a
    // cluster without a master. mu_ is released before append runs, so the callback can use the
    // record's getters.
    if (self.empty() || masterNodeId_ != self || appendsClosed_) return utils::Fail(kErrNotClusterMaster);
    round = round_;
  }
  return append(round);
}

// Once this returns, the appends that were running have ended and later ones fail, so the tail of
// the log no longer moves through AppendAsMaster. The next SetMaster opens it again.
void DbClusterRecord::CloseAppends() {
  utils::WriterLock appends(appendMu_);
  utils::MutexLock lock(mu_);
  appendsClosed_ = true;
}

std::string DbClusterRecord::LastMasterId() const {
  utils::MutexLock lock(mu_);
  return lastMasterId_;
}

int64_t DbClusterRecord::LastRound() const {
  utils::MutexLock lock(mu_);
  return lastRound_;
}

void DbClusterRecord::ClearMaster() {
  utils::MutexLock lock(mu_);
  masterNodeId_.clear();
  setAside_.clear();
}

// Test and clear share one hold of the lock, so a master recorded by another thread cannot slip in
// between and be wiped. With no master known it also returns true and drops any master set aside.
bool DbClusterRecord::ClearMasterUnlessAnother(const std::string& self) {
  utils::MutexLock lock(mu_);
  if (!masterNodeId_.empty() && masterNodeId_ != self) return false;
  masterNodeId_.clear();
  setAside_.clear();
  return true;
}

void DbClusterRecord::SetAsideMaster() {
  utils::MutexLock lock(mu_);
  // The test keeps a second call from overwriting the master set aside by the first with an empty
  // id.
  if (!masterNodeId_.empty()) setAside_ = std::move(masterNodeId_);
  masterNodeId_.clear();
}

void DbClusterRecord::RestoreMaster(std::stop_token stop) {
  utils::MutexLock lock(mu_);
  if (stop.stop_requested()) return;
  if (masterNodeId_.empty()) masterNodeId_ = std::move(setAside_);
  setAside_.clear();
}

// SetLogProgress stores both log values under the same lock, so the pair read here belongs
// together. Code that loads logSeq and logRound directly can see one new and one old value.
ClusterView DbClusterRecord::View() const {
  utils::MutexLock lock(mu_);
  return {masterNodeId_, round_, lastMasterId_, logSeq.load(), logRound.load()};
}

void DbClusterRecord::SetLogProgress(uint64_t seq, int64_t round) {
  utils::MutexLock lock(mu_);
  logSeq.store(seq);
  logRound.store(round);
}

bool DbClusterRecord::SameMembersAsLastStart(int64_t nowSeconds) { return SameMembersAsLastStart(nowSeconds, sortNodes); }

// Order does not matter, and the stamps change only when the set does. With {A, B, C} stored at
// 100, a call with {A, B} at 200 finds sizes 2 and 3, stores both with 200 and returns false; the
// same call at 300 returns true and leaves 200. The first call with a non-empty list returns
// false, as nothing is stored yet.
bool DbClusterRecord::SameMembersAsLastStart(int64_t nowSeconds, const std::vector<std::string>& members) {
  utils::MutexLock lock(mu_);
  std::set<std::string> ids;
  for (const auto& id : members) {
    if (!id.empty()) ids.insert(id);
  }
  bool same = members.size() == lastEleNodes_.size();
  for (const auto& [id, at] : lastEleNodes_) {
    if (!same) break;
    same = ids.contains(id);
  }
  for (const auto& id : ids) {
    if (!same) break;
    same = lastEleNodes_.contains(id);
  }
  if (same) return true;
  lastEleNodes_.clear();
  for (const auto& id : members) lastEleNodes_[id] = nowSeconds;
  return false;
}

utils::Result<uint64_t> DbClusterRecord::changeMasterNode(const std::string& self, const std::string& newMasterNodeId,
                                                          int64_t newRound, int64_t myRound, uint64_t mySeq,
                                                          const ReconcileLog* reconcile) {
  // Held across the whole change: a second change of this cluster must see
  // the round this one records.
  utils::MutexLock change(changeMu_);
  const int64_t curRound = Round();
  Log().Error("raft vote vid:{} 更新主节点 self:{} master:{} curTerm:{} newRound:{}", id, self, newMasterNodeId,
              curRound, newRound);
  // An equal round passes: with the current round at 7, a change to 6 is refused and one to 7 goes
  // through. A refusal comes before CloseAppends, so appends under the present master go on.
  if (newRound < curRound) {
    Log().Error("raft vote vid:{} 更新主节点轮次过低, 忽略更改主节点操作 curTerm:{} newRound:{}", id, curRound, newRound);
    return utils::Fail(kErrInvalidRound);
  }
  if (newMasterNodeId != self) {
    // The caller read the log's tail before this change could begin; the
    // requests this node appended as master since are part of it.
    CloseAppends();
    // If the tail cannot be read, the caller's myRound and mySeq stand.
    if (auto last = GetLastLogWithFileStore(id)) {
      myRound = last->Round;
      mySeq = last->Index;
    }
  }
  // Looked up after the tail was read again, since myRound may have changed. If the new master
  // also mastered the round of the last entry, the log is kept without reconciling.
  const std::string roundMaster = GetClusterRoundMasterWithFileStore(id, myRound);
  utils::Result<uint64_t> kept = mySeq;
  if (newMasterNodeId != roundMaster && newMasterNodeId != self) {
    if (reconcile && *reconcile) {
      // Runs with changeMu_ held, so it must not start another change of this cluster. Neither
      // appendMu_ nor mu_ is held, which leaves the record's getters usable.
      kept = (*reconcile)(*this, newMasterNodeId, roundMaster, myRound, mySeq);
    } else {
      tools::Info("changeMasterNode vid:{} keeps its log up to {} under master {}", id, mySeq, newMasterNodeId);
    }
  }
  // The change is recorded however the reconciliation ended.
  RecordMaster(newMasterNodeId, newRound);
  return kept;
}

// Memory is updated first and stays so if a save fails; the failure is logged. The save of the
// cluster's round is skipped when the save of that round's master failed, so this method does not
// store a round whose master it could not write.
void DbClusterRecord::RecordMaster(const std::string& newMasterNodeId, int64_t newRound) {
  SetMaster(newMasterNodeId, newRound);
  go_protos::ClusterRoundInfo info;
  info.Round = newRound;
  info.Master = newMasterNodeId;
  const std::string encoded = info.Marshal();
  Log().Error("changeMasterNode save cluster round info: {}, {}, {}", id, newRound, newMasterNodeId);
  if (auto st = SaveClusterRoundMasterWithFileStore(id, newRound, newMasterNodeId); !st) {
    Log().Error("changeMasterNode SaveClusterRoundMasterWithFileStore: {}, {}, {}, err: {}", id, newRound,
                newMasterNodeId, st.error().message());
    return;
  }
  Log().Error("更新集群round信息vid: {}, round: {}, master: {}", id, newRound, newMasterNodeId);
  if (auto st = SaveClusterRoundWithFileStore(id, encoded); !st) {
    Log().Error("changeMasterNode SaveClusterRoundWithFileStore: {}, {}, {}, err: {}", id, newRound, newMasterNodeId,
                st.error().message());
  }
}

// A jitterMs of 150 gives 3150 ms, and Expired is still false exactly 3150 ms after the reset. A
// record that was not yet reset has a zero timeout counted from the clock's epoch, so it reads as
// expired.
void RaftVoteInfo::ResetTimeout(std::chrono::system_clock::time_point now, int64_t jitterMs) {
  lastResetTime = now;
  electionTimeout = std::chrono::milliseconds(3000 + jitterMs);
}

bool RaftVoteInfo::Expired(std::chrono::system_clock::time_point now) const {
  return now - lastResetTime > electionTimeout;
}

// The member fields are const and need no lock; master and round are copied under one hold so that
// they match.
DbCluster DbClusterRecord::Snapshot() const {
  DbCluster c;
  c.inCluster = inCluster;
  c.nodes = nodes;
  c.sortNodes = sortNodes;
  utils::MutexLock lock(mu_);
  c.masterNodeId = masterNodeId_;
  c.round = round_;
  return c;
}

RaftClusterManager::RaftClusterManager(ClusterManagerSettings s)
    : self_(s.selfId), sortedNodes_(SortedNodeSet(s)), hasSession_(std::move(s.hasSession)),
      queueTask_(std::move(s.queueTask)) {}

utils::Result<std::shared_ptr<RaftClusterManager>> RaftClusterManager::New(ClusterManagerSettings s) {
  if (s.selfId.empty()) return utils::Fail(kErrNoSelfId);
  for (const auto& id : s.nodes) {
    if (keystore::adapter::base58::Decode(id).empty()) return utils::Fail(kErrBadNodeId);
  }
  // The constructor is private, which std::make_shared cannot reach.
  std::shared_ptr<RaftClusterManager> m(new RaftClusterManager(std::move(s)));
  // Every node is a member of every cluster: a sixth would have to be left
  // out of all of them, so the settings are refused instead.
  if (m->sortedNodes_.size() > static_cast<std::size_t>(CLUSTER_MEMBER_NODE_CNT)) {
    return utils::Fail(kErrTooManyClusterNodes);
  }
  // Every node derives the same members from the same node set.
  const std::vector<std::string> members = m->sortedNodes_;
  m->clusters_.reserve(CLUSTER_CNT);
  for (int64_t vid = 1; vid <= CLUSTER_CNT; ++vid) {
    auto rec = std::make_unique<DbClusterRecord>(vid, members, m->self_);
    SetAreaClusterMember({vid, rec->inCluster, std::set<std::string>(members.begin(), members.end())});
    // Pushed in id order, which puts vid in slot vid-1, where Record looks for it.
    m->clusters_.push_back(std::move(rec));
  }
  return m;
}

utils::Status RaftClusterManager::StartRounds() {
  if (!GlobalFileStore()) return utils::Fail(GLOBAL_FILE_STORE_IS_NIL);
  const bool alone = sortedNodes_.size() == 1;
  for (const auto& c : clusters_) {
    int64_t stored = 0;
    if (auto info = GetClusterRoundWithFileStore(c->id)) {
      // A cluster with no stored round keeps 0 and starts from there; any other read error ends
      // the start, since going on from 0 could reuse a round already taken.
      stored = info->Round;
    } else if (info.error() != filestore::ErrStoreMsgNotFound) {
      return utils::Fail(info.error());
    }
    // Only a log that exists is opened: the others stay closed until used.
    std::error_code ec;
    // The error_code overload does not throw; a failed check counts as no log.
    if (std::filesystem::exists(FileStoreDirOf(c->id), ec)) {
      if (auto last = GetLastLogWithFileStore(c->id)) {
        c->SetLogProgress(last->Index, last->Round);
      }
    }
    if (!alone) {
      c->SetMaster("", stored);
      continue;
    }
    // A stored round of 7 makes this start master in 8, so entries appended from now on carry a
    // higher round than the stored one. Both saves come before SetMaster: if one fails, the
    // cluster has no master here and AppendAsMaster refuses.
    const int64_t round = stored + 1;
    go_protos::ClusterRoundInfo info;
    info.Round = round;
    info.Master = self_;
    if (auto st = SaveClusterRoundWithFileStore(c->id, info.Marshal()); !st) return st;
    if (auto st = SaveClusterRoundMasterWithFileStore(c->id, round, self_); !st) return st;
    c->SetMaster(self_, round);
  }
  return {};
}

// Ids 1 to 1000 map to slots 0 to 999; 0 and 1001 give null. The manager owns the record, so the
// pointer must not outlive it.
DbClusterRecord* RaftClusterManager::Record(int64_t vid) const {
  if (vid < 1 || vid > CLUSTER_CNT || clusters_.size() != static_cast<std::size_t>(CLUSTER_CNT)) return nullptr;
  return clusters_[static_cast<std::size_t>(vid - 1)].get();
}

std::vector<std::string> RaftClusterManager::OnlineMembers(int64_t vid) const {
  return MembersAmong(vid, OnlineNodes());
}

// Walks the members rather than online, which gives the order and drops ids that are not members.
// With members A, B, C, this node B and online {C, X}, the result is {B, C}.
std::vector<std::string> RaftClusterManager::MembersAmong(int64_t vid, const std::vector<std::string>& online) const {
  std::vector<std::string> out;
  const DbClusterRecord* c = Record(vid);
  if (!c) return out;
  for (const auto& id : c->sortNodes) {
    if (id == self_ || std::find(online.begin(), online.end(), id) != online.end()) out.push_back(id);
  }
  return out;
}

void RaftClusterManager::SetReconcileLog(ReconcileLog r) {
  // An empty function is stored as null, so the users need to test only the pointer.
  auto made = r ? std::make_shared<const ReconcileLog>(std::move(r)) : nullptr;
  utils::MutexLock lock(reconcileMu_);
  reconcile_ = std::move(made);
}

void RaftClusterManager::SetRepairLog(RepairLog r) {
  auto made = r ? std::make_shared<const RepairLog>(std::move(r)) : nullptr;
  utils::MutexLock lock(reconcileMu_);
  repair_ = std::move(made);
}

utils::Status RaftClusterManager::RepairLogAfter(int64_t vid, const std::string& master, uint64_t keep) {
  DbClusterRecord* c = Record(vid);
  if (!c) return utils::Fail(kErrBadClusterId);
  std::shared_ptr<const RepairLog> r;
  {
    utils::MutexLock lock(reconcileMu_);
    // The copied pointer keeps the function alive if SetRepairLog replaces it during the call, and
    // lets it run without reconcileMu_, so a long repair does not hold up ChangeMaster on other
    // clusters.
    r = repair_;
  }
  if (!r) return utils::Fail(kErrNoRepairLog);
  return (*r)(*c, master, keep);
}

utils::Result<go_protos::Log> RaftClusterManager::AppendAsMaster(int64_t vid, uint64_t msgId, std::string_view data) {
  DbClusterRecord* c = Record(vid);
  if (!c) return utils::Fail(kErrBadClusterId);
  // Capturing by reference is sound because the record calls the lambda before it returns.
  return c->AppendAsMaster(self_, [&](int64_t round) { return MasterAddLog(vid, msgId, data, round); });
}

utils::Result<uint64_t> RaftClusterManager::ChangeMaster(int64_t vid, const std::string& newMasterNodeId,
                                                         int64_t newRound, int64_t myRound, uint64_t mySeq) {
  DbClusterRecord* c = Record(vid);
  if (!c) return utils::Fail(kErrBadClusterId);
  std::shared_ptr<const ReconcileLog> r;
  {
    utils::MutexLock lock(reconcileMu_);
    r = reconcile_;
  }
  return c->changeMasterNode(self_, newMasterNodeId, newRound, myRound, mySeq, r.get());
}

// A round that cannot be read leaves the term at 0, and the record is kept with it: later calls
// return the same record without reading the store again.
std::shared_ptr<RaftVoteInfo> RaftClusterManager::loadRaftVoteInfo(int64_t vid) {
  if (vid < 1 || vid > CLUSTER_CNT) return nullptr;
  {
    utils::MutexLock lock(voteMu_);
    if (auto it = raftVoteRecs_.find(vid); it != raftVoteRecs_.end()) return it->second;
  }
  // The round is read outside the lock: every election step and every vote
  // of every cluster looks its record up here, and a thousand first reads of
  // the round store under one lock held them all up for a minute.
  int64_t term = 0;
  if (auto info = GetClusterRoundWithFileStore(vid)) {
    term = info->Round;
  } else {
    Log().Error("loadRaftVoteInfo GetClusterRoundWithFileStore vid:{}, err:{}", vid, info.error().message());
  }
  utils::MutexLock lock(voteMu_);
  // Another task made it meanwhile: one record per cluster.
  if (auto it = raftVoteRecs_.find(vid); it != raftVoteRecs_.end()) return it->second;
  auto rec = std::make_shared<RaftVoteInfo>(vid, self_, term);
  raftVoteRecs_.emplace(vid, rec);
  return rec;
}

std::optional<DbCluster> RaftClusterManager::Cluster(int64_t vid) const {
  const DbClusterRecord* c = Record(vid);
  if (!c) return std::nullopt;
  return c->Snapshot();
}

// Without a hasSession callback every other node counts as offline, while this node stays in
// service.
RaftNodeState RaftClusterManager::StateOf(const std::string& id) const {
  if (id == self_) return RaftNodeState_Service;
  return hasSession_ && hasSession_(id) ? RaftNodeState_Online : RaftNodeState_Offline;
}

std::vector<RaftNode> RaftClusterManager::RaftNodes() const {
  std::vector<RaftNode> out;
  for (const auto& id : sortedNodes_) out.push_back({id, StateOf(id)});
  return out;
}

bool RaftClusterManager::IsRaftNode(std::string_view id) const {
  // Asked by every cluster message's handler: no copy of the list.
  return std::binary_search(sortedNodes_.begin(), sortedNodes_.end(), id, std::less<>());
}

utils::Status RaftClusterManager::AddP2pTaskInfoV2(const Task& t, int64_t taskClass, uint64_t msgId, bool isBatch) {
  if (!queueTask_) return utils::Fail(kErrNoTaskPump);
  return queueTask_(t, taskClass, msgId, isBatch);
}

std::vector<std::string> RaftClusterManager::OnlineNodes() const {
  std::vector<std::string> out;
  for (const auto& n : RaftNodes()) {
    // Needs the service and online states to rank above offline in the enum; this node is then
    // part of the result.
    if (n.State > RaftNodeState_Offline) out.push_back(n.Id);
  }
  return out;
}

bool RaftClusterManager::IsOnlineNode(const std::string& nodeId) const {
  if (std::find(sortedNodes_.begin(), sortedNodes_.end(), nodeId) == sortedNodes_.end()) return false;
  return StateOf(nodeId) > RaftNodeState_Offline;
}

void RaftClusterManager::PrintDBClusterInfo() {
  std::vector<int64_t> served;
  std::vector<int64_t> mastered;
  for (const auto& c : clusters_) {
    if (c->inCluster) served.push_back(c->id);
  }
  for (const auto& c : clusters_) {
    // Takes each record's lock in turn, so the list is not a picture of one instant when masters
    // change during the walk.
    if (c->isMaster(self_)) mastered.push_back(c->id);
  }
  // The walk is in id order already; sorted anyway so the lines never
  // depend on how the clusters are held.
  std::sort(served.begin(), served.end());
  std::sort(mastered.begin(), mastered.end());
  Log().Error("挂载的db count: {}, list: [{}]", served.size(), fmt::join(served, " "));
  Log().Error("其中是主节点的dbCount: {}, list: [{}]", mastered.size(), fmt::join(mastered, " "));
  Log().Error("================集群组建完成===================");
  utils::WriterLock lock(lock_);
  // Counts the calls of this method; it is separate from the clusters' rounds and from CurTerm in
  // the election records.
  ++term_;
  Log().Error("current term: {}", term_);
}

int64_t RaftClusterManager::Term() const {
  utils::ReaderLock lock(lock_);
  return term_;
}

}  // namespace zelbim::clustermgr
