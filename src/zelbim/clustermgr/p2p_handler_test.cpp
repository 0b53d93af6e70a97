#include "zelbim/clustermgr/p2p_handler.h"

#include <gtest/gtest.h>

#include "keystore/adapter/base58/base58.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/clustermgr/p2p_task_db.h"
#include "zelbim/clustermgr/testing/fake_cluster_manager.h"

namespace zelbim::clustermgr {
namespace {

using rive2duraz::message_center::Message;

class DeleteSendTaskTest : public ::testing::Test {
 protected:
  DeleteSendTaskTest() {
    const auto make = [this](int64_t cls, uint64_t msgId) {
      return std::make_shared<TaskDbManager>(TaskDbManager::Options{
          .TaskClass = cls,
          .MsgID = msgId,
          .pump = &pump_,
          .db = [this] { return registry_.GetDB(kTaskStoreAddr); },
          .run = [](std::function<void()> f) { f(); },
      });
    };
    managers_ = {.Forward = make(TASK_FORWORD, 24020),
                 .Transfer = make(TASK_TRANSFER, 0),
                 .AddLog = make(TASK_ADDLOG, 24008),
                 .Common = make(TASK_COMMON, 0)};
    SetTaskManagers(managers_);
  }
  ~DeleteSendTaskTest() override { SetTaskManagers({}); }

  static Task MakeTask(const std::string& to, std::string hash) {
    Task t;
    t.To = to;
    t.MsgId = 7202;
    t.ClusterId = 6;
    t.LogIndex = 100;
    t.Hash = std::move(hash);
    t.Data = "d";
    return t;
  }
  void Deliver(const std::string& sender, const std::string& content, rive2duraz::engine::Packet p = {}) {
    Message m;
    m.Head.Sender = sender;
    m.Body.emplace();
    m.Body->Content = content;
    deleteP2pSendTaskHandler(nullptr, p, m);
  }
  std::size_t Live(const std::string& to, int64_t cls) {
    return pump_.LiveTasks(keystore::adapter::base58::Encode(to), cls);
  }

  const std::string node_ = std::string(32, '\x31');
  const std::string other_ = std::string(32, '\x32');
  utils::testutil::TempDir dir_{"p2p_handler"};
  imdb::db::Registry registry_{[this] {
    imdb::db::Settings s;
    s.root = dir_.Sub("imdb");
    return s;
  }()};
  TaskPump pump_{TaskPump::Options{.send = [](uint64_t, const std::string&, std::string_view) -> utils::Status {
                                     return {};
                                   },
                                   .ticking = false}};
  TaskManagers managers_;
  testing::ScopedClusterManager cluster_;
};

TEST_F(DeleteSendTaskTest, KnownNodeConfirmsWhatWasSentToIt) {
  cluster_.fake().SetRaftNodes({{keystore::adapter::base58::Encode(node_), RaftNodeState_Online},
                                {keystore::adapter::base58::Encode(other_), RaftNodeState_Online}});
  ASSERT_TRUE(managers_.Forward->AddTaskDataToDbV2(MakeTask(node_, "f")));
  ASSERT_TRUE(managers_.Common->AddTaskDataToDbV2(MakeTask(node_, "c")));
  ASSERT_TRUE(managers_.AddLog->AddTaskDataToDbV2(MakeTask(node_, "a")));
  ASSERT_TRUE(managers_.Common->AddTaskDataToDbV2(MakeTask(other_, "g")));

  Deliver(node_, DeleteSendTaskMsgJson("f", 6));
  EXPECT_EQ(Live(node_, TASK_FORWORD), 0u);
  EXPECT_EQ(Live(node_, TASK_COMMON), 1u);
  auto stored = registry_.GetDB(kTaskStoreAddr)->HGet(getTaskDbKeyV2(6, TASK_FORWORD), "f");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);

  Deliver(node_, DeleteSendTaskMsgJson("c", 6));
  Deliver(node_, DeleteSendTaskMsgJson("a", 6));
  EXPECT_EQ(Live(node_, TASK_COMMON), 0u);
  EXPECT_EQ(Live(node_, TASK_ADDLOG), 0u);
  // A hash sent to another node is that node's to confirm.
  Deliver(node_, DeleteSendTaskMsgJson("g", 6));
  EXPECT_EQ(Live(other_, TASK_COMMON), 1u);
}

TEST_F(DeleteSendTaskTest, IgnoredFromUnknownUnprovenOrMalformed) {
  ASSERT_TRUE(managers_.Common->AddTaskDataToDbV2(MakeTask(node_, "c")));
  // Unknown to the manager.
  cluster_.fake().SetRaftNodes({{keystore::adapter::base58::Encode(other_), RaftNodeState_Online}});
  Deliver(node_, DeleteSendTaskMsgJson("c", 6));
  EXPECT_EQ(Live(node_, TASK_COMMON), 1u);

  cluster_.fake().SetRaftNodes({{keystore::adapter::base58::Encode(node_), RaftNodeState_Online}});
  // Known, but the frame came on no session of the sender.
  rive2duraz::engine::Packet routed;
  routed.MsgID = 24023;
  Deliver(node_, DeleteSendTaskMsgJson("c", 6), routed);
  EXPECT_EQ(Live(node_, TASK_COMMON), 1u);
  for (const char* bad : {"", "nope", "[]", R"({"TaskHash":5})", R"({"ClusterId":6})"}) {
    Deliver(node_, bad);
    EXPECT_EQ(Live(node_, TASK_COMMON), 1u) << bad;
  }
  Deliver(node_, DeleteSendTaskMsgJson("c", 6));
  EXPECT_EQ(Live(node_, TASK_COMMON), 0u);
}

TEST(DeleteSendTaskMsgTest, Parse) {
  auto d = ParseDeleteSendTaskMsg(R"({"TaskHash":"h","ClusterId":-1000})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->TaskHash, "h");
  EXPECT_EQ(d->ClusterId, -1000);
  EXPECT_FALSE(ParseDeleteSendTaskMsg(R"({"TaskHash":"h","ClusterId":"x"})"));
}

}  // namespace
}  // namespace zelbim::clustermgr
