#include "zelbim/clustermgr/p2p_task_db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/engine/testing/fake_clock.h"
#include "utils/testing/temp_dir.h"

namespace zelbim::clustermgr {
namespace {

using rive2duraz::engine::testing::FakeClock;

// One process life: a store registry on the test's directory, a pump
// without ticker, and managers whose background tasks run inline.
imdb::db::Settings SettingsAt(const std::string& root, utils::Clock* clock) {
  imdb::db::Settings s;
  s.root = root;
  s.clock = clock;
  return s;
}

struct Life {
  explicit Life(const std::string& root)
      : registry(SettingsAt(root, &clock)),
        pump(TaskPump::Options{.send = [](uint64_t, const std::string&, std::string_view) -> utils::Status {
                                 return {};
                               },
                               .clock = &clock,
                               .ticking = false}) {}

  std::shared_ptr<TaskDbManager> Manager(int64_t cls, uint64_t msgId = 0) {
    return std::make_shared<TaskDbManager>(TaskDbManager::Options{
        .TaskClass = cls,
        .MsgID = msgId,
        .pump = &pump,
        .db = [this] { return registry.GetDB(kTaskStoreAddr); },
        .run =
            [this](std::function<void()> f) {
              ++runs;
              f();
            },
        .serverNodes = [this](int64_t) { return nodes; },
        .selfId = [this] { return self; },
        .clock = &clock,
    });
  }
  std::shared_ptr<imdb::db::IDB> Db() { return registry.GetDB(kTaskStoreAddr); }

  FakeClock clock;
  imdb::db::Registry registry;
  TaskPump pump;
  int runs = 0;
  std::vector<std::string> nodes;
  std::string self;
};

class TaskDbTest : public ::testing::Test {
 protected:
  TaskDbTest() : life_(std::make_unique<Life>(dir_.Sub("imdb"))) {}

  static Task MakeTask(const std::string& to, int cluster, int64_t index, std::string hash) {
    Task t;
    t.To = to;
    t.MsgId = MSGID_CLUSTER_FORWARD_MSG;
    t.ClusterId = cluster;
    t.LogIndex = index;
    t.Hash = std::move(hash);
    t.Data = "payload";
    return t;
  }
  // The 24008 task of entry index (round 1) of cluster for the peer, its
  // payload carrying createTime and data.
  Task EntryTask(int cluster, int64_t index, int64_t createTime, const std::string& data) const {
    Task t;
    t.To = peer_;
    t.MsgId = MSGID_CLUSTERLOG_NOTIFY_MEMBER_SAVE;
    t.ClusterId = cluster;
    t.LogIndex = index;
    t.Round = 1;
    t.CreateTime = createTime;
    t.BuildHash();
    go_protos::TransferLogMsg m;
    m.Hash = t.Hash;
    m.CreateTime = createTime;
    go_protos::Log l;
    l.VirtualNode = cluster;
    l.Index = static_cast<uint64_t>(index);
    l.Data = data;
    m.Log = l;
    t.Data = m.Marshal();
    return t;
  }
  std::optional<std::string> Stored(int cluster, int64_t cls, const std::string& hash) {
    auto v = life_->Db()->HGet(getTaskDbKeyV2(cluster, cls), hash);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  std::vector<imdb::db::ScorePair> Index(int cluster, int64_t cls) {
    auto v = life_->Db()->ZRangeByScore(getTaskIndexKeyV2(cluster, cls), std::numeric_limits<int64_t>::min(),
                                        std::numeric_limits<int64_t>::max(), 0, 100000);
    EXPECT_TRUE(v);
    return v ? *v : std::vector<imdb::db::ScorePair>{};
  }
  // Writes tasks straight into the store, as an earlier process left them.
  void StoreRaw(int cluster, int64_t cls, int64_t score, const std::string& hash, std::optional<std::string> value) {
    auto db = life_->Db();
    if (value) {
      ASSERT_TRUE(db->HSet(getTaskDbKeyV2(cluster, cls), hash, *value));
    }
    const imdb::db::ScorePair p{score, hash};
    ASSERT_TRUE(db->ZAdd(getTaskIndexKeyV2(cluster, cls), std::span(&p, 1)));
  }
  void StoreTasks(int cluster, int64_t cls, int64_t first, int64_t count) {
    for (int64_t i = first; i < first + count; ++i) {
      const std::string h = "s" + std::to_string(cluster) + "-" + std::to_string(i);
      StoreRaw(cluster, cls, i, h, TaskJson(MakeTask(peer_, cluster, i, h)));
    }
  }

  const std::string peer_ = std::string(32, '\x11');
  const std::string peerText_ = keystore::adapter::base58::Encode(peer_);
  utils::testutil::TempDir dir_{"task_db"};
  std::unique_ptr<Life> life_;
};

TEST(TaskDbKeysTest, Texts) {
  EXPECT_EQ(getTaskDbKeyV2(17, 0), "17:TaskDbKey:0");
  EXPECT_EQ(getTaskIndexKeyV2(17, 0), "17:TaskIndexKey:0");
  EXPECT_EQ(getTaskDbKeyV2(-1000, 4), "-1000:TaskDbKey:4");
}

TEST_F(TaskDbTest, OnlyClassesZeroAndFourAreStored) {
  struct Case {
    int64_t cls;
    bool stored;
  } cases[] = {{TASK_FORWORD, true}, {TASK_TRANSFER, false}, {TASK_ADDLOG, false}, {TASK_COMMON, false},
               {TASK_COMMON_WITH_DB, true}};
  for (const auto& c : cases) {
    auto m = life_->Manager(c.cls, 24020);
    const Task t = MakeTask(peer_, 17, 1234, "h" + std::to_string(c.cls));
    ASSERT_TRUE(m->AddTaskDataToDbV2(t));
    EXPECT_EQ(life_->pump.LiveTasks(peerText_, c.cls), 1u) << c.cls;
    auto v = Stored(17, c.cls, t.Hash);
    EXPECT_EQ(v.has_value(), c.stored) << c.cls;
    if (v) {
      EXPECT_EQ(*v, TaskJson(t));
    }
    auto index = Index(17, c.cls);
    if (c.stored) {
      ASSERT_EQ(index.size(), 1u);
      EXPECT_EQ(index[0].Member, t.Hash);
      EXPECT_EQ(index[0].Score, 1234);
    } else {
      EXPECT_TRUE(index.empty());
    }
  }
}

TEST_F(TaskDbTest, RefusedTasks) {
  auto m = life_->Manager(TASK_FORWORD);
  auto st = m->AddTaskDataToDbV2(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), kErrAddTaskNil);
  // No receiver: logged, neither stored nor queued, and no error.
  EXPECT_TRUE(m->AddTaskDataToDbV2(MakeTask("", 3, 5, "noTo")));
  EXPECT_FALSE(Stored(3, TASK_FORWORD, "noTo"));
}

// A hash already handed over is neither stored nor queued again, before
// or after its confirmation; it starts a reload of its cluster instead.
TEST_F(TaskDbTest, AHashSentBeforeIsNotQueuedOrStoredAgain) {
  for (const int64_t cls : {TASK_FORWORD, TASK_ADDLOG}) {
    SCOPED_TRACE(cls);
    const bool stored = IsStoredTaskClass(cls);
    const int cluster = 20 + static_cast<int>(cls);
    auto m = life_->Manager(cls, 24020);
    const Task t = MakeTask(peer_, cluster, 5, "again" + std::to_string(cls));
    ASSERT_TRUE(m->AddTaskDataToDbV2(t));
    const int runs = life_->runs;
    ASSERT_TRUE(m->AddTaskDataToDbV2(t));
    EXPECT_EQ(life_->runs, runs + 1);  // the reload
    EXPECT_EQ(life_->pump.LiveTasks(peerText_, cls), 1u);
    EXPECT_EQ(life_->pump.LaneLength(peerText_, cls, TaskListOf(cluster)), 1u);
    EXPECT_EQ(Index(cluster, cls).size(), stored ? 1u : 0u);
    Task confirm;
    confirm.To = peer_;
    confirm.Hash = t.Hash;
    confirm.ClusterId = cluster;
    confirm.LogIndex = 5;
    ASSERT_TRUE(m->DelTaskDataForDbV2(confirm));
    ASSERT_TRUE(m->AddTaskDataToDbV2(t));
    EXPECT_EQ(life_->pump.LiveTasks(peerText_, cls), 0u);
    EXPECT_TRUE(Index(cluster, cls).empty());
    EXPECT_FALSE(Stored(cluster, cls, t.Hash));
  }
}

TEST_F(TaskDbTest, ConfirmationDeletesFromStoreAndPump) {
  auto m = life_->Manager(TASK_FORWORD);
  const Task t = MakeTask(peer_, 9, 77, "c1");
  ASSERT_TRUE(m->AddTaskDataToDbV2(t));
  Task confirm;
  confirm.To = peer_;
  confirm.Hash = "c1";
  confirm.ClusterId = 9;
  ASSERT_TRUE(m->DelTaskDataForDbV2(confirm));
  EXPECT_FALSE(Stored(9, TASK_FORWORD, "c1"));
  EXPECT_TRUE(Index(9, TASK_FORWORD).empty());
  EXPECT_EQ(life_->pump.LiveTasks(peerText_, TASK_FORWORD), 0u);
}

TEST_F(TaskDbTest, ConfirmationWithoutRecordStillDeletesFromStore) {
  StoreTasks(4, TASK_FORWORD, 1, 1);
  auto m = life_->Manager(TASK_FORWORD);
  Task confirm;
  confirm.To = std::string(32, '\x12');
  confirm.Hash = "s4-1";
  confirm.ClusterId = 4;
  auto st = m->DelTaskDataForDbV2(confirm);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Err_P2PTASK_Task_Nil);
  EXPECT_EQ(life_->runs, 1);  // the store deletion, no reload
  EXPECT_FALSE(Stored(4, TASK_FORWORD, "s4-1"));
  EXPECT_TRUE(Index(4, TASK_FORWORD).empty());
}

TEST_F(TaskDbTest, ReloadPagesOfAThousand) {
  struct Case {
    int64_t stored;
    std::size_t firstPage;
    bool moreAfterFirst;
  } cases[] = {{999, 999, false}, {1000, 1000, true}, {1005, 1000, true}};
  int cluster = 20;
  for (const auto& c : cases) {
    ++cluster;
    StoreTasks(cluster, TASK_FORWORD, 1, c.stored);
    auto m = life_->Manager(TASK_FORWORD);
    ASSERT_TRUE(m->sendTaskDataToPusherV2(cluster));
    std::size_t lane = TaskListOf(cluster);
    EXPECT_EQ(life_->pump.LaneLength(peerText_, TASK_FORWORD, lane), c.firstPage) << c.stored;
    EXPECT_EQ(m->HasOldData(cluster), c.moreAfterFirst) << c.stored;
    EXPECT_EQ(m->PushIndex(cluster), static_cast<int64_t>(c.firstPage));
    if (!c.moreAfterFirst) continue;
    // The next confirmation loads the following page.
    Task confirm = MakeTask(peer_, cluster, 1, "s" + std::to_string(cluster) + "-1");
    ASSERT_TRUE(m->DelTaskDataForDbV2(confirm));
    EXPECT_EQ(life_->pump.LaneLength(peerText_, TASK_FORWORD, lane), static_cast<std::size_t>(c.stored));
    EXPECT_EQ(m->PushIndex(cluster), c.stored);
    EXPECT_FALSE(m->HasOldData(cluster));
  }
}

TEST_F(TaskDbTest, EachClusterKeepsItsOwnWatermark) {
  StoreTasks(2, TASK_FORWORD, 5000, 3);
  StoreTasks(1, TASK_FORWORD, 1, 3);
  auto m = life_->Manager(TASK_FORWORD);
  ASSERT_TRUE(m->sendTaskDataToPusherV2(2));
  ASSERT_TRUE(m->sendTaskDataToPusherV2(1));
  EXPECT_EQ(life_->pump.LiveTasks(peerText_, TASK_FORWORD), 6u);
  EXPECT_EQ(m->PushIndex(2), 5002);
  EXPECT_EQ(m->PushIndex(1), 3);
}

TEST_F(TaskDbTest, ReloadRemovesWhatCannotBeQueued) {
  const int c = 8;
  StoreRaw(c, TASK_FORWORD, 1, "bad", "not json");
  StoreRaw(c, TASK_FORWORD, 2, "missing", std::nullopt);
  StoreRaw(c, TASK_FORWORD, 3, "noTo", TaskJson(MakeTask("", c, 3, "noTo")));
  StoreRaw(c, TASK_FORWORD, 4, "good", TaskJson(MakeTask(peer_, c, 4, "good")));
  const Task queued = MakeTask(peer_, c, 5, "queued");
  StoreRaw(c, TASK_FORWORD, 5, "queued", TaskJson(queued));
  ASSERT_TRUE(life_->pump.AddP2pTaskInfoV2(queued, TASK_FORWORD, 0, false));
  auto m = life_->Manager(TASK_FORWORD);
  ASSERT_TRUE(m->sendTaskDataToPusherV2(c));
  std::vector<std::string> left;
  for (const auto& p : Index(c, TASK_FORWORD)) left.push_back(p.Member);
  EXPECT_EQ(left, (std::vector<std::string>{"good", "queued"}));
  for (const char* gone : {"bad", "missing", "noTo"}) EXPECT_FALSE(Stored(c, TASK_FORWORD, gone)) << gone;
  EXPECT_TRUE(Stored(c, TASK_FORWORD, "good"));
  EXPECT_TRUE(Stored(c, TASK_FORWORD, "queued"));
  EXPECT_EQ(life_->pump.LiveTasks(peerText_, TASK_FORWORD), 2u);
}

TEST_F(TaskDbTest, StoredTasksComeBackAfterRestart) {
  {
    auto m = life_->Manager(TASK_FORWORD, 24020);
    ASSERT_TRUE(m->AddTaskDataToDbV2(MakeTask(peer_, 3, 10, "r1")));
    ASSERT_TRUE(m->AddTaskDataToDbV2(MakeTask(peer_, 700, 11, "r2")));
    ASSERT_TRUE(m->AddTaskDataToDbV2(MakeTask(peer_, 1000, 12, "r3")));
    ASSERT_TRUE(m->DelTaskDataForDbV2(MakeTask(peer_, 700, 11, "r2")));
  }
  life_.reset();
  life_ = std::make_unique<Life>(dir_.Sub("imdb"));
  auto m = life_->Manager(TASK_FORWORD, 24020);
  EXPECT_FALSE(life_->pump.P2pTaskIsSentV2(peerText_, "r1", TASK_FORWORD));
  m->ReloadAllClusters();
  EXPECT_TRUE(life_->pump.P2pTaskIsSentV2(peerText_, "r1", TASK_FORWORD));
  EXPECT_TRUE(life_->pump.P2pTaskIsSentV2(peerText_, "r3", TASK_FORWORD));
  EXPECT_FALSE(life_->pump.P2pTaskIsSentV2(peerText_, "r2", TASK_FORWORD));
  EXPECT_EQ(life_->pump.LiveTasks(peerText_, TASK_FORWORD), 2u);
  EXPECT_FALSE(m->HasOldData(3));
}

// A log entry's task in a stored class, forgotten and stored and queued
// again, its new copy sent: a confirmation the pump refuses as the earlier
// copy's keeps the stored copy, which goes again after a restart too (the
// reload reads its CreateTime from the payload); the new copy's own
// confirmation, or one without CreateTime (an older member) of the front
// sent, deletes it from pump and store.
TEST_F(TaskDbTest, AnEarlierCopysConfirmationKeepsTheStoredCopy) {
  enum class Echo { kEarlierCopy, kNewCopy, kNone };
  struct Row {
    const char* name;
    Echo echo;
    bool restart;  // a new process reloads the stored copy and sends it first
    bool deleted;
  };
  const Row rows[] = {
      {"the earlier copy's", Echo::kEarlierCopy, false, false},
      {"the new copy's", Echo::kNewCopy, false, true},
      {"none, for the front sent", Echo::kNone, false, true},
      {"the earlier copy's, after a restart", Echo::kEarlierCopy, true, false},
      {"the new copy's, after a restart", Echo::kNewCopy, true, true},
  };
  int cluster = 20;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++cluster;
    const Task first = EntryTask(cluster, 3, 100, "first"), second = EntryTask(cluster, 3, 101, "second");
    auto m = life_->Manager(TASK_COMMON_WITH_DB);
    ASSERT_TRUE(m->AddTaskDataToDbV2(first));
    life_->pump.Tick();
    life_->pump.ForgetSentV2(peerText_, first.Hash, TASK_COMMON_WITH_DB);
    ASSERT_TRUE(m->AddTaskDataToDbV2(second));
    if (row.restart) {
      life_.reset();
      life_ = std::make_unique<Life>(dir_.Sub("imdb"));
      m = life_->Manager(TASK_COMMON_WITH_DB);
      ASSERT_TRUE(m->sendTaskDataToPusherV2(cluster));
    }
    life_->pump.Tick();
    ASSERT_EQ(life_->pump.LiveTasks(peerText_, TASK_COMMON_WITH_DB), 1u);

    Task confirm;
    confirm.To = peer_;
    confirm.Hash = first.Hash;
    confirm.ClusterId = cluster;
    confirm.LogIndex = 3;
    switch (row.echo) {
      case Echo::kEarlierCopy: confirm.CreateTime = first.CreateTime; break;
      case Echo::kNewCopy: confirm.CreateTime = second.CreateTime; break;
      case Echo::kNone: break;
    }
    ASSERT_TRUE(m->DelTaskDataForDbV2(confirm));
    EXPECT_EQ(life_->pump.LiveTasks(peerText_, TASK_COMMON_WITH_DB), row.deleted ? 0u : 1u);
    const auto stored = Stored(cluster, TASK_COMMON_WITH_DB, first.Hash);
    EXPECT_EQ(Index(cluster, TASK_COMMON_WITH_DB).size(), row.deleted ? 0u : 1u);
    if (row.deleted) {
      EXPECT_FALSE(stored);
      continue;
    }
    ASSERT_TRUE(stored);
    auto kept = ParseTaskJson(*stored);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Data, second.Data);
    // The new copy's own confirmation deletes it from both.
    confirm.CreateTime = second.CreateTime;
    ASSERT_TRUE(m->DelTaskDataForDbV2(confirm));
    EXPECT_EQ(life_->pump.LiveTasks(peerText_, TASK_COMMON_WITH_DB), 0u);
    EXPECT_FALSE(Stored(cluster, TASK_COMMON_WITH_DB, first.Hash));
    EXPECT_TRUE(Index(cluster, TASK_COMMON_WITH_DB).empty());
  }
}

// A burst of the last life ran its hand-overs ahead of the clock: once its
// stored copies are reloaded, the next hand-over's CreateTime stays above
// theirs, so a confirmation never names two copies.
TEST_F(TaskDbTest, AHandOverAfterARestartFollowsTheReloadedCopies) {
  const int cluster = 40;
  const auto nowMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(life_->clock.Now().time_since_epoch()).count();
  };
  // The hash keys the task by receiver, cluster and index only.
  const auto hashOf = [&](int64_t index) { return EntryTask(cluster, index, 0, "").Hash; };
  const auto createTimeOf = [&](int64_t index) -> int64_t {
    const auto stored = Stored(cluster, TASK_COMMON_WITH_DB, hashOf(index));
    if (!stored) return -1;
    auto t = ParseTaskJson(*stored);
    go_protos::TransferLogMsg m;
    if (!t || !m.Unmarshal(t->Data)) return -1;
    return m.CreateTime;
  };
  const int64_t ahead = nowMs() + 60'000;
  ASSERT_TRUE(life_->Manager(TASK_COMMON_WITH_DB)->AddTaskDataToDbV2(EntryTask(cluster, 3, ahead, "")));
  life_.reset();
  life_ = std::make_unique<Life>(dir_.Sub("imdb"));
  life_->self = "self";
  life_->nodes = {life_->self, peerText_};
  auto m = life_->Manager(TASK_COMMON_WITH_DB);
  ASSERT_TRUE(m->sendTaskDataToPusherV2(cluster));
  ASSERT_EQ(createTimeOf(3), ahead);
  go_protos::Log next;
  next.VirtualNode = cluster;
  next.Index = 4;
  next.Round = 1;
  m->ForwardMsgMgr(next);
  EXPECT_GT(createTimeOf(4), ahead);
}

// A forward taken by one process is known to the next, which its sender
// sends it to until it is confirmed, for a day; one taken back is not.
TEST_F(TaskDbTest, TakenForwardsOutliveTheProcessForADay) {
  ASSERT_TRUE(MarkForwardTaken(life_->Db(), "a_t1"));
  ASSERT_TRUE(MarkForwardTaken(life_->Db(), "a_t2"));
  ASSERT_TRUE(UnmarkForwardTaken(life_->Db(), "a_t2"));
  ASSERT_TRUE(UnmarkForwardTaken(life_->Db(), "never"));
  life_.reset();
  life_ = std::make_unique<Life>(dir_.Sub("imdb"));
  const auto taken = [&](const char* key) {
    auto got = ForwardTaken(life_->Db(), key);
    EXPECT_TRUE(got) << key;
    return got && *got;
  };
  struct Case {
    const char* key;
    bool want;
  };
  for (const Case& c : {Case{"a_t1", true}, Case{"a_t2", false}, Case{"b_t1", false}, Case{"never", false}}) {
    EXPECT_EQ(taken(c.key), c.want) << c.key;
  }
  // Only the record's own key: the task store's hashes stay apart.
  auto raw = life_->Db()->Get(TakenForwardDbKey("a_t1"));
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->has_value());
  EXPECT_EQ(TakenForwardDbKey("a_t1"), "TakenForward:a_t1");
  life_->clock.Advance(kTakenForwardLife - std::chrono::seconds(1));
  EXPECT_TRUE(taken("a_t1"));
  life_->clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(taken("a_t1"));
  // No store: every step fails.
  EXPECT_EQ(ForwardTaken(nullptr, "a_t1").error(), kErrNoTaskStore);
  EXPECT_EQ(MarkForwardTaken(nullptr, "a_t1").error(), kErrNoTaskStore);
  EXPECT_EQ(UnmarkForwardTaken(nullptr, "a_t1").error(), kErrNoTaskStore);
}

TEST_F(TaskDbTest, SameEntryToTheSameMemberIsQueuedOnce) {
  const std::string a(32, '\x21'), b(32, '\x22');
  life_->self = "self";
  life_->nodes = {"self", keystore::adapter::base58::Encode(a), keystore::adapter::base58::Encode(b)};
  auto m = life_->Manager(TASK_ADDLOG, 24008);
  go_protos::Log l;
  l.MsgID = 706;
  l.VirtualNode = 5;
  l.Index = 42;
  l.Round = 3;
  l.Data = std::string("entry");
  m->ForwardMsgMgr(l);
  m->ForwardMsgMgr(l);
  const std::string aText = keystore::adapter::base58::Encode(a);
  EXPECT_EQ(life_->pump.LiveTasks(aText, TASK_ADDLOG), 1u);
  EXPECT_EQ(life_->pump.LiveTasks(keystore::adapter::base58::Encode(b), TASK_ADDLOG), 1u);
  EXPECT_EQ(life_->pump.LiveTasks("self", TASK_ADDLOG), 0u);
  EXPECT_TRUE(life_->pump.P2pTaskIsSentV2(aText, aText + "_5_42", TASK_ADDLOG));
  EXPECT_EQ(life_->pump.LaneLength(aText, TASK_ADDLOG, 5), 1u);
}

TEST(BroadcastTest, WrapsThePayloadForTheCommonManager) {
  Task t;
  t.To = std::string(32, '\x41');
  t.MsgId = 24019;
  t.ClusterId = COMMON_TASK;
  t.LogIndex = 77;
  t.Hash = "b1";
  t.Data = "hi";
  EXPECT_EQ(SendTaskDataJson(t), R"({"Hash":"b1","ClusterId":-1000,"LogIndex":77,"Data":"aGk="})");
  auto none = BroadcastP2pMsgByTaskCacheV2(t);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kErrNoTaskPump);
  TaskPump pump(TaskPump::Options{.send = [](uint64_t, const std::string&, std::string_view) -> utils::Status {
                                    return {};
                                  },
                                  .ticking = false});
  SetTaskManagers(NewTaskManagers(&pump));
  ASSERT_TRUE(BroadcastP2pMsgByTaskCacheV2(t));
  SetTaskManagers({});
  EXPECT_TRUE(pump.P2pTaskIsSentV2(keystore::adapter::base58::Encode(t.To), "b1", TASK_COMMON));
  EXPECT_EQ(pump.LaneLength(keystore::adapter::base58::Encode(t.To), TASK_COMMON, 0), 1u);
}

TEST(TaskManagersTest, PinnedSettings) {
  TaskPump pump(TaskPump::Options{.send = [](uint64_t, const std::string&, std::string_view) -> utils::Status {
                                    return {};
                                  },
                                  .ticking = false});
  auto m = NewTaskManagers(&pump);
  struct Case {
    const std::shared_ptr<TaskDbManager>& m;
    int64_t cls;
    uint64_t msgId;
  } cases[] = {{m.Forward, 0, 24020}, {m.Transfer, 1, 0}, {m.AddLog, 2, 24008}, {m.Common, 3, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.m->TaskClass(), c.cls);
    EXPECT_EQ(c.m->MsgID(), c.msgId);
    EXPECT_FALSE(c.m->IsBatch());
  }
  SetTaskManagers(m);
  EXPECT_EQ(TaskManagerTransfer(), m.Transfer);
  EXPECT_EQ(GetTaskManagers().AddLog, m.AddLog);
  SetTaskManagers({});
  EXPECT_EQ(TaskManagerTransfer(), nullptr);
}

}  // namespace
}  // namespace zelbim::clustermgr
