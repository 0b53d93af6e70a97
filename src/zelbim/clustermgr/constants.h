// The messaging cluster's fixed sizes and ids.
//
// Constants only: safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "zelbim/bean/virtual_cluster.h"

namespace zelbim::clustermgr {

// Cluster ids run from 1 to CLUSTER_CNT.
inline constexpr int64_t CLUSTER_CNT = bean::VIRTUAL_CLUSTER_CNT;
inline constexpr int64_t ClusterCount = CLUSTER_CNT;
inline constexpr int CLUSTER_MEMBER_NODE_CNT = 5;
inline constexpr int clusterSize = CLUSTER_MEMBER_NODE_CNT;
// With fewer members a cluster never elects a master.
inline constexpr int CLUSTER_MEMBER_NODE_MIN_CNT = 2;
inline constexpr int VirtualNodeNum = 200;
inline constexpr uint32_t Seed = 0x9747B28C;
// Tasks of no cluster (broadcasts); the cluster log keeps them with 1000.
inline constexpr int64_t COMMON_TASK = -1000;
inline constexpr std::chrono::seconds WAIT_AREA_NODE_ONLINE_TIME{600};
inline constexpr int64_t MAX_P2P_DATA_SIZE = 4 * 1024 * 1024;

// A node's role in one cluster's election.
enum RoleType : int8_t {
  RaftRoleType_Invalid = -1,
  RaftRoleType_Follower = 0,
  RaftRoleType_Candidate = 1,
  RaftRoleType_Leader = 2,
  RaftRoleType_MaxCnt = 3,
};

}  // namespace zelbim::clustermgr
