#include "zelbim/clustermgr/raft_cluster_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/clustermgr/cluster_log.h"
#include "zelbim/clustermgr/forward.h"

namespace zelbim::clustermgr {
namespace {

// A node id as the area names nodes: Base58 of 32 bytes.
std::string NodeId(char fill) { return keystore::adapter::base58::Encode(std::string(32, fill)); }

class RaftClusterManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetClusterLogs();
    SetLogDataDir(dir_.Sub("logData"));
    OpenRounds();
  }
  void TearDown() override {
    SetClusterManager(nullptr);
    ResetClusterLogs();
    // Stop fails only on a store the test already stopped.
    if (auto s = GlobalFileStore()) (void)s->Stop();
    SetGlobalFileStore(nullptr);
    SetLogDataDir(std::string(kDefaultLogDataDir));
  }
  void OpenRounds() {
    // Stop fails only on a store the test already stopped.
    if (auto s = GlobalFileStore()) (void)s->Stop();
    auto s = OpenRoundStore();
    ASSERT_TRUE(s) << s.error().message();
    SetGlobalFileStore(*s);
  }
  std::shared_ptr<RaftClusterManager> StartAlone() {
    auto m = RaftClusterManager::New({.selfId = self_, .nodes = {}, .hasSession = {}, .queueTask = {}});
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return nullptr;
    auto st = (*m)->StartRounds();
    EXPECT_TRUE(st) << st.error().message();
    return *m;
  }

  utils::testutil::TempDir dir_{"raft_cluster"};
  const std::string self_ = NodeId('\x05');
};

TEST_F(RaftClusterManagerTest, OneNodeMastersEveryClusterInTheNextRound) {
  auto m = StartAlone();
  ASSERT_TRUE(m);
  SetClusterManager(m);
  for (int64_t vid = 1; vid <= CLUSTER_CNT; ++vid) {
    auto c = m->Cluster(vid);
    ASSERT_TRUE(c) << vid;
    EXPECT_TRUE(c->inCluster) << vid;
    EXPECT_EQ(c->masterNodeId, self_) << vid;
    EXPECT_EQ(c->round, 1) << vid;
    EXPECT_EQ(c->sortNodes, std::vector<std::string>{self_}) << vid;
    ASSERT_EQ(c->nodes.size(), 1u) << vid;
    EXPECT_EQ(c->nodes[0].Id, self_) << vid;
    auto info = GetClusterRoundWithFileStore(vid);
    ASSERT_TRUE(info) << vid;
    EXPECT_EQ(info->Round, 1) << vid;
    EXPECT_EQ(info->Master, self_) << vid;
    EXPECT_EQ(GetClusterRoundMasterWithFileStore(vid, 1), self_) << vid;
    auto member = AreaClusterMember(vid);
    ASSERT_TRUE(member) << vid;
    EXPECT_TRUE(member->InCluster);
    EXPECT_EQ(member->NodeIds, std::set<std::string>{self_});
  }
  for (int64_t vid : {int64_t{0}, int64_t{1001}, COMMON_TASK}) EXPECT_FALSE(m->Cluster(vid)) << vid;
  // The lookups answer from it.
  EXPECT_EQ(GetMasterNodeByVid(5), self_);
  EXPECT_EQ(GetServerNodesByVid(5), std::vector<std::string>{self_});
  EXPECT_EQ(GetAllRaftNode(), std::vector<std::string>{self_});
  EXPECT_EQ(GetAllOnlineNode(), std::vector<std::string>{self_});
  EXPECT_TRUE(InCluster(std::string(32, '\x01'), ""));
  EXPECT_TRUE(IsPusherForAddrAndToken(std::string(32, '\x01'), ""));
  // No cluster log was opened for it.
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("logData/db-1")));

  // Each start takes the stored round plus one, whatever was stored last.
  go_protos::ClusterRoundInfo later;
  later.Round = 41;
  later.Master = "someone";
  ASSERT_TRUE(SaveClusterRoundWithFileStore(9, later.Marshal()));
  OpenRounds();
  auto again = StartAlone();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Cluster(1)->round, 2);
  EXPECT_EQ(again->Cluster(9)->round, 42);
  EXPECT_EQ(again->Record(9)->LastRound(), 0);
  EXPECT_EQ(GetClusterRoundWithFileStore(9)->Round, 42);
  EXPECT_EQ(GetClusterRoundWithFileStore(9)->Master, self_);
  EXPECT_EQ(GetClusterRoundMasterWithFileStore(1, 2), self_);
  EXPECT_EQ(GetClusterRoundMasterWithFileStore(9, 42), self_);
}

TEST_F(RaftClusterManagerTest, TheStartTakesEachLogsProgressFromDisk) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(MasterAddLog(7, 706, "x", 4));
  ResetClusterLogs();
  auto m = StartAlone();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Record(7)->logSeq.load(), 3u);
  EXPECT_EQ(m->Record(7)->logRound.load(), 4);
  EXPECT_EQ(m->Record(8)->logSeq.load(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("logData/db-8")));
}

TEST_F(RaftClusterManagerTest, TheStartNeedsTheRoundStore) {
  EXPECT_TRUE(GlobalFileStore()->Stop());
  SetGlobalFileStore(nullptr);
  auto m = RaftClusterManager::New({.selfId = self_, .nodes = {self_}, .hasSession = {}, .queueTask = {}});
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->StartRounds().error(), GLOBAL_FILE_STORE_IS_NIL);
  EXPECT_EQ((*m)->Cluster(1)->masterNodeId, "");
}

TEST_F(RaftClusterManagerTest, SettingsThatNameNoNodeAreRefused) {
  EXPECT_EQ(RaftClusterManager::New({.selfId = "", .nodes = {}, .hasSession = {}, .queueTask = {}}).error(), kErrNoSelfId);
  EXPECT_EQ(RaftClusterManager::New({.selfId = self_, .nodes = {"0OIl"}, .hasSession = {}, .queueTask = {}}).error(), kErrBadNodeId);
  EXPECT_EQ(RaftClusterManager::New({.selfId = self_, .nodes = {""}, .hasSession = {}, .queueTask = {}}).error(), kErrBadNodeId);
}

TEST_F(RaftClusterManagerTest, OtherNodesAreOnlineWhileASessionLeadsToThem) {
  const std::string a = NodeId('\x01'), b = NodeId('\x02'), c = NodeId('\x03');
  std::set<std::string> sessions = {b};
  auto m = RaftClusterManager::New(
      {.selfId = self_, .nodes = {c, a, b, a}, .hasSession = [&](const std::string& id) { return sessions.contains(id); },
       .queueTask = {}});
  ASSERT_TRUE(m);
  SetClusterManager(*m);
  std::vector<std::string> sorted = {a, b, c, self_};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(GetAllRaftNode(), sorted);
  const auto nodes = GetRaftNodes();
  ASSERT_TRUE(nodes);
  for (const auto& n : *nodes) {
    const RaftNodeState want = n.Id == self_ ? RaftNodeState_Service
                               : n.Id == b   ? RaftNodeState_Online
                                             : RaftNodeState_Offline;
    EXPECT_EQ(n.State, want) << n.Id;
  }
  std::vector<std::string> online = {b, self_};
  std::sort(online.begin(), online.end());
  EXPECT_EQ(GetAllOnlineNode(), online);
  EXPECT_TRUE((*m)->IsOnlineNode(b));
  EXPECT_FALSE((*m)->IsOnlineNode(a));
  EXPECT_FALSE((*m)->IsOnlineNode(NodeId('\x09')));  // unknown, even with a session
  // A raft node is known whether online or not; a near miss is not.
  for (const auto& id : sorted) {
    EXPECT_TRUE((*m)->IsRaftNode(id)) << id;
    EXPECT_TRUE(IsKnownClusterNodeText(id)) << id;
    EXPECT_FALSE((*m)->IsRaftNode(id.substr(0, id.size() - 1))) << id;
    EXPECT_FALSE((*m)->IsRaftNode(id + "1")) << id;
  }
  EXPECT_TRUE(IsKnownClusterNode(std::string(32, '\x01')));
  for (const std::string& id : {NodeId('\x09'), NodeId('\x00'), std::string()}) {
    EXPECT_FALSE((*m)->IsRaftNode(id)) << id;
    EXPECT_FALSE(IsKnownClusterNodeText(id)) << id;
  }
  sessions = {a, b, c, NodeId('\x09')};
  EXPECT_EQ(GetAllOnlineNode().size(), 4u);
  SetClusterManager(nullptr);
  EXPECT_TRUE(GetAllOnlineNode().empty());
  EXPECT_TRUE(GetAllRaftNode().empty());
}

TEST_F(RaftClusterManagerTest, WithOtherNodesEveryNodeIsAMemberAndNoMasterIsSet) {
  std::vector<std::string> all;
  for (char f = 1; f <= 4; ++f) all.push_back(NodeId(f));
  all.push_back(self_);
  std::sort(all.begin(), all.end());
  go_protos::ClusterRoundInfo stored;
  stored.Round = 6;
  stored.Master = all[0];
  ASSERT_TRUE(SaveClusterRoundWithFileStore(2, stored.Marshal()));
  auto m = RaftClusterManager::New({.selfId = self_, .nodes = all, .hasSession = {}, .queueTask = {}});
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->StartRounds());
  for (int64_t vid : {int64_t{1}, int64_t{2}, int64_t{1000}}) {
    auto c = (*m)->Cluster(vid);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->sortNodes, all);
    EXPECT_TRUE(c->inCluster);
    EXPECT_EQ(c->masterNodeId, "");
    EXPECT_EQ(AreaClusterMember(vid)->NodeIds, std::set<std::string>(all.begin(), all.end()));
  }
  EXPECT_EQ((*m)->Cluster(2)->round, 6);
  EXPECT_EQ((*m)->Cluster(1)->round, 0);
  // Nothing is saved without a master.
  EXPECT_EQ(GetClusterRoundWithFileStore(2)->Round, 6);
  EXPECT_FALSE(GetClusterRoundWithFileStore(1));
  // Only self is online: the others hold no session.
  EXPECT_EQ((*m)->OnlineMembers(1), std::vector<std::string>{self_});
}

TEST_F(RaftClusterManagerTest, MoreThanFiveNodesAreRefused) {
  std::vector<std::string> others;
  for (char f : {1, 2, 3, 4, 6}) others.push_back(NodeId(f));
  // Five others and this node: six.
  auto six = RaftClusterManager::New({.selfId = self_, .nodes = others, .hasSession = {}, .queueTask = {}});
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), kErrTooManyClusterNodes);
  // This node listed among five is five.
  others.back() = self_;
  EXPECT_TRUE(RaftClusterManager::New({.selfId = self_, .nodes = others, .hasSession = {}, .queueTask = {}}));
}

TEST_F(RaftClusterManagerTest, PrintingTheSummaryAdvancesTheTerm) {
  auto m = StartAlone();
  ASSERT_TRUE(m);
  m->Record(3)->SetMaster(NodeId('\x01'), 2);
  EXPECT_EQ(m->Record(3)->LastMasterId(), self_);
  rive2duraz::engine::testing::LogCapture logs;
  m->PrintDBClusterInfo();
  m->PrintDBClusterInfo();
  EXPECT_EQ(m->Term(), 2);
  EXPECT_EQ(logs.Count("current term: 1"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("current term: 2"), 1);
  EXPECT_EQ(logs.Count("挂载的db count: 1000, list: [1 2 3 4 "), 2);
  EXPECT_EQ(logs.Count("其中是主节点的dbCount: 999, list: [1 2 4 5 "), 2);
  EXPECT_EQ(logs.Count("================集群组建完成==================="), 2);
}

}  // namespace
}  // namespace zelbim::clustermgr
