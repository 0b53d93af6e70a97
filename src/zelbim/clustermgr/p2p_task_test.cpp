#include "zelbim/clustermgr/p2p_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <cctype>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_clock.h"
#include "zelbim/clustermgr/send_p2p.h"
#include "zelbim/clustermgr/server_node.h"
#include "zelbim/protos/task_info.pb.h"

namespace zelbim::clustermgr {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::engine::testing::FakeClock;

struct Sent {
  uint64_t msgId;
  std::string to;
  std::string content;
  int64_t atMs;  // fake time since the test's start
};

class PumpTest : public ::testing::Test {
 protected:
  PumpTest()
      : start_(clock_.Now()),
        pump_(TaskPump::Options{.send = [this](uint64_t id, const std::string& to, std::string_view c) {
                                  return Record(id, to, c);
                                },
                                .clock = &clock_,
                                .ticking = false}) {}

  utils::Status Record(uint64_t id, const std::string& to, std::string_view c) {
    std::lock_guard l(mu_);
    sent_.push_back({id, to, std::string(c), NowMs()});
    if (fail_) return utils::Fail("send failed");
    return {};
  }
  int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - start_).count();
  }
  // Advances fake time in the single lanes' 5 ms ticks, one pass each.
  void RunFor(int64_t ms, int64_t step = SINGLE_INTERVAL) {
    for (int64_t t = 0; t < ms; t += step) {
      pump_.Tick();
      clock_.Advance(std::chrono::milliseconds(step));
    }
  }
  std::vector<Sent> TakeSent() {
    std::lock_guard l(mu_);
    return std::exchange(sent_, {});
  }
  void SetFail(bool f) {
    std::lock_guard l(mu_);
    fail_ = f;
  }

  static Task MakeTask(const std::string& to, int cluster, std::string hash, std::size_t size = 3) {
    Task t;
    t.To = to;
    t.MsgId = 7202;
    t.ClusterId = cluster;
    t.LogIndex = 9;
    t.Round = 2;
    t.Hash = std::move(hash);
    t.Data = std::string(size, 'd');
    return t;
  }

  const std::string peer_ = std::string(32, '\x07');
  const std::string peerText_ = keystore::adapter::base58::Encode(peer_);
  FakeClock clock_;
  const std::chrono::system_clock::time_point start_;
  std::mutex mu_;
  std::vector<Sent> sent_;  // guarded by mu_
  bool fail_ = false;       // guarded by mu_
  TaskPump pump_;
};

TEST(TaskListOfTest, LaneByClusterId) {
  struct Case {
    int cluster;
    int lane;
  } cases[] = {{1000, 0}, {10, 0}, {COMMON_TASK, 0}, {7, 7}, {-13, 3}, {1, 1}, {999, 9}};
  for (const auto& c : cases) EXPECT_EQ(TaskListOf(c.cluster), c.lane) << c.cluster;
}

TEST(RunTaskProcessKeyTest, TextColonClass) {
  struct Case {
    std::string_view recv;
    int64_t cls;
    std::string_view want;
  } cases[] = {{"abc", 2, "abc:2"},
               {"", 0, ":0"},
               {"x", -7, "x:-7"},
               {"y", std::numeric_limits<int64_t>::min(), "y:-9223372036854775808"},
               {"z", std::numeric_limits<int64_t>::max(), "z:9223372036854775807"}};
  for (const auto& c : cases) EXPECT_EQ(RunTaskProcessKey(c.recv, c.cls), c.want) << c.want;
}

TEST_F(PumpTest, TasksJoinTheLaneOfTheirCluster) {
  struct Case {
    int cluster;
    int lane;
  } cases[] = {{1000, 0}, {10, 0}, {COMMON_TASK, 0}, {7, 7}, {-13, 3}};
  int n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, c.cluster, "h" + std::to_string(n++)), TASK_COMMON, 0, false));
  }
  EXPECT_EQ(pump_.LaneLength(peerText_, TASK_COMMON, 0), 3u);
  EXPECT_EQ(pump_.LaneLength(peerText_, TASK_COMMON, 7), 1u);
  EXPECT_EQ(pump_.LaneLength(peerText_, TASK_COMMON, 3), 1u);
  EXPECT_EQ(pump_.LiveTasks(peerText_, TASK_COMMON), 5u);
}

TEST(TaskHashTest, LogHandOverIsDerivedOtherIdsGetTimeUuids) {
  Task t;
  t.To = std::string(32, '\x01');
  t.MsgId = MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE;
  t.ClusterId = 5;
  t.LogIndex = 42;
  t.BuildHash();
  EXPECT_EQ(t.Hash, keystore::adapter::base58::Encode(t.To) + "_5_42");
  // The same hash from the receiver's text given (32 bytes of 0x01 in
  // Base58, worked out apart from our encoder).
  const std::string text = "4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi";
  EXPECT_EQ(t.Hash, text + "_5_42");
  Task given = t;
  given.Hash.clear();
  given.BuildHash(text);
  EXPECT_EQ(given.Hash, t.Hash);

  for (int id : {MSGID_CLUSTER_FORWARD_MSG, 7202, 24019, 0}) {
    Task a = t, b = t;
    a.MsgId = b.MsgId = id;
    a.BuildHash();
    b.BuildHash();
    ASSERT_EQ(a.Hash.size(), 36u) << id;
    EXPECT_NE(a.Hash, b.Hash);
    for (int pos : {8, 13, 18, 23}) EXPECT_EQ(a.Hash[pos], '-');
    EXPECT_EQ(a.Hash[14], '1') << "version 1: " << a.Hash;
    EXPECT_NE(std::string("89ab").find(a.Hash[19]), std::string::npos) << "RFC 4122 variant: " << a.Hash;
    for (char ch : a.Hash) EXPECT_TRUE(ch == '-' || std::isdigit(ch) || (ch >= 'a' && ch <= 'f')) << a.Hash;
  }
}

TEST(TaskJsonTest, KeysInOrderAndRoundTrip) {
  Task t;
  t.To = "\x01\x02";
  t.MsgId = 24020;
  t.Data = "hi";
  t.Hash = "h";
  t.ClusterId = 17;
  t.LogIndex = -5;
  t.Round = 3;
  EXPECT_EQ(TaskJson(t),
            R"({"To":"AQI=","MsgId":24020,"Data":"aGk=","Hash":"h","ClusterId":17,"LogIndex":-5,"Round":3})");
  auto back = ParseTaskJson(TaskJson(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->To, t.To);
  EXPECT_EQ(back->Data, t.Data);
  EXPECT_EQ(back->Hash, t.Hash);
  EXPECT_EQ(back->ClusterId, 17);
  EXPECT_EQ(back->LogIndex, -5);
  EXPECT_EQ(back->Round, 3);
  t.Data.clear();
  EXPECT_NE(TaskJson(t).find(R"("Data":null)"), std::string::npos);
  for (const char* bad : {"", "{", "[]", R"({"To":"%%"})", R"({"MsgId":"x"})", R"({"Hash":5})"}) {
    EXPECT_FALSE(ParseTaskJson(bad)) << bad;
  }
}

TEST_F(PumpTest, UnconfirmedTaskPausesGrowToOneSecond) {
  ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 7, "front"), TASK_COMMON, 0, false));
  ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 7, "next"), TASK_COMMON, 0, false));
  RunFor(7001);
  std::vector<int64_t> at;
  for (const auto& s : TakeSent()) {
    EXPECT_EQ(s.msgId, 7202u);
    EXPECT_EQ(s.to, peer_);
    at.push_back(s.atMs);
  }
  // Pauses 50, 150, 250 ... 950, then 1000 each.
  const std::vector<int64_t> want = {0, 50, 200, 450, 800, 1250, 1800, 2450, 3200, 4050, 5000, 6000, 7000};
  EXPECT_EQ(at, want);

  // Once the front is deleted the next task goes out at the lane's next pass.
  ASSERT_TRUE(pump_.DeleteTaskV2(peerText_, "front", TASK_COMMON));
  const int64_t deletedAt = NowMs();
  RunFor(10);
  auto sent = TakeSent();
  ASSERT_FALSE(sent.empty());
  EXPECT_LE(sent[0].atMs - deletedAt, SINGLE_INTERVAL);
  EXPECT_EQ(pump_.LaneLength(peerText_, TASK_COMMON, 7), 1u);
}

// However many elements ahead were confirmed, one pass drops them and
// sends the first live task; an unconfirmed front keeps its pause.
TEST_F(PumpTest, ConfirmedElementsAheadAreDroppedInOnePass) {
  struct Row {
    int confirmed;        // of the four, from the front, after the first send
    const char* sent;     // by the next pass; nullptr: nothing
    std::size_t lane;     // elements left in the lane
  };
  const Row rows[] = {{0, nullptr, 4}, {1, "t1", 3}, {3, "t3", 1}, {4, nullptr, 0}};
  int cluster = 0;
  for (const auto& row : rows) {
    ++cluster;
    for (int i = 0; i < 4; ++i) {
      Task t = MakeTask(peer_, cluster, "c" + std::to_string(cluster) + "t" + std::to_string(i));
      t.Data = "t" + std::to_string(i);
      ASSERT_TRUE(pump_.AddP2pTaskInfoV2(t, TASK_COMMON, 0, false));
    }
    pump_.Tick();
    auto first = TakeSent();
    ASSERT_EQ(first.size(), 1u) << row.confirmed;
    EXPECT_EQ(first[0].content, "t0");
    for (int i = 0; i < row.confirmed; ++i) {
      ASSERT_TRUE(pump_.DeleteTaskV2(peerText_, "c" + std::to_string(cluster) + "t" + std::to_string(i), TASK_COMMON));
    }
    pump_.Tick();
    auto next = TakeSent();
    if (row.sent) {
      ASSERT_EQ(next.size(), 1u) << row.confirmed;
      EXPECT_EQ(next[0].content, row.sent);
    } else {
      EXPECT_TRUE(next.empty()) << row.confirmed;
    }
    EXPECT_EQ(pump_.LaneLength(peerText_, TASK_COMMON, cluster), row.lane) << row.confirmed;
  }
}

// A log entry's task forgotten and queued again behind another (a catch-up
// resends the entries after the member's last, in order) may then meet the
// confirmation of its earlier send: the member confirms an entry past a
// gap unstored, leaving it to the catch-up. Before, that confirmation
// deleted the task queued again, and the member never got the entry. It
// is the earlier send's, not the front sent since: the task stays and goes
// in its turn. Other tasks are deleted as before.
TEST_F(PumpTest, AnEarlierSendsConfirmationLeavesTheEntryQueuedAgain) {
  struct Row {
    const char* name;
    int msgId;
    int64_t taskClass;
    bool queuedAgain;  // forgotten and queued again behind "b"
    bool stale;        // the confirmation is refused as an earlier send's
    std::vector<std::string> then;  // sent afterwards, each confirmed
  };
  const Row rows[] = {
      {"a log entry queued again", MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE, TASK_ADDLOG, true, true, {"b", "a"}},
      {"a log entry confirmed as sent", MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE, TASK_ADDLOG, false, false, {}},
      {"another task queued again", 7202, TASK_COMMON, true, false, {"b"}},
  };
  int cluster = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++cluster;
    const auto task = [&](const std::string& name) {
      Task t = MakeTask(peer_, cluster, "c" + std::to_string(cluster) + name);
      t.MsgId = row.msgId;
      t.Data = name;
      return t;
    };
    const auto queue = [&](const std::string& name) {
      ASSERT_TRUE(pump_.AddP2pTaskInfoV2(task(name), row.taskClass, 0, false));
    };
    queue("a");
    pump_.Tick();
    auto first = TakeSent();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].content, "a");
    if (row.queuedAgain) {
      const std::vector<std::string> gone = {task("b").Hash, task("a").Hash};
      pump_.ForgetSentV2(peerText_, gone, row.taskClass);
      queue("b");
      queue("a");
    }
    auto st = pump_.DeleteTaskV2(peerText_, task("a").Hash, row.taskClass);
    if (row.stale) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), Err_P2PTASK_Stale_Confirmation);
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
    std::vector<std::string> then;
    for (int pass = 0; pass < 4; ++pass) {
      RunFor(SINGLE_INTERVAL);
      for (const auto& sent : TakeSent()) {
        then.push_back(sent.content);
        ASSERT_TRUE(pump_.DeleteTaskV2(peerText_, task(sent.content).Hash, row.taskClass));
      }
    }
    EXPECT_EQ(then, row.then);
    EXPECT_EQ(pump_.LiveTasks(peerText_, row.taskClass), 0u);
  }
}

// A log entry's task forgotten and queued again, its new copy sent, then
// a confirmation: one that echoes a CreateTime deletes only the copy of
// that CreateTime, whenever it comes; one without (an older member), or
// for a task queued without CreateTime, is held to the lane's front sent
// since the queueing, as before.
TEST_F(PumpTest, AnEchoedCreateTimeConfirmsOnlyItsOwnCopy) {
  struct Row {
    const char* name;
    int64_t firstTime, secondTime;  // CreateTime of each queueing (0: none)
    bool secondSent;                // the new copy went out before the confirmation
    int64_t echo;                   // 0: none
    bool deleted;
  };
  const Row rows[] = {
      {"the earlier copy's, after the new copy went out", 100, 101, true, 100, false},
      {"the earlier copy's, before the new copy went out", 100, 101, false, 100, false},
      {"the new copy's", 100, 101, true, 101, true},
      {"none, after the new copy went out", 100, 101, true, 0, true},
      {"none, before the new copy went out", 100, 101, false, 0, false},
      {"one, for a copy queued without CreateTime, sent", 100, 0, true, 100, true},
      {"one, for a copy queued without CreateTime, unsent", 100, 0, false, 100, false},
  };
  int cluster = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++cluster;
    const auto queue = [&](const std::string& data, int64_t createTime) {
      Task t = MakeTask(peer_, cluster, "c" + std::to_string(cluster));
      t.MsgId = MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE;
      t.Data = data;
      t.CreateTime = createTime;
      ASSERT_TRUE(pump_.AddP2pTaskInfoV2(t, TASK_ADDLOG, 0, false));
    };
    const std::string hash = "c" + std::to_string(cluster);
    // Another entry ahead of the new copy, so that it waits unsent.
    const std::string ahead = hash + "ahead";
    queue("first", row.firstTime);
    pump_.Tick();
    ASSERT_EQ(TakeSent().size(), 1u);
    pump_.ForgetSentV2(peerText_, hash, TASK_ADDLOG);
    if (!row.secondSent) {
      Task t = MakeTask(peer_, cluster, ahead);
      ASSERT_TRUE(pump_.AddP2pTaskInfoV2(t, TASK_ADDLOG, 0, false));
    }
    queue("second", row.secondTime);
    pump_.Tick();
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].content, row.secondSent ? "second" : "ddd");
    auto st = pump_.DeleteTaskV2(peerText_, hash, TASK_ADDLOG, row.echo);
    EXPECT_EQ(st.has_value(), row.deleted);
    if (!st) EXPECT_EQ(st.error(), Err_P2PTASK_Stale_Confirmation);
    EXPECT_EQ(pump_.LiveTasks(peerText_, TASK_ADDLOG), (row.deleted ? 0u : 1u) + (row.secondSent ? 0u : 1u));
    // Whatever is left goes in its turn and is confirmed by its own echo.
    if (!row.secondSent) ASSERT_TRUE(pump_.DeleteTaskV2(peerText_, ahead, TASK_ADDLOG));
    RunFor(55);  // past the new copy's first resend pause
    auto left = TakeSent();
    if (row.deleted) {
      EXPECT_TRUE(left.empty());
      continue;
    }
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left[0].content, "second");
    ASSERT_TRUE(pump_.DeleteTaskV2(peerText_, hash, TASK_ADDLOG, row.secondTime));
    EXPECT_EQ(pump_.LiveTasks(peerText_, TASK_ADDLOG), 0u);
  }
}

TEST_F(PumpTest, FailedSendWaitsLikeASuccessfulOne) {
  SetFail(true);
  ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 1, "x"), TASK_COMMON, 0, false));
  RunFor(201);
  std::vector<int64_t> at;
  for (const auto& s : TakeSent()) at.push_back(s.atMs);
  EXPECT_EQ(at, (std::vector<int64_t>{0, 50, 200}));
  EXPECT_EQ(pump_.LiveTasks(peerText_, TASK_COMMON), 1u);
}

TEST_F(PumpTest, OtherLanesAreNotHeldUp) {
  ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 1, "a"), TASK_COMMON, 0, false));
  ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 2, "b"), TASK_COMMON, 0, false));
  RunFor(5);
  EXPECT_EQ(TakeSent().size(), 2u);
}

TEST_F(PumpTest, HashRepeatsForADayPerReceiverAndClass) {
  const std::string other(32, '\x08');
  ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 1, "h"), TASK_COMMON, 0, false));
  EXPECT_TRUE(pump_.P2pTaskIsSentV2(peerText_, "h", TASK_COMMON));
  EXPECT_FALSE(pump_.P2pTaskIsSentV2(peerText_, "h", TASK_FORWORD));
  auto again = pump_.AddP2pTaskInfoV2(MakeTask(peer_, 1, "h"), TASK_COMMON, 0, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Err_P2PTASK_Repeat_Data);
  // Still refused once confirmed.
  ASSERT_TRUE(pump_.DeleteTaskV2(peerText_, "h", TASK_COMMON));
  again = pump_.AddP2pTaskInfoV2(MakeTask(peer_, 1, "h"), TASK_COMMON, 0, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Err_P2PTASK_Repeat_Data);
  // Another class or receiver is another record.
  EXPECT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 1, "h"), TASK_FORWORD, 0, false));
  EXPECT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(other, 1, "h"), TASK_COMMON, 0, false));

  clock_.Advance(std::chrono::hours(24) - std::chrono::seconds(1));
  again = pump_.AddP2pTaskInfoV2(MakeTask(peer_, 1, "h"), TASK_COMMON, 0, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Err_P2PTASK_Repeat_Data);
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(pump_.P2pTaskIsSentV2(peerText_, "h", TASK_COMMON));
  EXPECT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 1, "h"), TASK_COMMON, 0, false));
}

TEST_F(PumpTest, RefusedInput) {
  struct Case {
    Task task;
    const utils::Error* want;
  } cases[] = {
      {MakeTask("", 1, "h"), &Err_P2PTASK_To_Empty},
      {MakeTask(peer_, 1, ""), &Err_P2PTASK_Hash_Empty},
  };
  for (const auto& c : cases) {
    auto st = pump_.AddP2pTaskInfoV2(c.task, TASK_COMMON, 0, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), *c.want) << st.error().message();
  }
  struct Del {
    std::string recv, hash;
    const utils::Error* want;
  } dels[] = {
      {"", "h", &Err_P2PTASK_Recv_Mismatch},
      {peerText_, "", &Err_P2PTASK_Hash_Empty},
      {peerText_, "h", &Err_P2PTASK_Task_Nil},
  };
  for (const auto& d : dels) {
    auto st = pump_.DeleteTaskV2(d.recv, d.hash, TASK_COMMON);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), *d.want) << st.error().message();
  }
  ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 1, "h"), TASK_COMMON, 0, false));
  EXPECT_TRUE(pump_.DeleteTaskV2(peerText_, "unknown", TASK_COMMON));
}

go_protos::TaskList DecodeBatch(const Sent& s) {
  go_protos::TaskList l;
  EXPECT_TRUE(l.Unmarshal(s.content));
  return l;
}

TEST_F(PumpTest, BatchesHoldAtMostFourMebibytes) {
  constexpr std::size_t kMax = BATCH_MAX_DATA_SIZE;
  struct Case {
    std::size_t second;
    std::size_t inFirstBatch;
  } cases[] = {{100, 2}, {101, 1}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string to(32, static_cast<char>(0x20 + n++));
    ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(to, 4, "a", kMax - 100), TASK_FORWORD, 24020, true));
    ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(to, 4, "b", c.second), TASK_FORWORD, 24020, true));
    pump_.Tick();
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msgId, 24020u);
    EXPECT_EQ(sent[0].to, to);
    auto list = DecodeBatch(sent[0]);
    ASSERT_EQ(list.List.size(), c.inFirstBatch) << c.second;
    go_protos::ReceiptInfo receipts;
    ASSERT_TRUE(receipts.Unmarshal(list.ReceiptList.value_or("")));
    ASSERT_EQ(receipts.List.size(), c.inFirstBatch);
    EXPECT_EQ(receipts.TaskClass, TASK_FORWORD);
    EXPECT_EQ(receipts.List[0].TaskHash, "a");
    EXPECT_EQ(receipts.List[0].ClusterID, 4);
    EXPECT_EQ(receipts.List[0].LogIndex, 9);
    EXPECT_EQ(receipts.List[0].Round, 2);
  }
}

TEST_F(PumpTest, BatchedTaskAboveFourMebibytesIsRefusedAtQueueTime) {
  ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 4, "max", BATCH_MAX_DATA_SIZE), TASK_FORWORD, 24020, true));
  auto st = pump_.AddP2pTaskInfoV2(MakeTask(peer_, 4, "over", BATCH_MAX_DATA_SIZE + 1), TASK_FORWORD, 24020, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Err_P2PTASK_Data_Too_Big);
  EXPECT_EQ(st.error().message(), "task data too big");
  EXPECT_FALSE(pump_.P2pTaskIsSentV2(peerText_, "over", TASK_FORWORD));
  // A single task is sent alone, so its size holds up no batch.
  EXPECT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 4, "over", BATCH_MAX_DATA_SIZE + 1), TASK_COMMON, 0, false));
  pump_.Tick();
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
}

// A refused task is refused as a repeat when its hash was sent, whatever
// else is wrong with it, and one refused for another reason leaves its hash
// free to be queued.
TEST_F(PumpTest, RefusalsLeaveTheSentRecordAsTheyFoundIt) {
  const std::string other(32, '\x08');
  ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 4, "sent"), TASK_FORWORD, 24020, true));
  struct Case {
    Task task;
    const utils::Error* want;
  } cases[] = {
      {MakeTask(peer_, 4, "sent", BATCH_MAX_DATA_SIZE + 1), &Err_P2PTASK_Repeat_Data},
      {MakeTask(peer_, 4, "big", BATCH_MAX_DATA_SIZE + 1), &Err_P2PTASK_Data_Too_Big},
      {MakeTask(other, 4, "sent"), &Err_P2PTASK_Repeat_Data},
      {MakeTask(other, 4, "stranger"), &Err_P2PTASK_Recv_Mismatch},
  };
  for (const auto& c : cases) {
    // The peer's text with another receiver's raw address: a mismatch.
    auto st = pump_.AddP2pTaskInfoV2(c.task, peerText_, TASK_FORWORD, 24020, true);
    ASSERT_FALSE(st) << c.task.Hash;
    EXPECT_EQ(st.error(), *c.want) << c.task.Hash << ": " << st.error().message();
  }
  EXPECT_EQ(pump_.LiveTasks(peerText_, TASK_FORWORD), 1u);
  EXPECT_EQ(pump_.LaneLength(peerText_, TASK_FORWORD, 4), 1u);
  for (const std::string h : {"big", "stranger"}) {
    EXPECT_FALSE(pump_.P2pTaskIsSentV2(peerText_, h, TASK_FORWORD)) << h;
    EXPECT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 4, h), peerText_, TASK_FORWORD, 24020, true)) << h;
  }
  EXPECT_EQ(pump_.LiveTasks(peerText_, TASK_FORWORD), 3u);
}

// Adds of one hash racing each other queue it once: one succeeds, the
// others are repeats, and the lane holds it once.
TEST_F(PumpTest, RacingAddsOfOneHashQueueItOnce) {
  constexpr int kThreads = 4, kHashes = 300;
  std::atomic<int> ready{0}, added{0}, repeats{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (int h = 0; h < kHashes; ++h) {
        auto st = pump_.AddP2pTaskInfoV2(MakeTask(peer_, 3, "r" + std::to_string(h)), TASK_COMMON, 0, false);
        if (st) {
          added.fetch_add(1);
        } else if (st.error() == Err_P2PTASK_Repeat_Data) {
          repeats.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(added.load(), kHashes);
  EXPECT_EQ(repeats.load(), (kThreads - 1) * kHashes);
  EXPECT_EQ(pump_.LaneLength(peerText_, TASK_COMMON, 3), static_cast<std::size_t>(kHashes));
  EXPECT_EQ(pump_.LiveTasks(peerText_, TASK_COMMON), static_cast<std::size_t>(kHashes));
}

TEST_F(PumpTest, LargeFrontHoldsTheBatchUntilDeleted) {
  constexpr std::size_t kMiB = 1 << 20;
  ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 4, "three", 3 * kMiB), TASK_FORWORD, 24020, true));
  ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 4, "two", 2 * kMiB), TASK_FORWORD, 24020, true));
  RunFor(300, SEND_INTERVAL);
  auto sent = TakeSent();
  ASSERT_GE(sent.size(), 2u);
  for (const auto& s : sent) EXPECT_EQ(DecodeBatch(s).List.size(), 1u);
  ASSERT_TRUE(pump_.DeleteTaskV2(peerText_, "three", TASK_FORWORD));
  // The deleted front still keys the pass that drops it; "two" is then a
  // new key and goes at the pass after.
  pump_.Tick();
  pump_.Tick();
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  auto list = DecodeBatch(sent[0]);
  ASSERT_EQ(list.List.size(), 1u);
  EXPECT_EQ(list.List[0].size(), 2 * kMiB);
}

TEST_F(PumpTest, AddLogBatchIsDroppedOnceSent) {
  ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 5, "l1"), TASK_ADDLOG, 24008, true));
  ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 5, "l2"), TASK_ADDLOG, 24008, true));
  SetFail(true);
  RunFor(100, SEND_INTERVAL);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);  // at 0 and after the 50 ms pause
  for (const auto& s : sent) {
    auto list = DecodeBatch(s);
    EXPECT_EQ(list.List.size(), 2u);
    EXPECT_FALSE(list.ReceiptList.has_value());
  }
  EXPECT_EQ(pump_.LiveTasks(peerText_, TASK_ADDLOG), 2u);
  SetFail(false);
  RunFor(400, SEND_INTERVAL);
  EXPECT_EQ(TakeSent().size(), 1u);
  EXPECT_EQ(pump_.LiveTasks(peerText_, TASK_ADDLOG), 0u);
  EXPECT_EQ(pump_.LaneLength(peerText_, TASK_ADDLOG, 5), 0u);
}

TEST_F(PumpTest, EmptyLaneSendsNothing) {
  ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 3, "a"), TASK_COMMON, 0, false));
  ASSERT_TRUE(pump_.DeleteTaskV2(peerText_, "a", TASK_COMMON));
  RunFor(100);
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(pump_.LaneLength(peerText_, TASK_COMMON, 3), 0u);
}

TEST_F(PumpTest, StoppedRecordSendsNoMore) {
  ASSERT_TRUE(pump_.AddP2pTaskInfoV2(MakeTask(peer_, 3, "a"), TASK_COMMON, 0, false));
  pump_.StopTask(peerText_, TASK_COMMON);
  RunFor(100);
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_FALSE(pump_.P2pTaskIsSentV2(peerText_, "a", TASK_COMMON));
}

// A send that blocks holds no lock another path needs: while a log batch
// is out, its tasks can be forgotten (which holds the add lock), other
// receivers' tasks queued, and a forgotten hash queued again; the batch's
// delivery then drops only the tasks it sent, not the one queued anew.
TEST(PumpLocksTest, ABlockedSendHoldsUpNoOtherPath) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;  // guarded by mu
  std::vector<std::string> sent;       // to peer; guarded by mu
  const std::string peer(32, '\x07'), other(32, '\x08');
  const std::string peerText = keystore::adapter::base58::Encode(peer);
  TaskPump pump(TaskPump::Options{.send = [&](uint64_t, const std::string& to, std::string_view c) -> utils::Status {
                                    std::unique_lock l(mu);
                                    if (to == peer) sent.emplace_back(c);
                                    entered = true;
                                    cv.notify_all();
                                    cv.wait(l, [&] { return open; });
                                    return {};
                                  },
                                  .ticking = false});
  auto task = [](const std::string& to, std::string hash, std::string data) {
    Task t;
    t.To = to;
    t.MsgId = 24008;
    t.ClusterId = 5;
    t.Hash = std::move(hash);
    t.Data = std::move(data);
    return t;
  };
  ASSERT_TRUE(pump.AddP2pTaskInfoV2(task(peer, "l1", "old 1"), TASK_ADDLOG, 24008, true));
  ASSERT_TRUE(pump.AddP2pTaskInfoV2(task(peer, "l2", "old 2"), TASK_ADDLOG, 24008, true));
  auto release = [&] {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  };
  std::thread passer([&] { pump.Tick(); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return entered; })) << "the batch was not sent";
  }
  std::atomic<int> done{0};
  std::thread others([&] {
    const std::vector<std::string> gone = {"l1", "l2"};
    pump.ForgetSentV2(peerText, gone, TASK_ADDLOG);
    done.fetch_add(1);
    EXPECT_TRUE(pump.AddP2pTaskInfoV2(task(other, "o", "x"), TASK_COMMON, 0, false));
    EXPECT_TRUE(pump.AddP2pTaskInfoV2(task(peer, "l1", "new 1"), TASK_ADDLOG, 24008, true));
    done.fetch_add(1);
  });
  const bool unheld = Eventually([&] { return done.load() == 2; }, 10s);
  release();
  passer.join();
  others.join();
  EXPECT_TRUE(unheld) << "a path waited for the blocked send (" << done.load() << " of 2 done)";
  // The old batch went out; l1 queued anew is still to be sent.
  EXPECT_EQ(pump.LiveTasks(peerText, TASK_ADDLOG), 1u);
  pump.Tick();
  std::lock_guard l(mu);
  ASSERT_EQ(sent.size(), 2u);
  go_protos::TaskList first, second;
  ASSERT_TRUE(first.Unmarshal(sent[0]));
  ASSERT_TRUE(second.Unmarshal(sent[1]));
  EXPECT_EQ(first.List, (std::vector<std::string>{"old 1", "old 2"}));
  EXPECT_EQ(second.List, (std::vector<std::string>{"new 1"}));
}

TEST(AreaSenderTest, AreaIsNilWithoutArea) {
  auto st = AreaSender()(7202, std::string(32, '\x01'), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), kErrAreaIsNil);
}

// The ticker's passes run as pool tasks on real time.
TEST(TickingPumpTest, SendsUntilDeleted) {
  std::mutex mu;
  int sends = 0;  // guarded by mu
  TaskPump pump(TaskPump::Options{.send = [&](uint64_t, const std::string&, std::string_view) -> utils::Status {
    std::lock_guard l(mu);
    ++sends;
    return {};
  }});
  const std::string to(32, '\x09');
  Task t;
  t.To = to;
  t.MsgId = 7202;
  t.ClusterId = 3;
  t.Hash = "tick";
  t.Data = "x";
  ASSERT_TRUE(pump.AddP2pTaskInfoV2(t, TASK_COMMON, 0, false));
  Task b = t;
  b.Hash = "batched";
  ASSERT_TRUE(pump.AddP2pTaskInfoV2(b, TASK_FORWORD, 24020, true));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return sends >= 3;
  }));
  const std::string text = keystore::adapter::base58::Encode(to);
  ASSERT_TRUE(pump.DeleteTaskV2(text, "tick", TASK_COMMON));
  ASSERT_TRUE(pump.DeleteTaskV2(text, "batched", TASK_FORWORD));
  EXPECT_TRUE(Eventually([&] {
    return pump.LaneLength(text, TASK_COMMON, 3) == 0 && pump.LaneLength(text, TASK_FORWORD, 3) == 0;
  }));
}

// A ticking pump on a fake clock that records what it sends, to one
// receiver.
struct RecordingPump {
  explicit RecordingPump(std::chrono::milliseconds tick)
      : pump(TaskPump::Options{.send = [this](uint64_t, const std::string&, std::string_view c) -> utils::Status {
                                 std::lock_guard l(mu);
                                 sent.emplace_back(c);
                                 return {};
                               },
                               .clock = &clock,
                               .tick = tick}) {}
  std::vector<std::string> Sent() {
    std::lock_guard l(mu);
    return sent;
  }
  // A task of cluster 3 whose data is its hash.
  Task Make(const std::string& hash) const {
    Task t;
    t.To = to;
    t.MsgId = 7202;
    t.ClusterId = 3;
    t.Hash = hash;
    t.Data = hash;
    return t;
  }

  const std::string to = std::string(32, '\x0c');
  const std::string text = keystore::adapter::base58::Encode(to);
  FakeClock clock;
  std::mutex mu;
  std::vector<std::string> sent;  // guarded by mu
  TaskPump pump;                  // last: stops before what its sends touch
};

// The ticker leaves a single lane alone until its front's resend time, so
// a front that goes without a wake (forgotten for a resend from the log)
// must not leave the next task waiting for the old front's pause: on a
// clock that stands still, only the ticker can send it.
TEST(TickingPumpTest, ForgottenFrontLetsTheNextTaskGoAtTheTick) {
  RecordingPump p(1ms);
  for (const char* h : {"first", "second"}) ASSERT_TRUE(p.pump.AddP2pTaskInfoV2(p.Make(h), TASK_COMMON, 0, false));
  auto sends = [&](const std::string& c) {
    const auto sent = p.Sent();
    return std::count(sent.begin(), sent.end(), c);
  };
  ASSERT_TRUE(Eventually([&] { return sends("first") == 1; }));
  // Its pause ends: the ticker sends it again.
  p.clock.Advance(50ms);
  ASSERT_TRUE(Eventually([&] { return sends("first") == 2; }));
  p.pump.ForgetSentV2(p.text, "first", TASK_COMMON);
  EXPECT_TRUE(Eventually([&] { return sends("second") == 1; }));
  EXPECT_EQ(sends("first"), 2);
}

// With a ticker that never comes, only queueing and confirmations run the
// lanes: each task goes out once its predecessor is confirmed, never
// before, and none is left waiting (a lost wake would hold its lane).
TEST(WakingPumpTest, ConfirmationsSendTheNextTaskOneInFlightPerLane) {
  constexpr int kLanes = 3, kPerLane = 40;
  std::mutex mu;
  std::vector<std::vector<std::string>> sent(kLanes);  // guarded by mu
  std::atomic<int> confirmed[kLanes] = {};
  std::atomic<int> early{0};
  TaskPump pump(TaskPump::Options{
      .send = [&](uint64_t, const std::string&, std::string_view c) -> utils::Status {
        const int lane = c[0] - '0', index = std::stoi(std::string(c.substr(2)));
        // Task i may go out only once i of its lane are confirmed (a resend
        // of one confirmed meanwhile is allowed).
        if (index > confirmed[lane].load()) ++early;
        std::lock_guard l(mu);
        sent[lane].emplace_back(c);
        return {};
      },
      .tick = std::chrono::hours(1)});
  const std::string to(32, '\x0b');
  const std::string text = keystore::adapter::base58::Encode(to);
  auto hash = [](int lane, int i) { return std::to_string(lane) + ":" + std::to_string(i); };
  for (int i = 0; i < kPerLane; ++i) {
    for (int lane = 0; lane < kLanes; ++lane) {
      Task t;
      t.To = to;
      t.MsgId = 7202;
      t.ClusterId = lane;
      t.Hash = hash(lane, i);
      t.Data = hash(lane, i);
      ASSERT_TRUE(pump.AddP2pTaskInfoV2(t, TASK_COMMON, 0, false));
    }
  }
  // One confirming thread per lane, as answers of several peers would come.
  std::vector<std::thread> confirmers;
  std::atomic<bool> stuck{false};
  for (int lane = 0; lane < kLanes; ++lane) {
    confirmers.emplace_back([&, lane] {
      for (int i = 0; i < kPerLane && !stuck; ++i) {
        const std::string h = hash(lane, i);
        if (!Eventually([&] {
              std::lock_guard l(mu);
              return std::find(sent[lane].begin(), sent[lane].end(), h) != sent[lane].end();
            })) {
          stuck = true;
          return;
        }
        confirmed[lane].store(i + 1);
        ASSERT_TRUE(pump.DeleteTaskV2(text, h, TASK_COMMON));
      }
    });
  }
  for (auto& t : confirmers) t.join();
  EXPECT_FALSE(stuck);
  EXPECT_EQ(early.load(), 0);
  EXPECT_TRUE(Eventually([&] { return pump.LiveTasks(text, TASK_COMMON) == 0; }));
  std::lock_guard l(mu);
  for (int lane = 0; lane < kLanes; ++lane) {
    std::vector<std::string> distinct;
    for (const auto& c : sent[lane]) {
      if (distinct.empty() || distinct.back() != c) distinct.push_back(c);
    }
    ASSERT_EQ(distinct.size(), static_cast<std::size_t>(kPerLane)) << lane;
    for (int i = 0; i < kPerLane; ++i) EXPECT_EQ(distinct[i], hash(lane, i));
  }
}

// A task queued behind a front that is out starts no pass: it would send
// nothing new, and once the front's pause is over it would resend the front
// outside the ticker's schedule. The front's confirmation sends it.
TEST(WakingPumpTest, QueueingBehindAnUnconfirmedFrontSendsNothing) {
  RecordingPump p(std::chrono::hours(1));
  const std::vector<std::string> hashes = {"a", "b", "c", "d", "e", "f"};
  ASSERT_TRUE(p.pump.AddP2pTaskInfoV2(p.Make(hashes[0]), TASK_COMMON, 0, false));
  ASSERT_TRUE(Eventually([&] { return p.Sent().size() == 1; }));
  for (std::size_t i = 1; i < hashes.size(); ++i) {
    p.clock.Advance(1100ms);  // past the front's longest pause
    ASSERT_TRUE(p.pump.AddP2pTaskInfoV2(p.Make(hashes[i]), TASK_COMMON, 0, false));
  }
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    ASSERT_TRUE(Eventually([&] { return p.Sent().size() >= i + 1; })) << hashes[i];
    ASSERT_TRUE(p.pump.DeleteTaskV2(p.text, hashes[i], TASK_COMMON));
  }
  ASSERT_TRUE(Eventually([&] { return p.pump.LiveTasks(p.text, TASK_COMMON) == 0; }));
  p.pump.Stop();
  EXPECT_EQ(p.Sent(), hashes);
}

// Passes started by wakes run on the pool while their records go (stopped,
// tasks forgotten) and the pump is destroyed right after the last call: the
// pump waits for every pass, and no pass outlives what it reads (a stress
// row for ThreadSanitizer).
TEST(WakingPumpTest, PumpEndsWhileWokenPassesRunAndRecordsGo) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> sends{0};
    auto pump = std::make_unique<TaskPump>(TaskPump::Options{
        .send = [&](uint64_t, const std::string&, std::string_view) -> utils::Status {
          ++sends;
          std::this_thread::yield();
          return {};
        },
        .tick = std::chrono::hours(1)});
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c) {
      callers.emplace_back([&, c] {
        const std::string to(32, static_cast<char>(0x21 + c));
        const std::string text = keystore::adapter::base58::Encode(to);
        for (int i = 0; i < 60; ++i) {
          Task t;
          t.To = to;
          t.MsgId = 7203;
          t.ClusterId = i % 4;
          t.Hash = std::to_string(i);
          t.Data = t.Hash;
          (void)pump->AddP2pTaskInfoV2(t, TASK_COMMON, 0, false);
          if (i % 3 == 0) (void)pump->DeleteTaskV2(text, t.Hash, TASK_COMMON);
          if (i % 7 == 0) pump->ForgetSentV2(text, t.Hash, TASK_COMMON);
          if (i % 20 == 19) pump->StopTask(text, TASK_COMMON);
        }
      });
    }
    for (auto& t : callers) t.join();
    pump.reset();
  }
}

// With a poster, the pass a queueing or a confirmation starts on a single
// lane runs on that thread and posts; every other pass (a batch lane's, the
// ticker's, Tick's) sends. Without one the queueing's pass sends from a
// pool thread.
TEST(TaskPumpPostTest, OnlyAQueueingsSingleLanePassPostsOnItsThread) {
  struct Case {
    bool withPoster;
    bool isBatch;
    bool ticking;
    int posted;       // expected after the first pass: posts, on the caller's thread
    int sent;         // and sends
    bool sentHere;    // the send ran on the caller's thread
  } cases[] = {
      {true, false, true, 1, 0, false},
      {true, true, true, 0, 1, false},
      {false, false, true, 0, 1, false},
      {true, false, false, 0, 1, true},  // no ticker: Tick sends
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.withPoster << " " << c.isBatch << " " << c.ticking);
    // The ticker (every 1 ms) may find the fresh lane before the queueing's
    // own wake does and send its entry the waiting way: right, but not the
    // path under test, which then runs again on a fresh pump.
    bool seen = false;
    for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
      struct Call {
        std::string content;
        std::thread::id on;
      };
      std::mutex mu;
      std::vector<Call> posts, sends;  // guarded by mu
      FakeClock clock;
      TaskPump::Options o{.send = [&](uint64_t, const std::string&, std::string_view content) -> utils::Status {
                            std::lock_guard l(mu);
                            sends.push_back({std::string(content), std::this_thread::get_id()});
                            return {};
                          },
                          .clock = &clock,
                          .ticking = c.ticking,
                          .tick = 1ms};
      if (c.withPoster) {
        o.post = [&](uint64_t, const std::string&, std::string_view content) -> utils::Status {
          std::lock_guard l(mu);
          posts.push_back({std::string(content), std::this_thread::get_id()});
          return {};
        };
      }
      TaskPump pump(std::move(o));
      const std::string to(32, '\x09');
      const std::string text = keystore::adapter::base58::Encode(to);
      auto make = [&](const std::string& hash) {
        Task t;
        t.To = to;
        t.MsgId = 7202;
        t.ClusterId = 3;
        t.Hash = hash;
        t.Data = hash;
        return t;
      };
      const auto taskClass = c.isBatch ? TASK_FORWORD : TASK_COMMON;
      ASSERT_TRUE(pump.AddP2pTaskInfoV2(make("a"), taskClass, 24020, c.isBatch));
      if (!c.ticking) pump.Tick();
      auto counts = [&] {
        std::lock_guard l(mu);
        return std::pair<int, int>(static_cast<int>(posts.size()), static_cast<int>(sends.size()));
      };
      ASSERT_TRUE(Eventually([&] { return counts().first + counts().second == c.posted + c.sent; }))
          << counts().first << " posts, " << counts().second << " sends";
      if (c.posted == 1 && counts() == std::pair<int, int>(0, 1)) {
        pump.Stop();
        continue;
      }
      seen = true;
      ASSERT_EQ(counts(), (std::pair<int, int>(c.posted, c.sent)));
      {
        std::lock_guard l(mu);
        for (const auto& p : posts) EXPECT_EQ(p.on, std::this_thread::get_id());
        for (const auto& s : sends) EXPECT_EQ(s.on == std::this_thread::get_id(), c.sentHere);
      }
      if (!c.withPoster || c.isBatch || !c.ticking) continue;
      // Behind the posted front nothing goes; its confirmation posts the next
      // task on the confirming thread, and the next task's resend goes
      // through the sender, from the ticker.
      ASSERT_TRUE(pump.AddP2pTaskInfoV2(make("b"), taskClass, 24020, false));
      ASSERT_TRUE(pump.DeleteTaskV2(text, "a", taskClass));
      ASSERT_TRUE(Eventually([&] { return counts() == std::pair<int, int>(2, 0); }));
      clock.Advance(60ms);
      ASSERT_TRUE(Eventually([&] { return counts() == std::pair<int, int>(2, 1); }));
      pump.Stop();
      std::lock_guard l(mu);
      EXPECT_EQ(posts[0].content, "a");
      EXPECT_EQ(posts[1].content, "b");
      EXPECT_EQ(posts[1].on, std::this_thread::get_id());
      EXPECT_EQ(sends[0].content, "b");
      EXPECT_NE(sends[0].on, std::this_thread::get_id());
    }
    EXPECT_TRUE(seen);
  }
}

// A poster that fails by an exception leaves the lane free and the producer
// (which may hold its cluster's lock) untouched: the entry stays queued, and
// the ticker sends it again.
TEST(TaskPumpPostTest, APosterThatThrowsLeavesTheLaneFree) {
  std::atomic<int> posts{0}, sends{0};
  FakeClock clock;
  TaskPump::Options o{.send = [&](uint64_t, const std::string&, std::string_view) -> utils::Status {
                        ++sends;
                        return {};
                      },
                      .clock = &clock,
                      .ticking = true,
                      .tick = 1ms};
  o.post = [&](uint64_t, const std::string&, std::string_view) -> utils::Status {
    ++posts;
    throw std::bad_alloc();
  };
  TaskPump pump(std::move(o));
  Task t;
  t.To = std::string(32, '\x0a');
  t.MsgId = 7202;
  t.ClusterId = 3;
  t.Hash = "a";
  t.Data = "a";
  utils::Status queued;
  EXPECT_NO_THROW(queued = pump.AddP2pTaskInfoV2(t, TASK_COMMON, 24020, false));
  EXPECT_TRUE(queued);
  EXPECT_EQ(posts.load(), 1);
  clock.Advance(2s);
  EXPECT_TRUE(Eventually([&] { return sends.load() >= 1; }));
  pump.Stop();
}

}  // namespace
}  // namespace zelbim::clustermgr
