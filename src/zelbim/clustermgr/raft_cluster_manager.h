// The messaging cluster's manager as a server node builds it: the nodes of
// the area that take part, the 1,000 virtual clusters with their members,
// master and round, and the membership the elections read. The lookups of
// cluster_manager.h answer from it once it is installed.
//
// RaftClusterManager is safe to share between threads: the node set and
// every cluster's members are fixed when it is built; a cluster's master
// and rounds are guarded by its lock, its log progress is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "utils/error.h"
#include "zelbim/clustermgr/cluster_manager.h"
#include "zelbim/clustermgr/constants.h"

namespace zelbim::clustermgr {

inline const utils::Error kErrNoSelfId{"cluster self id is empty"};
inline const utils::Error kErrBadNodeId{"cluster node id is not Base58"};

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
  void SetMaster(std::string masterId, int64_t round);
  std::string LastMasterId() const;
  int64_t LastRound() const;

  // The cluster's known log progress, compared by the election.
  std::atomic<uint64_t> logSeq{0};
  std::atomic<int64_t> logRound{0};
  std::atomic<int32_t> electStat{0};
  std::atomic<bool> hasCheck{false};

  DbCluster Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::string masterNodeId_;  // guarded by mu_
  int64_t round_ = 0;         // guarded by mu_
  std::string lastMasterId_;  // guarded by mu_
  int64_t lastRound_ = 0;     // guarded by mu_
  std::map<std::string, int64_t> lastEleNodes_;  // guarded by mu_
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
  std::vector<std::string> OnlineNodes() const override;
  TaskManagerCommon CommonTaskManager() const override { return {TASK_COMMON, 0, false}; }
  utils::Status AddP2pTaskInfoV2(const Task& t, int64_t taskClass, uint64_t msgId, bool isBatch) override;
  bool IsOnlineNode(const std::string& nodeId) const;

  // The live record of 1 <= vid <= 1000; null otherwise.
  DbClusterRecord* Record(int64_t vid) const;

  // Logs the clusters this node serves and masters, then advances the term.
  void PrintDBClusterInfo();
  int64_t Term() const;

 private:
  explicit RaftClusterManager(ClusterManagerSettings s);
  RaftNodeState StateOf(const std::string& id) const;

  const std::string self_;
  const std::vector<std::string> sortedNodes_;  // ascending, self included
  const std::function<bool(const std::string&)> hasSession_;
  const std::function<utils::Status(const Task&, int64_t, uint64_t, bool)> queueTask_;
  std::vector<std::unique_ptr<DbClusterRecord>> clusters_;  // slot vid-1, fixed after New
  mutable std::shared_mutex lock_;
  int64_t term_ = 0;  // guarded by lock_
};

}  // namespace zelbim::clustermgr
