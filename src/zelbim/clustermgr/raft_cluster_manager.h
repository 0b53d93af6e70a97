// The messaging cluster's manager as a server node builds it: the nodes of
// the area that take part, the 1,000 virtual clusters with their members,
// master and round, and the membership the elections read. The lookups of
// cluster_manager.h answer from it once it is installed.
//
// RaftClusterManager is safe to share between threads: the node set and
// every cluster's members are fixed when it is built; a cluster's master
// and rounds are guarded by its lock, its log progress is atomic; master
// changes of one cluster are serialised by its change lock; each election
// record has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/thread_annotations.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/clustermgr/constants.h"
#include "zelbim/protos/task_info.pb.h"

namespace zelbim::clustermgr {

inline const utils::Error& kErrNoSelfId = ::utils::ErrorConstant("cluster self id is empty");
inline const utils::Error& kErrBadNodeId = ::utils::ErrorConstant("cluster node id is not Base58");
// A master change to a round below the cluster's current one.
inline const utils::Error& kErrInvalidRound = ::utils::ErrorConstant("invalid round");
// Every node is a member of every cluster, and a cluster has at most five.
inline const utils::Error& kErrTooManyClusterNodes = ::utils::ErrorConstant("clusterNodes names more than 5 nodes");
// An append as master refused: another node masters the cluster, or none.
inline const utils::Error& kErrNotClusterMaster = ::utils::ErrorConstant("this node does not master the cluster");

class DbClusterRecord;
// Brings this node's log of a cluster into line with a new master other
// than this node and than roundMaster (the master of myRound, the round of
// this node's last entry mySeq): the last entry the log keeps, or the
// failure that kept it from doing so.
using ReconcileLog = std::function<utils::Result<uint64_t>(DbClusterRecord& c, const std::string& newMasterNodeId,
                                                           const std::string& roundMaster, int64_t myRound,
                                                           uint64_t mySeq)>;

// Cuts this node's log of a cluster after keep because the master's entries
// showed its tail there to be another history; the entries this node took
// as master go to the master first. Runs in the member's entry handler.
using RepairLog = std::function<utils::Status(DbClusterRecord& c, const std::string& master, uint64_t keep)>;
inline const utils::Error& kErrNoRepairLog = ::utils::ErrorConstant("no repair of diverged logs set");

// One cluster's membership as derived for the area.
struct ClusterStruct {
  int64_t ClusterId = 0;
  bool InCluster = false;
  std::set<std::string> NodeIds;
};

// The membership of every cluster, filled when a manager is built; none for
// an id no manager derived.
std::optional<ClusterStruct> AreaClusterMember(int64_t vid);
void SetAreaClusterMember(ClusterStruct c);

// What the election and the pipeline read of a cluster in one go, so that
// a master change is never seen half done.
struct ClusterView {
  std::string masterNodeId;
  int64_t round = 0;
  std::string lastMasterId;
  uint64_t logSeq = 0;
  int64_t logRound = 0;
};

// This node's election record of one cluster.
struct RaftVoteInfo {
  RaftVoteInfo(int64_t vid, std::string id, int64_t term) : Vid(vid), Id(std::move(id)), CurTerm(term) {}
  const int64_t Vid;
  const std::string Id;

  mutable utils::Mutex lock;
  int64_t CurTerm GUARDED_BY(lock);
  std::string VoteFor GUARDED_BY(lock);  // empty: nobody in CurTerm
  RoleType Role GUARDED_BY(lock) = RaftRoleType_Follower;
  int32_t VotesCnt GUARDED_BY(lock) = 0;
  // The highest term a member's vote request, or its refusal of this
  // node's, named. A node whose stored round is behind another's while its
  // log is ahead would otherwise ask in a term that member refuses, and be
  // refused by it for its log (or that member, its log too far behind the
  // cluster's, would not stand at all), forever: it stands in this term
  // instead once it has seen it.
  int64_t SeenTerm GUARDED_BY(lock) = 0;
  std::chrono::nanoseconds electionTimeout GUARDED_BY(lock){0};
  std::chrono::system_clock::time_point lastResetTime GUARDED_BY(lock){};

  // Restarts the timer at now with 3000 + jitterMs milliseconds.
  void ResetTimeout(std::chrono::system_clock::time_point now, int64_t jitterMs) REQUIRES(lock);
  // Strictly more than the timeout since the reset.
  bool Expired(std::chrono::system_clock::time_point now) const REQUIRES(lock);
};

// One virtual cluster of the manager.
class DbClusterRecord {
 public:
  DbClusterRecord(int64_t id, std::vector<std::string> sortNodes, const std::string& self);

  const int64_t id;
  const bool inCluster;
  const std::vector<DBNode> nodes;
  const std::vector<std::string> sortNodes;

  std::string MasterNodeId() const;
  int64_t Round() const;
  bool isMaster(const std::string& nodeId) const;
  // Records the new master and its round; the old pair becomes the last.
  // Waits for the appends under way (see AppendAsMaster).
  void SetMaster(std::string masterId, int64_t round);
  // append(round) while self masters the cluster, with the round it masters
  // it in; kErrNotClusterMaster otherwise. A master change waits for the
  // appends under way, and one to another node lets none start after it:
  // the log its reconciliation reads and cuts is the log the clients were
  // answered from, and no entry of this node's requests carries a round
  // that is not its own.
  utils::Result<go_protos::Log> AppendAsMaster(
      const std::string& self, const std::function<utils::Result<go_protos::Log>(int64_t round)>& append);
  std::string LastMasterId() const;
  int64_t LastRound() const;
  // Forgets the master (an election starts); the last master stays.
  void ClearMaster();
  // The same, unless another node than self is the master: false then, and
  // it stays (its win was announced before the election could start).
  bool ClearMasterUnlessAnother(const std::string& self);
  // Forgets the master until RestoreMaster brings it back: an election
  // may start, or find its members as they were and keep the master.
  void SetAsideMaster();
  // The master set aside, unless a master was recorded since.
  // Unless stop was requested: checked under the record's lock, so a round
  // of elections that was ended cannot undo a set-aside made after the end
  // was asked for.
  void RestoreMaster(std::stop_token stop = {});
  ClusterView View() const;
  void SetLogProgress(uint64_t seq, int64_t round);

  // Records newMasterNodeId as master of newRound (self: this node's id),
  // refusing a round below the current one with kErrInvalidRound; saves both
  // round records. Before that, a foreign new master ends this node's
  // appends as master, and the log, its tail read again (myRound and mySeq
  // are the caller's earlier look), is brought into line by reconcile (when
  // set). Gives the last entry this node's log keeps. Changes of one
  // cluster run one at a time.
  utils::Result<uint64_t> changeMasterNode(const std::string& self, const std::string& newMasterNodeId,
                                           int64_t newRound, int64_t myRound, uint64_t mySeq,
                                           const ReconcileLog* reconcile = nullptr);

  // Whether the members (by default all of sortNodes) equal those of the
  // last start; when not, they become the last start's, stamped with
  // nowSeconds.
  bool SameMembersAsLastStart(int64_t nowSeconds);
  bool SameMembersAsLastStart(int64_t nowSeconds, const std::vector<std::string>& members);

  // The cluster's known log progress, compared by the election.
  std::atomic<uint64_t> logSeq{0};
  std::atomic<int64_t> logRound{0};
  std::atomic<int32_t> electStat{0};
  std::atomic<bool> hasCheck{false};
  // This node, master, refused a member's vote request: that member knows
  // no master, and the cluster elects again at the next online check.
  std::atomic<bool> challenged{false};

  DbCluster Snapshot() const;

 private:
  void RecordMaster(const std::string& newMasterNodeId, int64_t newRound);
  // Lets no append as master start until the next master is recorded (a
  // change to another node); the appends under way end first.
  void CloseAppends();

  utils::Mutex changeMu_ ACQUIRED_BEFORE(appendMu_);  // one master change at a time
  // Shared by each append as master, exclusive while the master changes.
  utils::SharedMutex appendMu_ ACQUIRED_BEFORE(mu_);
  mutable utils::Mutex mu_;
  std::string masterNodeId_ GUARDED_BY(mu_);
  std::string setAside_ GUARDED_BY(mu_);
  bool appendsClosed_ GUARDED_BY(mu_) = false;
  int64_t round_ GUARDED_BY(mu_) = 0;
  std::string lastMasterId_ GUARDED_BY(mu_);
  int64_t lastRound_ GUARDED_BY(mu_) = 0;
  std::map<std::string, int64_t> lastEleNodes_ GUARDED_BY(mu_);
};

struct ClusterManagerSettings {
  // This node's Base58 id.
  std::string selfId;
  // Base58 ids of the cluster's nodes; this node is added when missing.
  std::vector<std::string> nodes;
  // Whether this node holds a session to the node (Base58 id): the other
  // nodes count as online only then.
  std::function<bool(const std::string& nodeId)> hasSession;
  // Queues a task in the task pump (the host's); without one, tasks are
  // refused with kErrNoTaskPump.
  std::function<utils::Status(const Task& t, int64_t taskClass, uint64_t msgId, bool isBatch)> queueTask;
};

class RaftClusterManager : public ClusterManager {
 public:
  // Builds the nodes and the 1,000 clusters, each with every node up to
  // five (in ascending id order) as members; no master yet. Fills the area
  // membership. Reads and writes nothing on disk.
  static utils::Result<std::shared_ptr<RaftClusterManager>> New(ClusterManagerSettings s);

  // The one-node start: every cluster's master is this node with the stored
  // round plus one, both round records saved; the log progress taken from
  // each cluster's log on disk. Needs the round store; with other nodes it
  // only loads the stored rounds (elections choose masters).
  utils::Status StartRounds();

  std::string SelfId() const override { return self_; }
  std::optional<DbCluster> Cluster(int64_t vid) const override;
  std::vector<RaftNode> RaftNodes() const override;
  bool IsRaftNode(std::string_view id) const override;
  std::vector<std::string> OnlineNodes() const override;
  TaskManagerCommon CommonTaskManager() const override { return {TASK_COMMON, 0, false}; }
  utils::Status AddP2pTaskInfoV2(const Task& t, int64_t taskClass, uint64_t msgId, bool isBatch) override;
  bool IsOnlineNode(const std::string& nodeId) const;

  // The live record of 1 <= vid <= 1000; null otherwise.
  DbClusterRecord* Record(int64_t vid) const;

  // This node's election record of 1 <= vid <= 1000, made on first use with
  // the stored round as its term (0 when unreadable); none otherwise.
  std::shared_ptr<RaftVoteInfo> loadRaftVoteInfo(int64_t vid);

  // The members of vid that are online now (this node always), in sortNodes
  // order.
  std::vector<std::string> OnlineMembers(int64_t vid) const;
  // The members of vid among online (node ids), this node always, in
  // sortNodes order.
  std::vector<std::string> MembersAmong(int64_t vid, const std::vector<std::string>& online) const;

  // How master changes reconcile this node's log (the host's); none keeps
  // the log as it stands.
  void SetReconcileLog(ReconcileLog r);
  // A master change of vid with the reconciliation set here.
  utils::Result<uint64_t> ChangeMaster(int64_t vid, const std::string& newMasterNodeId, int64_t newRound,
                                       int64_t myRound, uint64_t mySeq);
  // How a diverged log is repaired (the host's); none: kErrNoRepairLog.
  void SetRepairLog(RepairLog r);
  utils::Status RepairLogAfter(int64_t vid, const std::string& master, uint64_t keep);
  // The append of a request this node takes as master of vid (MasterAddLog
  // in the round it masters vid in), refused with kErrNotClusterMaster
  // once it does not; see DbClusterRecord::AppendAsMaster.
  utils::Result<go_protos::Log> AppendAsMaster(int64_t vid, uint64_t msgId, std::string_view data);

  // Logs the clusters this node serves and masters, then advances the term.
  void PrintDBClusterInfo();
  int64_t Term() const;

  // Requested when the host stops the manager: work it runs from handlers
  // that have no stop of their own (a reconciliation's pauses) ends.
  std::stop_token StopToken() const { return stop_.get_token(); }
  void RequestStop() { stop_.request_stop(); }

 private:
  explicit RaftClusterManager(ClusterManagerSettings s);
  RaftNodeState StateOf(const std::string& id) const;

  const std::string self_;
  const std::vector<std::string> sortedNodes_;  // ascending, self included
  const std::function<bool(const std::string&)> hasSession_;
  const std::function<utils::Status(const Task&, int64_t, uint64_t, bool)> queueTask_;
  std::vector<std::unique_ptr<DbClusterRecord>> clusters_;  // slot vid-1, fixed after New
  mutable utils::SharedMutex lock_;
  int64_t term_ GUARDED_BY(lock_) = 0;
  mutable utils::Mutex reconcileMu_;
  std::shared_ptr<const ReconcileLog> reconcile_ GUARDED_BY(reconcileMu_);
  std::shared_ptr<const RepairLog> repair_ GUARDED_BY(reconcileMu_);
  utils::Mutex voteMu_;  // creation of election records
  std::map<int64_t, std::shared_ptr<RaftVoteInfo>> raftVoteRecs_ GUARDED_BY(voteMu_);
  std::stop_source stop_;
};

}  // namespace zelbim::clustermgr
