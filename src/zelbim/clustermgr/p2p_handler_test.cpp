/*
 * Delivers 24023 confirmations through deleteP2pSendTaskHandler and checks which queued tasks they
 * remove. A test names the known nodes on the fake cluster manager, queues tasks, hands in a body
 * as if a node had sent it, then reads the pump's live count, the task store or the records sent.
 * The managers share one pump, clock and store, and are installed process-wide because the handler
 * looks them up there. Tests move the clock and tick the pump themselves. The parser has a suite
 * without the fixture.
 */
#include "zelbim/clustermgr/p2p_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/testing/fake_clock.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/clustermgr/forward.h"
#include "zelbim/clustermgr/p2p_task_db.h"
#include "zelbim/clustermgr/testing/fake_cluster_manager.h"

namespace zelbim::clustermgr {
namespace {

using rive2duraz::engine::testing::FakeClock;
using rive2duraz::message_center::Message;

// Declaration order carries the lifetimes: dir_ precedes registry_, which is rooted in it, and
// clock_, sent_ and registry_ precede the pump and managers that point back at them. Members are
// destroyed in reverse order.
class DeleteSendTaskTest : public ::testing::Test {
 protected:
  DeleteSendTaskTest() {
    // The callbacks capture this and read the members when called. run executes its function in
    // place, so work handed to it is done on return and no test has to wait.
    const auto make = [this](int64_t cls, uint64_t msgId) {
      return std::make_shared<TaskDbManager>(TaskDbManager::Options{
          .TaskClass = cls,
          .MsgID = msgId,
          .pump = &pump_,
          .db = [this] { return registry_.GetDB(kTaskStoreAddr); },
          .run = [](std::function<void()> f) { f(); },
          .serverNodes = [this](int64_t) { return std::vector<std::string>{selfText_, NodeText()}; },
          .selfId = [this] { return selfText_; },
          .clock = &clock_,
      });
    };
    managers_ = {.Forward = make(TASK_FORWORD, 24020),
                 .Transfer = make(TASK_TRANSFER, 0),
                 .AddLog = make(TASK_ADDLOG, 24008),
                 .Common = make(TASK_COMMON, 0)};
    SetTaskManagers(managers_);
  }
  // The installed managers point into this object, so the process-wide set is emptied before the
  // members are destroyed.
  ~DeleteSendTaskTest() override { SetTaskManagers({}); }

  // To takes the raw 32-byte id, as the handler sets it from the head's sender, not the Base58
  // text. Cluster 6 matches the confirmations and the store key used below.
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
  // The controller may be null because the handler ignores that parameter. A default Packet passes
  // the session proof, so a test of an unproven sender has to hand in its own.
  void Deliver(const std::string& sender, const std::string& content, rive2duraz::engine::Packet p = {}) {
    Message m;
    m.Head.Sender = sender;
    m.Body.emplace();
    m.Body->Content = content;
    deleteP2pSendTaskHandler(nullptr, p, m);
  }
  // The pump is asked by the Base58 text of the node, while Task::To and the tests hold raw bytes.
  std::size_t Live(const std::string& to, int64_t cls) {
    return pump_.LiveTasks(keystore::adapter::base58::Encode(to), cls);
  }
  std::string NodeText() const { return keystore::adapter::base58::Encode(node_); }
  // The TransferLogMsg records the pump sent since the last call.
  std::vector<go_protos::TransferLogMsg> SentEntries() {
    std::vector<go_protos::TransferLogMsg> out;
    for (const auto& c : std::exchange(sent_, {})) {
      go_protos::TransferLogMsg m;
      // EXPECT, since a fatal assertion cannot stand in a function that returns a value. Every
      // captured content must decode as a TransferLogMsg, so call this where add-log entries alone
      // are sent.
      EXPECT_TRUE(m.Unmarshal(c));
      out.push_back(std::move(m));
    }
    return out;
  }

  const std::string node_ = std::string(32, '\x31');
  const std::string other_ = std::string(32, '\x32');
  const std::string selfText_ = keystore::adapter::base58::Encode(std::string(32, '\x33'));
  FakeClock clock_;
  std::vector<std::string> sent_;  // contents, in the order sent
  utils::testutil::TempDir dir_{"p2p_handler"};
  imdb::db::Registry registry_{[this] {
    imdb::db::Settings s;
    s.root = dir_.Sub("imdb");
    return s;
  }()};
  // send keeps the content, drops message id and target, and reports success, so a task still live
  // after a tick is not there because of a failed send.
  TaskPump pump_{TaskPump::Options{.send = [this](uint64_t, const std::string&, std::string_view c) -> utils::Status {
                                     sent_.emplace_back(c);
                                     return {};
                                   },
                                   .clock = &clock_,
                                   .ticking = false}};
  TaskManagers managers_;
  testing::ScopedClusterManager cluster_;
};

TEST_F(DeleteSendTaskTest, KnownNodeConfirmsWhatWasSentToIt) {
  cluster_.fake().SetRaftNodes({{keystore::adapter::base58::Encode(node_), RaftNodeState_Online},
                                {keystore::adapter::base58::Encode(other_), RaftNodeState_Online}});
  // Each confirmation gets neighbours it must leave alone: the same node in another class, and the
  // same class at another node.
  ASSERT_TRUE(managers_.Forward->AddTaskDataToDbV2(MakeTask(node_, "f")));
  ASSERT_TRUE(managers_.Common->AddTaskDataToDbV2(MakeTask(node_, "c")));
  ASSERT_TRUE(managers_.AddLog->AddTaskDataToDbV2(MakeTask(node_, "a")));
  ASSERT_TRUE(managers_.Common->AddTaskDataToDbV2(MakeTask(other_, "g")));

  Deliver(node_, DeleteSendTaskMsgJson("f", 6));
  EXPECT_EQ(Live(node_, TASK_FORWORD), 0u);
  EXPECT_EQ(Live(node_, TASK_COMMON), 1u);
  // The record must be gone from the store as well as from the pump. The outer check says that the
  // read worked, the inner one that the hash has no field any more.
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

// One queued task must survive each refusal in turn. The last delivery repeats the first body from
// a known, proven sender and removes it, which shows that the refusals did not come from a wrong
// hash.
TEST_F(DeleteSendTaskTest, IgnoredFromUnknownUnprovenOrMalformed) {
  ASSERT_TRUE(managers_.Common->AddTaskDataToDbV2(MakeTask(node_, "c")));
  // Unknown to the manager.
  cluster_.fake().SetRaftNodes({{keystore::adapter::base58::Encode(other_), RaftNodeState_Online}});
  Deliver(node_, DeleteSendTaskMsgJson("c", 6));
  EXPECT_EQ(Live(node_, TASK_COMMON), 1u);

  cluster_.fake().SetRaftNodes({{keystore::adapter::base58::Encode(node_), RaftNodeState_Online}});
  // Known, but the frame came on no session of the sender.
  rive2duraz::engine::Packet routed;
  // The MsgID is all that separates this packet from the default one, and it is enough to make the
  // sender count as unproven.
  routed.MsgID = 24023;
  Deliver(node_, DeleteSendTaskMsgJson("c", 6), routed);
  EXPECT_EQ(Live(node_, TASK_COMMON), 1u);
  // The empty body is stopped before parsing. The parser refuses the others: no JSON, no object, a
  // TaskHash that is no string, and no TaskHash.
  for (const char* bad : {"", "nope", "[]", R"({"TaskHash":5})", R"({"ClusterId":6})"}) {
    Deliver(node_, bad);
    EXPECT_EQ(Live(node_, TASK_COMMON), 1u) << bad;
  }
  Deliver(node_, DeleteSendTaskMsgJson("c", 6));
  EXPECT_EQ(Live(node_, TASK_COMMON), 0u);
}

// An entry cut and appended anew at its index goes to the member again
// under the same hash. The member's confirmation of the earlier copy (one
// it took past a gap, confirmed unstored) may come only after the new copy
// went out: naming the copy it answers by the hand-over's CreateTime, it
// leaves the new copy queued, and the new copy goes again until its own
// confirmation. A confirmation without CreateTime (an older member) keeps
// the rule of the lane's front sent.
TEST_F(DeleteSendTaskTest, AConfirmationOfAnEarlierCopyLeavesTheNewCopyQueued) {
  cluster_.fake().SetRaftNodes({{NodeText(), RaftNodeState_Online}});
  enum class Echo { kEarlierCopy, kNewCopy, kNone };
  struct Row {
    const char* name;
    Echo echo;
    bool stays;  // the new copy is still queued and goes again
  };
  // The new copy is alone in its lane and so also its front, which is why a confirmation without
  // CreateTime takes it. In the first row CreateTime names another copy, so it stays.
  const Row rows[] = {
      {"the earlier copy's", Echo::kEarlierCopy, true},
      {"the new copy's", Echo::kNewCopy, false},
      {"an older member's, without CreateTime", Echo::kNone, false},
  };
  int64_t vid = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A cluster of its own for each row (11, 12, 13) keeps the rows' lanes apart.
    ++vid;
    go_protos::Log l;
    l.MsgID = 706;
    l.VirtualNode = vid;
    l.Index = 5;
    l.Round = 1;
    l.Data = std::string("first");
    managers_.AddLog->ForwardMsgMgr(l);
    pump_.Tick();
    auto first = SentEntries();
    ASSERT_EQ(first.size(), 1u);
    // Cut and appended anew in the same millisecond.
    managers_.AddLog->ForgetAfterCut(vid, 4, 5);
    // The cut from 5 back to 4 dropped the sent record of entry 5, so the same index can be handed
    // over again with another round and other data.
    l.Round = 2;
    l.Data = std::string("second");
    managers_.AddLog->ForwardMsgMgr(l);
    pump_.Tick();
    auto second = SentEntries();
    ASSERT_EQ(second.size(), 1u);
    ASSERT_TRUE(second[0].Log);
    EXPECT_EQ(second[0].Log->Round, 2);
    // Round and data differ but the hash does not, so it cannot tell the copies apart. CreateTime
    // has to, and must differ even though the clock has not moved.
    ASSERT_EQ(second[0].Hash, first[0].Hash);
    EXPECT_NE(second[0].CreateTime, first[0].CreateTime);

    // As the member writes it; 0 leaves CreateTime out.
    const auto confirm = [&](int64_t createTime) {
      Deliver(node_, DeleteSendTaskMsgJson(first[0].Hash, vid, createTime));
    };
    switch (row.echo) {
      case Echo::kEarlierCopy: confirm(first[0].CreateTime); break;
      case Echo::kNewCopy: confirm(second[0].CreateTime); break;
      case Echo::kNone: confirm(0); break;
    }
    EXPECT_EQ(Live(node_, TASK_ADDLOG), row.stays ? 1u : 0u);
    clock_.Advance(std::chrono::milliseconds(50));
    pump_.Tick();
    auto again = SentEntries();
    if (!row.stays) {
      EXPECT_TRUE(again.empty());
      continue;
    }
    ASSERT_EQ(again.size(), 1u);
    // A resend keeps its copy's CreateTime, so a confirmation of either sending names the same
    // copy.
    EXPECT_EQ(again[0].CreateTime, second[0].CreateTime);
    confirm(second[0].CreateTime);
    EXPECT_EQ(Live(node_, TASK_ADDLOG), 0u);
  }
}

TEST(DeleteSendTaskMsgTest, Parse) {
  auto d = ParseDeleteSendTaskMsg(R"({"TaskHash":"h","ClusterId":-1000})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->TaskHash, "h");
  EXPECT_EQ(d->ClusterId, -1000);
  // A ClusterId of the wrong type refuses the whole body; only an absent or null one reads as 0.
  EXPECT_FALSE(ParseDeleteSendTaskMsg(R"({"TaskHash":"h","ClusterId":"x"})"));
}

// The written form has a short way of its own: it must read every input as
// JSON does, on and just off that form.
TEST(DeleteSendTaskMsgTest, EveryFormReadsAsJson) {
  struct Want {
    std::string hash;
    int64_t cluster;
    int64_t createTime = 0;
  };
  struct Case {
    std::string json;
    std::optional<Want> want;
  };
  // A near miss of the written form falls through to the full parse. An 18-digit id is read
  // directly, while INT64_MAX has 19 digits and falls through. So does -0, which JSON reads as 0,
  // whereas 01 fails both ways. With ClusterId given twice the full parse keeps the last, 2. 1e2
  // is valid JSON but a floating-point number, so it is refused.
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
      // A log entry's confirmation names the copy it answers.
      {R"({"TaskHash":"4vJ9_701_5","ClusterId":701,"CreateTime":1700000000123})", {{"4vJ9_701_5", 701, 1700000000123}}},
      {R"({"TaskHash":"h","ClusterId":1,"CreateTime":0})", {{"h", 1, 0}}},
      {R"({"TaskHash":"h","ClusterId":1,"CreateTime":-3})", {{"h", 1, -3}}},
      {R"({"TaskHash":"h","ClusterId":1,"CreateTime":9223372036854775807})", {{"h", 1, INT64_MAX}}},
      {R"({"TaskHash":"h","ClusterId":1,"CreateTime":null})", {{"h", 1, 0}}},
      {R"({"TaskHash":"h","ClusterId":1,"CreateTime":2,"More":true})", {{"h", 1, 2}}},
      {R"({"TaskHash":"h","ClusterId":1, "CreateTime":2})", {{"h", 1, 2}}},
      {R"({"CreateTime":2,"TaskHash":"h","ClusterId":1})", {{"h", 1, 2}}},
      {R"({"TaskHash":"h","CreateTime":2})", {{"h", 0, 2}}},
      {R"({"TaskHash":"h","ClusterId":1,"CreateTime":01})", std::nullopt},
      {R"({"TaskHash":"h","ClusterId":1,"CreateTime":})", std::nullopt},
      {R"({"TaskHash":"h","ClusterId":1,"CreateTime":1.5})", std::nullopt},
      {R"({"TaskHash":"h","ClusterId":1,"CreateTime":"2"})", std::nullopt},
      {R"({"TaskHash":"h","ClusterId":1,"CreateTime":2)", std::nullopt},
      {R"({"TaskHash":"h","ClusterId":1,})", std::nullopt},
      {R"({"TaskHash":"h","ClusterId":1,"CreateTime":2,})", std::nullopt},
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
    // Fatal, because the checks below dereference both optionals.
    ASSERT_EQ(d.has_value(), c.want.has_value()) << c.json;
    if (!d) continue;
    EXPECT_EQ(d->TaskHash, c.want->hash) << c.json;
    EXPECT_EQ(d->ClusterId, c.want->cluster) << c.json;
    EXPECT_EQ(d->CreateTime, c.want->createTime) << c.json;
  }
  // What the member writes reads back for every id width, with and without
  // a create time of every width.
  for (int64_t id = 1; id > 0 && id < INT64_MAX / 10; id *= 10) {
    // id runs through the powers of ten up to 10^17; the next, 10^18, still fits in int64_t and
    // ends the loop. For id = 100 the values are 100, 99, -100 and 900, so both sides of a change
    // of width are tried. The widest have 18 digits, the limit of ParseWrittenInt; 19 digits are
    // left to the table above.
    for (const int64_t v : {id, id - 1, -id, 9 * id}) {
      // Time 0 is the case where the writer leaves CreateTime out; v adds negative times and other
      // widths.
      for (const int64_t time : {int64_t{0}, v, 1700000000123}) {
        const auto d = ParseDeleteSendTaskMsg(DeleteSendTaskMsgJson("4vJ9_x", 701, time));
        ASSERT_TRUE(d) << time;
        EXPECT_EQ(d->CreateTime, time);
        EXPECT_EQ(d->ClusterId, 701);
      }
      const auto d = ParseDeleteSendTaskMsg(DeleteSendTaskMsgJson("4vJ9_x", v));
      ASSERT_TRUE(d) << v;
      EXPECT_EQ(d->ClusterId, v);
      EXPECT_EQ(d->TaskHash, "4vJ9_x");
      EXPECT_EQ(d->CreateTime, 0);
    }
  }
}

}  // namespace
}  // namespace zelbim::clustermgr
