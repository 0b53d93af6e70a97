#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "host/cluster_tasks.h"
#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/chat/common/pipeline_handler.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/clustermgr/p2p_task_db.h"
#include "zelbim/clustermgr/testing/fake_cluster_manager.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/protos/task_info.pb.h"
#include "zelbim/testing/im_area.h"

namespace overlay_host {
namespace {

namespace cm = zelbim::clustermgr;
using rive2duraz::engine::testing::Eventually;

// The service's loopback area, the process's store registry and a cluster
// manager that knows the god node as a cluster node.
class StartClusterTasksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static auto* dir = new utils::testutil::TempDir("cluster_tasks");
    zelbim::imdb::db::Settings s;
    s.root = dir->Sub("imdb");
    (void)zelbim::imdb::db::ConfigureDefaultRegistry(s);  // kept when set already
  }
  StartClusterTasksTest() { cluster.fake().SetRaftNodes({{godText, cm::RaftNodeState_Online}}); }

  zelbim::testing::ImArea im;
  cm::testing::ScopedClusterManager cluster;
  const std::string godText = keystore::adapter::base58::Encode(im.god.raw);
};

// A task to a cluster node goes out through the service's area until the
// node confirms it with 24023; the same confirmation from a node the cluster
// manager does not know is ignored.
TEST_F(StartClusterTasksTest, ConfirmedByTheReceiversAnswer) {
  const std::string serverText = keystore::adapter::base58::Encode(im.server.raw);

  std::atomic<int> godGot{0}, serverGot{0};
  // Each receiver confirms the forward it was sent, as the device-proxy handler does.
  const auto confirmer = [](rive2duraz::testing::Peer& node, std::atomic<int>& got) {
    node.area->MessageCenter().router().Register(
        7202,
        [&node, &got](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet&,
                      rive2duraz::message_center::Message& m) {
          go_protos::ForwardMsg f;
          if (!m.Body || !f.Unmarshal(m.Body->GetContent())) return;
          ++got;
          (void)node.area->Messaging().SendP2pMsg(cm::MSGID_CLUSTERLOG_DELETE_COMMON_TASK, m.Head.GetSender(),
                                                  cm::DeleteSendTaskMsgJson(f.TaskHash, f.Vid));
        },
        false);
  };
  confirmer(im.god, godGot);
  confirmer(im.server, serverGot);

  StartClusterTasks(*im.app.area);
  const auto managers = cm::GetTaskManagers();
  ASSERT_TRUE(managers.Common);
  EXPECT_EQ(cm::TaskManagerTransfer(), managers.Transfer);

  const auto queue = [&](const std::string& to) {
    cm::Task t;
    t.To = to;
    t.MsgId = 7202;
    t.ClusterId = 5;
    t.LogIndex = 1;
    t.BuildHash();
    t.Data = cm::NewForwardMsg(5, "record", t.Hash).Marshal();
    EXPECT_TRUE(managers.Common->AddTaskDataToDbV2(t));
    return t.Hash;
  };
  queue(im.server.raw);
  queue(im.god.raw);
  auto& pump = managers.Common->Pump();
  EXPECT_TRUE(Eventually([&] { return pump.LiveTasks(godText, cm::TASK_COMMON) == 0; }));
  // The server got its task (and answered) but is no cluster node.
  EXPECT_TRUE(Eventually([&] { return serverGot.load() >= 2; }));
  EXPECT_EQ(pump.LiveTasks(serverText, cm::TASK_COMMON), 1u);
  cm::SetTaskManagers({});
}

// The forwards the host takes are kept in its task store: the same task
// sent to the host's next process is confirmed, not passed on again.
TEST_F(StartClusterTasksTest, ForwardsTakenOutliveTheProcess) {
  cm::DbCluster c;
  c.inCluster = true;
  c.masterNodeId = godText;
  cluster.fake().SetEveryCluster(c);
  StartClusterTasks(*im.app.area);
  const auto managers = cm::GetTaskManagers();
  ASSERT_TRUE(managers.Forward);

  go_protos::ForwardMsg fm = cm::NewForwardMsg(5, "request", "taken-once");
  fm.MsgID = 706;
  const auto send = [&] {
    rive2duraz::message_center::Message m;
    m.Head.Sender = im.god.raw;
    auto& b = m.Body.emplace();
    b.MessageId = cm::MSGID_CLUSTER_FORWARD_MSG;
    b.Content = fm.Marshal();
    return zelbim::chat::common::HandleForwardMsg(nullptr, {}, m);
  };
  ASSERT_TRUE(send());
  auto& pump = managers.Forward->Pump();
  EXPECT_EQ(pump.LiveTasks(godText, cm::TASK_FORWORD), 1u);
  auto taken = cm::ForwardTaken(zelbim::imdb::db::GetDB(cm::kTaskStoreAddr), godText + "_taken-once");
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
  zelbim::chat::common::ForgetTakenForwards();  // the process ends; the store stays
  ASSERT_TRUE(send());
  EXPECT_EQ(pump.LiveTasks(godText, cm::TASK_FORWORD), 1u);
  zelbim::chat::common::SetPipelineRoutes({});
  cm::SetTaskManagers({});
}

}  // namespace
}  // namespace overlay_host
