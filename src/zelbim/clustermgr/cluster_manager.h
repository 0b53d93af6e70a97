// The messaging cluster's manager as the service reads it, and the lookups
// built on it. A manager exists only where a messaging server constructs
// one; a node's start-up constructs none, and every lookup then gives its
// stated answer for the missing manager (empty lists, false, an empty
// master).
//
// The installed manager is swapped atomically; implementations answer from
// any thread. The lookups only read and are safe from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelbim/clustermgr/task.h"

namespace zelbim::clustermgr {

// A known node of the messaging cluster.
enum RaftNodeState : int32_t {
  RaftNodeState_Offline = 0,
  RaftNodeState_Online = 1,
  RaftNodeState_Initialized = 2,
  RaftNodeState_AllReady = 3,
  RaftNodeState_Service = 4,
};
struct RaftNode {
  std::string Id;  // Base58 text
  RaftNodeState State = RaftNodeState_Offline;
};

// The settings of the cluster's common task manager, passed with every
// forwarded task.
struct TaskManagerCommon {
  int64_t TaskClass = 0;
  uint64_t MsgID = 0;
  bool IsBatch = false;
};

inline const utils::Error& kErrNoTaskPump = ::utils::ErrorConstant("cluster task pump is nil");

struct DBNode {
  std::string Id;  // Base58 text
  int64_t Seq = 0;
};

// One virtual cluster as the lookups see it, copied out of the manager.
struct DbCluster {
  bool inCluster = false;        // this node is a member
  std::string masterNodeId;      // Base58 text, empty without a master
  std::vector<DBNode> nodes;     // in the manager's map order (not fixed)
  std::vector<std::string> sortNodes;  // member ids in the cluster's fixed order
  int64_t round = 0;                   // the current master's round
};

class ClusterManager {
 public:
  virtual ~ClusterManager() = default;
  // This node's own id in the raft cluster (Base58 text).
  virtual std::string SelfId() const = 0;
  // The cluster with that id, none when the manager holds none.
  virtual std::optional<DbCluster> Cluster(int64_t vid) const = 0;
  // Every raft node the manager knows, in its order.
  virtual std::vector<RaftNode> RaftNodes() const = 0;
  // Whether id (Base58 text) is one of RaftNodes(); a manager that can
  // answer without copying the list does.
  virtual bool IsRaftNode(std::string_view id) const {
    for (const auto& n : RaftNodes()) {
      if (n.Id == id) return true;
    }
    return false;
  }
  virtual std::vector<std::string> OnlineNodes() const = 0;
  virtual TaskManagerCommon CommonTaskManager() const { return {}; }
  // Queues the task for its receiver in the task pump, which sends its Data
  // under its MsgId; a repeated hash is refused.
  virtual utils::Status AddP2pTaskInfoV2(const Task& t, int64_t taskClass, uint64_t msgId, bool isBatch) {
    (void)t, (void)taskClass, (void)msgId, (void)isBatch;
    return utils::Fail(kErrNoTaskPump);
  }
};

// Null removes the manager.
void SetClusterManager(std::shared_ptr<ClusterManager> m);
std::shared_ptr<ClusterManager> GetClusterManager();

// The manager's task pump; kErrNoTaskPump without a manager.
utils::Status AddP2pTaskInfoV2(const Task& t, int64_t taskClass, uint64_t msgId, bool isBatch);
// The common task manager's settings; zero values without a manager.
TaskManagerCommon GetTaskManagerCommon();

// Base58 ids of the online nodes; empty without a manager.
std::vector<std::string> GetAllOnlineNode();
// Base58 ids of every raft node; empty without a manager.
std::vector<std::string> GetAllRaftNode();
// The raft nodes with their states; none without a manager.
std::optional<std::vector<RaftNode>> GetRaftNodes();

// The master's Base58 id for 1 <= vid <= 1000 when the manager holds that
// cluster; otherwise "".
std::string GetMasterNodeByVid(int64_t vid);
// Master first, then every other node of the cluster; no range check.
std::vector<std::string> GetServerNodesByVid(int64_t vid);
// addr: raw address bytes (missing or empty gives "").
std::string GetMasterNodeIdByAddrAndToken(std::optional<std::string_view> addr, std::string_view token);
bool InCluster(std::optional<std::string_view> addr, std::string_view token);
// The token picks the cluster; the position inside it comes from the
// address's Base58 text alone.
bool IsPusherForAddrAndToken(std::optional<std::string_view> addr, std::string_view token);

}  // namespace zelbim::clustermgr
