/*
 * Keeps the process's one installed cluster manager in an atomic slot and answers the lookups from
 * it. Each lookup takes its own shared pointer, so a manager replaced meanwhile stays alive until
 * the call ends. The address lookups first hash the raw address and token to a cluster id, then
 * read a copy of that cluster.
 */
#include "zelbim/clustermgr/cluster_manager.h"

#include <atomic>

#include "keystore/adapter/base58/base58.h"
#include "zelbim/bean/virtual_cluster.h"

namespace zelbim::clustermgr {
namespace {

// Allocated once and never deleted, so the slot is still valid for tasks that run while static
// objects are being destroyed at exit.
std::atomic<std::shared_ptr<ClusterManager>>& Installed() {
  static auto* const m = new std::atomic<std::shared_ptr<ClusterManager>>();  // lives for the process
  return *m;
}

std::optional<DbCluster> ClusterOf(const std::shared_ptr<ClusterManager>& m, std::optional<std::string_view> addr,
                                   std::string_view token) {
  // The address is checked before it is hashed, so a missing or empty one belongs to no cluster
  // instead of to whichever its hash would name.
  if (!m || !addr || addr->empty()) return std::nullopt;
  return m->Cluster(bean::GetVirtualClusterIdByAddrAndToken(addr, token));
}

}  // namespace

void SetClusterManager(std::shared_ptr<ClusterManager> m) { Installed().store(std::move(m)); }
std::shared_ptr<ClusterManager> GetClusterManager() { return Installed().load(); }

utils::Status AddP2pTaskInfoV2(const Task& t, int64_t taskClass, uint64_t msgId, bool isBatch) {
  auto m = GetClusterManager();
  if (!m) return utils::Fail(kErrNoTaskPump);
  return m->AddP2pTaskInfoV2(t, taskClass, msgId, isBatch);
}

TaskManagerCommon GetTaskManagerCommon() {
  auto m = GetClusterManager();
  return m ? m->CommonTaskManager() : TaskManagerCommon{};
}

std::vector<std::string> GetAllOnlineNode() {
  auto m = GetClusterManager();
  return m ? m->OnlineNodes() : std::vector<std::string>{};
}

std::vector<std::string> GetAllRaftNode() {
  std::vector<std::string> ids;
  if (auto nodes = GetRaftNodes()) {
    // The list is this function's own copy, so the ids can be moved out. Offline nodes are
    // included, as no state is checked.
    for (auto& n : *nodes) ids.push_back(std::move(n.Id));
  }
  return ids;
}

std::optional<std::vector<RaftNode>> GetRaftNodes() {
  auto m = GetClusterManager();
  // No manager gives nullopt, which differs from a manager that knows no nodes and gives an empty
  // list.
  if (!m) return std::nullopt;
  return m->RaftNodes();
}

std::string GetMasterNodeByVid(int64_t vid) {
  if (vid < 1 || vid > bean::VIRTUAL_CLUSTER_CNT) return "";
  auto m = GetClusterManager();
  if (!m) return "";
  auto c = m->Cluster(vid);
  return c ? c->masterNodeId : "";
}

std::vector<std::string> GetServerNodesByVid(int64_t vid) {
  std::vector<std::string> out;
  auto m = GetClusterManager();
  if (!m) return out;
  auto c = m->Cluster(vid);
  if (!c) return out;
  // The master goes in first even if nodes doesn't hold it, and the loop then skips its id. Nodes
  // n1, m, n2 with master m give m, n1, n2.
  out.push_back(c->masterNodeId);
  for (const auto& n : c->nodes) {
    if (n.Id != c->masterNodeId) out.push_back(n.Id);
  }
  return out;
}

std::string GetMasterNodeIdByAddrAndToken(std::optional<std::string_view> addr, std::string_view token) {
  if (!addr || addr->empty()) return "";
  const int64_t vid = bean::GetVirtualClusterIdByAddrAndToken(addr, token);
  if (vid == 0) return "";
  return GetMasterNodeByVid(vid);
}

bool InCluster(std::optional<std::string_view> addr, std::string_view token) {
  auto c = ClusterOf(GetClusterManager(), addr, token);
  return c && c->inCluster;
}

bool IsPusherForAddrAndToken(std::optional<std::string_view> addr, std::string_view token) {
  auto m = GetClusterManager();
  auto c = ClusterOf(m, addr, token);
  // An empty sortNodes has to be ruled out before the modulo below, which would divide by zero. A
  // cluster found here also proves that addr holds a value, which the next line dereferences.
  if (!c || c->sortNodes.empty()) return false;
  const int64_t h = bean::WrappingAbs(bean::AddressTextHash(keystore::adapter::base58::Encode(*addr)));
  // The one hash -2^63 stays negative and indexes nothing: never the pusher.
  if (h < 0) return false;
  // With three sorted nodes and a hash that leaves remainder 2, the pusher is sortNodes[2]. Nodes
  // agree on one pusher only while they hold the same members in the same order.
  const auto pos = static_cast<std::size_t>(h % static_cast<int64_t>(c->sortNodes.size()));
  return c->sortNodes[pos] == m->SelfId();
}

}  // namespace zelbim::clustermgr
