// The host's messaging cluster: built at start from the setting
// "clusterNodes" (Base58 node ids, this node's own when empty), its round
// store opened as "logData/round", and installed for the lookups; alone in
// its cluster the host masters all 1,000 clusters in a new round.
//
// Start and Stop run on the start-up's thread; the installed manager is
// then safe from any task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/error.h"
#include "zelbim/clustermgr/election.h"
#include "zelbim/clustermgr/raft_cluster_manager.h"
#include "zelbim/filestore/store.h"

namespace rive2duraz {
class Area;
}

namespace overlay_host {

struct ClusterHost {
  std::shared_ptr<zelbim::clustermgr::RaftClusterManager> manager;
  std::shared_ptr<zelbim::filestore::FileStore> rounds;
  // With other nodes: the clusters' elections, run from StartElections on.
  std::shared_ptr<zelbim::clustermgr::ClusterElections> elections;
};

// Whether the area holds a session to the node (Base58 id); false once the
// area is gone.
std::function<bool(const std::string& nodeId)> AreaSessionCheck(std::weak_ptr<rive2duraz::Area> area);

// Opens the round store, builds and starts the manager and installs both.
// On failure nothing stays installed.
utils::Result<ClusterHost> StartCluster(const std::string& selfId, const std::vector<std::string>& clusterNodes,
                                        std::function<bool(const std::string& nodeId)> hasSession);
// With other cluster nodes: master changes reconcile this node's log, a log
// the master's entries show to diverge is repaired, and
// every cluster elects its master now and again whenever the online nodes
// change. Call once the task managers and the cluster handlers are in place.
void StartElections(ClusterHost& host, zelbim::clustermgr::ClusterElections::Options o = {});
// Ends the elections, removes the manager, stops the open cluster logs and
// the round store.
void StopCluster(ClusterHost& host);

// "cluster nodes <n> clusters <count> master <count> round <min>-<max>".
std::string ClusterSummary(const ClusterHost& host);

}  // namespace overlay_host
