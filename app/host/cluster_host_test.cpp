/*
 * Drives the host's cluster through start, election and stop, with its stores on disk in a
 * temporary directory. The manager, the round store and the log directory are installed
 * process-wide, so the checks read them both through the returned host and through the global
 * lookups. A test that starts a cluster stops it again before it ends, because whatever stayed
 * installed would be seen by the next test.
 */
#include "host/cluster_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/nodestore/address/address.h"
#include "rive2duraz/testing/area_peer.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/clustermgr/cluster_log.h"

namespace overlay_host {
namespace {

namespace clustermgr = zelbim::clustermgr;

class ClusterHostTest : public ::testing::Test {
 protected:
  // Must come before StartCluster, which opens its round store below this directory. TearDown puts
  // the default back, since the setting outlives the fixture.
  void SetUp() override { clustermgr::SetLogDataDir(dir_.Sub("logData")); }
  void TearDown() override { clustermgr::SetLogDataDir(std::string(clustermgr::kDefaultLogDataDir)); }
  utils::testutil::TempDir dir_{"cluster_host"};
  const std::string self_ = keystore::adapter::base58::Encode(std::string(32, '\x07'));
};

TEST_F(ClusterHostTest, AloneTheHostMastersEveryClusterOneRoundLaterAtEachStart) {
  // Both passes share one directory, so the second start finds the first one's rounds on disk: the
  // summary ends in "round 1-1", then in "round 2-2".
  for (int start = 1; start <= 2; ++start) {
    auto host = StartCluster(self_, {}, nullptr);
    ASSERT_TRUE(host) << host.error().message();
    EXPECT_EQ(ClusterSummary(*host), "cluster nodes 1 clusters 1000 master 1000 round " + std::to_string(start) + "-" +
                                         std::to_string(start));
    EXPECT_EQ(clustermgr::GetClusterManager(), host->manager);
    EXPECT_EQ(clustermgr::GetMasterNodeByVid(1000), self_);
    EXPECT_EQ(clustermgr::GlobalFileStore(), host->rounds);
    EXPECT_EQ(clustermgr::GetClusterRoundMasterWithFileStore(17, start), self_);
    // The master appends to the cluster's log.
    auto log = clustermgr::MasterAddLog(17, 706, "x", host->manager->Cluster(17)->round);
    ASSERT_TRUE(log) << log.error().message();
    // Cluster 17's log also outlives the stop: the first pass appends index 1 in round 1, the
    // second index 2 in round 2.
    EXPECT_EQ(log->Index, static_cast<uint64_t>(start));
    EXPECT_EQ(log->Round, start);
    StopCluster(*host);
    EXPECT_FALSE(clustermgr::GetClusterManager());
    EXPECT_FALSE(clustermgr::GlobalFileStore());
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Sub("logData/round")));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Sub("logData/db-17")));
}

TEST_F(ClusterHostTest, AClusterNodeThatIsNoIdLeavesNothingInstalled) {
  auto host = StartCluster(self_, {self_, "not-base58-0OIl"}, nullptr);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), clustermgr::kErrBadNodeId);
  EXPECT_FALSE(clustermgr::GetClusterManager());
  EXPECT_FALSE(clustermgr::GlobalFileStore());
}

TEST_F(ClusterHostTest, MoreThanFiveClusterNodesAreRefusedAtStart) {
  std::vector<std::string> nodes;
  // Six distinct, well-formed ids, so only their number can be the reason for the refusal.
  for (char f = 1; f <= 6; ++f) nodes.push_back(keystore::adapter::base58::Encode(std::string(32, f)));
  auto host = StartCluster(self_, nodes, nullptr);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), clustermgr::kErrTooManyClusterNodes);
  EXPECT_FALSE(clustermgr::GetClusterManager());
}

TEST_F(ClusterHostTest, WithTheOtherNodeAwayTheElectionsMakeThisNodeMasterOfEveryCluster) {
  const std::string other = keystore::adapter::base58::Encode(std::string(32, '\x08'));
  // The session check always answers false, which keeps the other node offline for the whole test.
  auto host = StartCluster(self_, {self_, other}, [](const std::string&) { return false; });
  ASSERT_TRUE(host) << host.error().message();
  // Starting with a second node claims nothing: rounds stay at 0 until the elections run, and
  // winning one moves each cluster to round 1.
  EXPECT_EQ(ClusterSummary(*host), "cluster nodes 2 clusters 1000 master 0 round 0-0");
  std::atomic<int> settled{0};
  StartElections(*host, {.election = {}, .links = {}, .checkEvery = std::chrono::milliseconds(50),
                         .settled = [&] { ++settled; }});
  ASSERT_TRUE(host->elections);
  EXPECT_TRUE(rive2duraz::testing::Eventually([&] { return settled.load() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(ClusterSummary(*host), "cluster nodes 2 clusters 1000 master 1000 round 1-1");
  EXPECT_EQ(clustermgr::GetClusterRoundMasterWithFileStore(5, 1), self_);
  StopCluster(*host);
  EXPECT_FALSE(host->elections);
}

TEST_F(ClusterHostTest, WithoutAnAreaNoNodeHasASession) {
  // The empty braces make a weak pointer that owns nothing, the same case as an area already
  // destroyed.
  EXPECT_FALSE(AreaSessionCheck({})(self_));
}

TEST_F(ClusterHostTest, AnotherNodeIsOnlineWhileTheAreaHasASessionToIt) {
  using rive2duraz::nodestore::address::B58String;
  rive2duraz::testing::Peer a('\x61', "machineA");
  rive2duraz::testing::Peer b('\x62', "machineB");
  const std::string idA = B58String(a.raw), idB = B58String(b.raw);
  auto host = StartCluster(idA, {idA, idB}, AreaSessionCheck(a.area));
  ASSERT_TRUE(host) << host.error().message();
  // This node counts as online without a session to itself, while GetAllRaftNode lists the
  // configured nodes whether online or not.
  EXPECT_EQ(clustermgr::GetAllOnlineNode(), std::vector<std::string>{idA});
  EXPECT_EQ(clustermgr::GetAllRaftNode().size(), 2u);
  // With another node the host does not master the clusters on its own.
  EXPECT_EQ(clustermgr::GetMasterNodeByVid(1), "");

  ASSERT_TRUE(a.Dial(b));
  EXPECT_TRUE(host->manager->IsOnlineNode(idB));
  EXPECT_EQ(clustermgr::GetAllOnlineNode().size(), 2u);
  // There may be more than one session to b, and a single open one would keep it online. The loss
  // is polled for because it need not show as soon as Close returns.
  for (const auto& s : a.g->GetEngine().GetSessionAll(rive2duraz::testing::kArea, b.raw)) s->Close();
  EXPECT_TRUE(rive2duraz::testing::Eventually([&] { return !host->manager->IsOnlineNode(idB); }));
  EXPECT_EQ(clustermgr::GetAllOnlineNode(), std::vector<std::string>{idA});
  StopCluster(*host);
}

}  // namespace
}  // namespace overlay_host
