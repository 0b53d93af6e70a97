/*
 * Runs one node's part in the clusters: a round store, a raft cluster manager over it and, with
 * two or more raft nodes, elections. StartCluster opens the store and starts the rounds,
 * StartElections then adds the elections to the same ClusterHost, and StopCluster takes everything
 * down in reverse. The manager and the store are also installed as process-wide globals, so
 * starting sets them and stopping clears them.
 */
#include "host/cluster_host.h"

#include <algorithm>
#include <limits>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/area.h"
#include "zelbim/clustermgr/cluster_log.h"
#include "zelbim/clustermgr/p2p_task.h"

namespace overlay_host {

namespace clustermgr = zelbim::clustermgr;

// The returned check holds the area weakly, so it does not keep it alive; once the area is gone or
// destroyed, every node counts as having no session.
std::function<bool(const std::string&)> AreaSessionCheck(std::weak_ptr<rive2duraz::Area> area) {
  return [area = std::move(area)](const std::string& nodeId) {
    auto a = area.lock();
    if (!a || a->Destroyed()) return false;
    // Sessions are named by the peer's raw address.
    const std::string raw = keystore::adapter::base58::Decode(nodeId);
    return !raw.empty() && a->SessionEngine().GetSession(a->AreaName(), raw) != nullptr;
  };
}

// An empty node list becomes this node alone. On failure the caller gets only the error, with the
// store already stopped and its global cleared.
utils::Result<ClusterHost> StartCluster(const std::string& selfId, const std::vector<std::string>& clusterNodes,
                                        std::function<bool(const std::string&)> hasSession) {
  auto rounds = clustermgr::OpenRoundStore();
  if (!rounds) return utils::Fail(rounds.error());
  clustermgr::SetGlobalFileStore(*rounds);
  ClusterHost host{nullptr, *rounds, nullptr};
  std::vector<std::string> nodes = clusterNodes;
  if (nodes.empty()) nodes.push_back(selfId);
  auto m = clustermgr::RaftClusterManager::New({.selfId = selfId, .nodes = nodes, .hasSession = std::move(hasSession),
                                                 .queueTask = [](const clustermgr::Task& t, int64_t taskClass,
                                                                 uint64_t msgId, bool isBatch) {
                                                   return clustermgr::DefaultTaskPump().AddP2pTaskInfoV2(
                                                       t, taskClass, msgId, isBatch);
                                                 }});
  if (!m) {
    // host.manager is still null here, so this only resets the cluster logs and releases the
    // store.
    StopCluster(host);
    return utils::Fail(m.error());
  }
  if (auto st = (*m)->StartRounds(); !st) {
    StopCluster(host);
    return utils::Fail(st.error());
  }
  host.manager = *m;
  // Published only after the rounds have started, so a failed start leaves the global manager as
  // it was.
  clustermgr::SetClusterManager(host.manager);
  return host;
}

// Does nothing without a manager, with elections already present, or with fewer than two raft
// nodes.
void StartElections(ClusterHost& host, clustermgr::ClusterElections::Options o) {
  if (!host.manager || host.elections || host.manager->RaftNodes().size() < 2) return;
  // Both log hooks copy o.links, so they must be set before o is moved into the elections, and
  // they are in place before Start.
  host.manager->SetReconcileLog(
      clustermgr::MakeReconcileLog(host.manager->SelfId(), o.links, host.manager->StopToken()));
  host.manager->SetRepairLog(clustermgr::MakeRepairLog(host.manager->SelfId(), o.links));
  host.elections = std::make_shared<clustermgr::ClusterElections>(host.manager, std::move(o));
  host.elections->Start();
}

// A second call finds the fields null and only resets the cluster logs again.
void StopCluster(ClusterHost& host) {
  // First: a reconciliation pausing in an announcement's handler ends.
  if (host.manager) host.manager->RequestStop();
  if (host.elections) {
    host.elections->Stop();
    host.elections.reset();
  }
  // The globals are cleared only if they are still this host's, so one installed by another host
  // stays.
  if (host.manager && clustermgr::GetClusterManager() == host.manager) clustermgr::SetClusterManager(nullptr);
  host.manager.reset();
  clustermgr::ResetClusterLogs();
  if (host.rounds) {
    if (clustermgr::GlobalFileStore() == host.rounds) clustermgr::SetGlobalFileStore(nullptr);
    // Stop fails only on a store already stopped.
    (void)host.rounds->Stop();
    host.rounds.reset();
  }
}

std::string ClusterSummary(const ClusterHost& host) {
  if (!host.manager) return "cluster none";
  int clusters = 0, mastered = 0;
  int64_t lo = std::numeric_limits<int64_t>::max(), hi = 0;
  for (int64_t vid = 1; vid <= clustermgr::CLUSTER_CNT; ++vid) {
    auto c = host.manager->Cluster(vid);
    if (!c) continue;
    ++clusters;
    if (c->masterNodeId == host.manager->SelfId()) ++mastered;
    lo = std::min(lo, c->round);
    hi = std::max(hi, c->round);
  }
  // With no cluster found lo still holds the int64 maximum, so the range would print wrongly; this
  // makes it "round 0-0". Clusters at rounds 3 and 7 print "round 3-7".
  if (clusters == 0) lo = 0;
  return "cluster nodes " + std::to_string(host.manager->RaftNodes().size()) + " clusters " +
         std::to_string(clusters) + " master " + std::to_string(mastered) + " round " + std::to_string(lo) + "-" +
         std::to_string(hi);
}

}  // namespace overlay_host
