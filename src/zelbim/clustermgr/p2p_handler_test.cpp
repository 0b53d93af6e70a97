#include "zelbim/clustermgr/p2p_handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

// The written form has a short way of its own: it must read every input as
// JSON does, on and just off that form.
TEST(DeleteSendTaskMsgTest, EveryFormReadsAsJson) {
  struct Case {
    std::string json;
    std::optional<std::pair<std::string, int64_t>> want;
  };
  const Case cases[] = {
      {R"({"TaskHash":"4vJ9_701_5","ClusterId":701})", {{"4vJ9_701_5", 701}}},
      {R"({"TaskHash":"","ClusterId":0})", {{"", 0}}},
      {R"({"TaskHash":"h","ClusterId":-7})", {{"h", -7}}},
      {R"({"TaskHash":"h","ClusterId":999999999999999999})", {{"h", 999999999999999999}}},
      {R"({"TaskHash":"h","ClusterId":9223372036854775807})", {{"h", INT64_MAX}}},
      {R"({"TaskHash":"h","ClusterId":-9223372036854775808})", {{"h", INT64_MIN}}},
      {R"({"TaskHash":"h","ClusterId":-0})", {{"h", 0}}},
      {R"({"TaskHash":"a\"b","ClusterId":1})", {{"a\"b", 1}}},
      {R"({"TaskHash":"a\\","ClusterId":1})", {{"a\\", 1}}},
      {R"({"TaskHash":"a\u003cb\u003e","ClusterId":1})", {{"a<b>", 1}}},
      {"{\"TaskHash\":\"\xc3\xa9\",\"ClusterId\":1}", {{"\xc3\xa9", 1}}},
      {R"({ "TaskHash" : "h" , "ClusterId" : 2 })", {{"h", 2}}},
      {R"({"ClusterId":3,"TaskHash":"h"})", {{"h", 3}}},
      {R"({"TaskHash":"h"})", {{"h", 0}}},
      {R"({"TaskHash":"h","ClusterId":null})", {{"h", 0}}},
      {R"({"TaskHash":"h","ClusterId":1,"ClusterId":2})", {{"h", 2}}},
      {R"({"TaskHash":"h","ClusterId":4,"More":true})", {{"h", 4}}},
      {R"({"TaskHash":"h","ClusterId":5} )", {{"h", 5}}},
      // Not JSON, or not an integer id, or not a text hash.
      {R"({"TaskHash":"h","ClusterId":01})", std::nullopt},
      {R"({"TaskHash":"h","ClusterId":-01})", std::nullopt},
      {R"({"TaskHash":"h","ClusterId":-})", std::nullopt},
      {R"({"TaskHash":"h","ClusterId":})", std::nullopt},
      {R"({"TaskHash":"h","ClusterId":1.5})", std::nullopt},
      {R"({"TaskHash":"h","ClusterId":1e2})", std::nullopt},
      {R"({"TaskHash":"h","ClusterId":+1})", std::nullopt},
      {R"({"TaskHash":"h","ClusterId":1x})", std::nullopt},
      {R"({"TaskHash":"h","ClusterId":1}x)", std::nullopt},
      {R"({"TaskHash":"h","ClusterId":1)", std::nullopt},
      {R"({"TaskHash":"h,"ClusterId":1})", std::nullopt},
      {"{\"TaskHash\":\"a\tb\",\"ClusterId\":1}", std::nullopt},
      {"{\"TaskHash\":\"\xff\",\"ClusterId\":1}", std::nullopt},
      {R"({"TaskHash":5,"ClusterId":1})", std::nullopt},
      {R"({"TaskHash":"h","ClusterId":"1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = ParseDeleteSendTaskMsg(c.json);
    ASSERT_EQ(d.has_value(), c.want.has_value()) << c.json;
    if (!d) continue;
    EXPECT_EQ(d->TaskHash, c.want->first) << c.json;
    EXPECT_EQ(d->ClusterId, c.want->second) << c.json;
  }
  // What the member writes reads back for every id width.
  for (int64_t id = 1; id > 0 && id < INT64_MAX / 10; id *= 10) {
    for (const int64_t v : {id, id - 1, -id, 9 * id}) {
      const auto d = ParseDeleteSendTaskMsg(DeleteSendTaskMsgJson("4vJ9_x", v));
      ASSERT_TRUE(d) << v;
      EXPECT_EQ(d->ClusterId, v);
      EXPECT_EQ(d->TaskHash, "4vJ9_x");
    }
  }
}

}  // namespace
}  // namespace zelbim::clustermgr
