/*
 * Checks the manager lookups with no manager installed and then against a fake one. The fake's
 * clusters sit at the ids that two fixed addresses hash to, so the address lookups run the real
 * hash and still have known answers. The installed manager is process-wide, so each case sets the
 * one it needs and the fixture removes its own afterwards.
 */
#include "zelbim/clustermgr/cluster_manager.h"

#include <gtest/gtest.h>

#include <string>

#include "zelbim/clustermgr/testing/fake_cluster_manager.h"

namespace zelbim::clustermgr {
namespace {

using testing::FakeClusterManager;

// Cluster ids and positions from a python rendering of the hash:
// 32 x 0x01 is "4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi": id 701, with
// token "x" id 429, |h| mod 3 = 0; 32 x 0x02 is id 195, token "x" 923,
// |h| mod 3 = 2.
const std::string kOnes(32, '\x01');
// Both addresses live as long as the process, so the string views that the case table below takes
// of them stay valid.
const std::string kTwos(32, '\x02');

TEST(ClusterManagerTest, WithoutManagerEveryLookupGivesItsEmptyAnswer) {
  SetClusterManager(nullptr);
  EXPECT_TRUE(GetAllOnlineNode().empty());
  EXPECT_TRUE(GetAllRaftNode().empty());
  EXPECT_FALSE(GetRaftNodes().has_value());
  // 701 is within the allowed range, so the empty answer comes from the missing manager and not
  // from the range check.
  EXPECT_EQ(GetMasterNodeByVid(701), "");
  EXPECT_TRUE(GetServerNodesByVid(701).empty());
  EXPECT_EQ(GetMasterNodeIdByAddrAndToken(kOnes, ""), "");
  EXPECT_FALSE(InCluster(kOnes, ""));
  EXPECT_FALSE(IsPusherForAddrAndToken(kOnes, ""));
}

class WithManager : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_->SetSelf("me");
    // The master stands in the middle of nodes on purpose for the order check: copying the list as
    // it is would put n1 first.
    fake_->SetCluster(701, {.inCluster = true,
                            .masterNodeId = "m701",
                            .nodes = {{"n1", 1}, {"m701", 2}, {"n2", 3}},
                            .sortNodes = {"me", "n1", "n2"}});
    // This node is last here but first in 701. An address at position 0 therefore finds this node
    // in one cluster and n1 in the other.
    fake_->SetCluster(429, {.inCluster = false, .masterNodeId = "m429", .nodes = {}, .sortNodes = {"n1", "n2", "me"}});
    // A member cluster with neither a master nor sorted nodes: InCluster is true while the master
    // is empty and there is no pusher.
    fake_->SetCluster(195, {.inCluster = true, .masterNodeId = "", .nodes = {}, .sortNodes = {}});
    fake_->SetRaftNodes({{"r1", RaftNodeState_Offline}, {"r2", RaftNodeState_Service}});
    SetClusterManager(fake_);
  }
  void TearDown() override { SetClusterManager(nullptr); }
  // The fixture and the installed slot share this object, so a SetCluster made later in a case is
  // seen by the next lookup without installing again.
  std::shared_ptr<FakeClusterManager> fake_ = std::make_shared<FakeClusterManager>();
};

TEST_F(WithManager, MasterByClusterId) {
  struct Case {
    int64_t vid;
    const char* want;
  };
  // Id 5 is in range but not held by the fake, while 0, -1 and 1001 fall outside the range; both
  // kinds give an empty master.
  const Case cases[] = {{701, "m701"}, {429, "m429"}, {0, ""}, {1001, ""}, {-1, ""}, {5, ""}};
  for (const auto& c : cases) EXPECT_EQ(GetMasterNodeByVid(c.vid), c.want) << c.vid;
  // An out-of-range id reaches the manager only for the node list.
  fake_->SetCluster(1001, {.inCluster = false, .masterNodeId = "far", .nodes = {}, .sortNodes = {}});
  EXPECT_EQ(GetMasterNodeByVid(1001), "");
  // The fake's cluster has no nodes at all, yet its master is listed.
  EXPECT_EQ(GetServerNodesByVid(1001), std::vector<std::string>{"far"});
}

TEST_F(WithManager, ServerNodesMasterFirstWithoutRepeat) {
  EXPECT_EQ(GetServerNodesByVid(701), (std::vector<std::string>{"m701", "n1", "n2"}));
  EXPECT_TRUE(GetServerNodesByVid(5).empty());
}

TEST_F(WithManager, AddressLookups) {
  struct Case {
    const char* name;
    std::optional<std::string_view> addr;
    std::string_view token;
    const char* master;
    bool in;
    bool pusher;
  };
  const Case cases[] = {
      {"own cluster, position 0 is this node", kOnes, "", "m701", true, true},
      // The token picks cluster 429, whose position 0 is another node: the
      // token never moves the position.
      {"token x", kOnes, "x", "m429", false, false},
      {"cluster without sorted nodes", kTwos, "", "", true, false},
      {"unknown cluster", kTwos, "x", "", false, false},
      {"missing address", std::nullopt, "", "", false, false},
      {"empty address", std::string_view(), "", "", false, false},
  };
  // Each row runs all three lookups, since they must agree on the cluster. The twos with token "x"
  // hash to 923, which the fake doesn't hold, so each gives its empty answer.
  for (const auto& c : cases) {
    EXPECT_EQ(GetMasterNodeIdByAddrAndToken(c.addr, c.token), c.master) << c.name;
    EXPECT_EQ(InCluster(c.addr, c.token), c.in) << c.name;
    EXPECT_EQ(IsPusherForAddrAndToken(c.addr, c.token), c.pusher) << c.name;
  }
  // Position 2 of 3 for the twos.
  fake_->SetCluster(195, {.inCluster = true, .masterNodeId = "", .nodes = {}, .sortNodes = {"a", "b", "me"}});
  EXPECT_TRUE(IsPusherForAddrAndToken(kTwos, ""));
}

TEST_F(WithManager, NodeLists) {
  EXPECT_EQ(GetAllRaftNode(), (std::vector<std::string>{"r1", "r2"}));
  // r1 is offline and so is missing here, though the raft list above still names it.
  EXPECT_EQ(GetAllOnlineNode(), std::vector<std::string>{"r2"});
  ASSERT_TRUE(GetRaftNodes().has_value());
  EXPECT_EQ(GetRaftNodes()->at(1).State, RaftNodeState_Service);
}

}  // namespace
}  // namespace zelbim::clustermgr
