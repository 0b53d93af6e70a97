#include "zelb_chain/mining/witness/witness_chain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/time_text.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/witness/witness_backup.h"

namespace zelb_chain::mining {
namespace witness_chain_test {
namespace {

namespace cfg = zelb_chain::config;
using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::engine::testing::LogCapture;

AddressCoin A(int i) { return AddressCoin(std::string("addr-") + std::to_string(i)); }

// Hands out the same election every time it is asked.
class FakeSource : public WitnessSource {
 public:
  uint64_t total = 0;
  std::vector<int> elected;
  std::atomic<int> asked{0};
  uint64_t GetBackupWitnessTotal() const override { return total; }
  std::vector<std::unique_ptr<Witness>> CreateWitnessGroup() override {
    asked.fetch_add(1);
    auto big = std::make_shared<WitnessBigGroup>();
    std::vector<std::unique_ptr<Witness>> out;
    for (int i : elected) {
      auto w = std::make_unique<Witness>();
      w->Addr = A(i);
      w->VoteNum = uint64_t(i);
      w->WitnessBigGroup = big;
      out.push_back(std::move(w));
    }
    return out;
  }
};

struct Start {
  MiningTaskKind kind;
  std::string addr;
  int64_t createTime;
  std::chrono::nanoseconds wait;
};

class RecordingTasks : public MiningTasks {
 public:
  void Started(MiningTaskKind k, Witness& w, std::chrono::nanoseconds wait) override {
    std::lock_guard lock(mu);
    starts.push_back({k, w.Addr.Bytes(), w.CreateBlockTime, wait});
  }
  void Run(MiningTaskKind k, WitnessChain&, Witness& w) override {
    std::lock_guard lock(mu);
    runs.push_back({k, w.Addr.Bytes(), w.CreateBlockTime, {}});
  }
  std::vector<Start> Starts() {
    std::lock_guard lock(mu);
    return starts;
  }
  std::vector<Start> Runs() {
    std::lock_guard lock(mu);
    return runs;
  }
  void Clear() {
    std::lock_guard lock(mu);
    starts.clear();
    runs.clear();
  }
  std::mutex mu;
  std::vector<Start> starts, runs;
};

class Coinbase : public keystore::adapter::testutil::StubKeystore {
 public:
  explicit Coinbase(AddressCoin a) : a_(std::move(a)) {}
  std::shared_ptr<keystore::adapter::AddressInfo> GetCoinbase() override {
    auto info = std::make_shared<keystore::adapter::AddressInfo>();
    info->Addr = a_;
    return info;
  }

 private:
  AddressCoin a_;
};

struct Fixture {
  explicit Fixture(uint64_t total, std::vector<int> elected, std::optional<int> coinbase = std::nullopt) {
    source->total = total;
    source->elected = std::move(elected);
    WitnessChainLinks links;
    links.Backup = source;
    links.Tasks = tasks;
    links.NtpNanos = [this] { return now.load(); };
    if (coinbase) links.Keystore = std::make_shared<Coinbase>(A(*coinbase));
    chain = std::make_unique<WitnessChain>(std::move(links));
  }
  std::vector<WitnessSmallGroup*> Groups() const {
    std::vector<WitnessSmallGroup*> out;
    for (auto* g = chain->OldestGroup(); g; g = g->NextGroup.get()) out.push_back(g);
    return out;
  }
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<RecordingTasks> tasks = std::make_shared<RecordingTasks>();
  std::atomic<int64_t> now{0};
  std::unique_ptr<WitnessChain> chain;
};

std::vector<std::string> SlotAddrs(const WitnessSmallGroup& g) {
  std::vector<std::string> out;
  for (const auto& w : g.Witness) out.push_back(w->Addr.Bytes());
  return out;
}

TEST(WitnessSchedule, GroupSizeFollowsTheRegistryTotal) {
  struct Row {
    uint64_t total;
    std::vector<int> elected;
    size_t size;
  };
  for (const Row& r : {Row{5, {1, 2, 3, 4, 5}, 3}, Row{2, {1, 2}, 2}, Row{0, {1}, 1}}) {
    SCOPED_TRACE(r.total);
    Fixture f(r.total, r.elected);
    auto* g = f.chain->AdditionalWitnessBackup();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Witness.size(), r.size);
  }
  // Total 0 and nothing to elect: no group, and the log says so.
  LogCapture log;
  Fixture f(0, {});
  EXPECT_EQ(f.chain->AdditionalWitnessBackup(), nullptr);
  EXPECT_EQ(f.chain->OldestGroup(), nullptr);
  EXPECT_EQ(log.Count("Too few witnesses current:0 min:1"), 1);
}

TEST(WitnessSchedule, RepeatedAddressWaitsForTheNextGroup) {
  Fixture f(3, {1, 2, 1, 3, 4});
  auto* g1 = f.chain->AdditionalWitnessBackup();
  ASSERT_TRUE(g1);
  EXPECT_EQ(SlotAddrs(*g1), (std::vector<std::string>{"addr-1", "addr-2", "addr-3"}));
  // The second 1 was set aside and heads the waiting list.
  ASSERT_EQ(f.chain->WaitingWitnesses().size(), 2u);
  EXPECT_EQ(f.chain->WaitingWitnesses()[0]->Addr.Bytes(), "addr-1");
  EXPECT_EQ(f.chain->WaitingWitnesses()[1]->Addr.Bytes(), "addr-4");
  EXPECT_EQ(f.source->asked.load(), 1);
  // Two waiting, three wanted: a new election is appended behind them.
  auto* g2 = f.chain->AdditionalWitnessBackup();
  ASSERT_TRUE(g2);
  EXPECT_EQ(SlotAddrs(*g2), (std::vector<std::string>{"addr-1", "addr-4", "addr-2"}));
  EXPECT_EQ(f.source->asked.load(), 2);
  // Set aside: the new election's first 1; its second 1, 3 and 4 remain
  // behind the walk's end.
  ASSERT_EQ(f.chain->WaitingWitnesses().size(), 4u);
  EXPECT_EQ(f.chain->WaitingWitnesses()[0]->Addr.Bytes(), "addr-1");
  EXPECT_EQ(f.chain->WaitingWitnesses()[1]->Addr.Bytes(), "addr-1");
  EXPECT_EQ(f.chain->WaitingWitnesses()[2]->Addr.Bytes(), "addr-3");
  // Slots are linked in order within and across groups.
  EXPECT_EQ(g1->Witness[2]->NextWitness, g2->Witness[0].get());
  EXPECT_EQ(g2->Witness[0]->PreWitness, g1->Witness[2].get());
  EXPECT_EQ(g2->Witness[1]->PreWitness, g2->Witness[0].get());
  EXPECT_EQ(g2->Witness[0]->Group, g2);
}

TEST(WitnessSchedule, SlotTimesHeightsAndTags) {
  LogCapture log;
  Fixture f(3, {1, 2, 3});
  auto* g1 = f.chain->AdditionalWitnessBackup();
  auto* g2 = f.chain->AdditionalWitnessBackup();
  auto* g3 = f.chain->AdditionalWitnessBackup();
  ASSERT_TRUE(g1 && g2 && g3);
  std::vector<int64_t> times;
  for (auto* g : {g1, g2, g3})
    for (const auto& w : g->Witness) times.push_back(w->CreateBlockTime);
  EXPECT_EQ(times, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(g1->Height, 1u);
  EXPECT_EQ(g2->Height, 2u);
  EXPECT_EQ(g3->Height, 3u);
  EXPECT_FALSE(g1->tag);
  EXPECT_TRUE(g2->tag);
  EXPECT_FALSE(g3->tag);
  EXPECT_EQ(g2->PreGroup, g1);
  EXPECT_EQ(g1->NextGroup.get(), g2);
  // The current group is not moved by appending.
  EXPECT_EQ(f.chain->GetCurrGroup(), nullptr);
  // The group log: heights, addresses, local slot times and votes.
  std::string line = "wg:2 " + A(2).B58String() + " " + utils::FormatTimeToSecond(5) + " 2";
  EXPECT_EQ(log.Count(line), 1);
  EXPECT_EQ(log.Count("----"), 6);
}

TEST(WitnessSchedule, BuildWitnessGroupKeepsSixtyAhead) {
  struct Row {
    int ahead;
    int appended;
  };
  for (Row r : {Row{60, 0}, Row{61, 1}, Row{10, 50}, Row{0, 60}}) {
    SCOPED_TRACE(r.ahead);
    Fixture f(3, {1, 2, 3});
    f.chain->BuildWitnessGroup(true, false);  // first: one group, which becomes current
    ASSERT_EQ(f.Groups().size(), 1u);
    ASSERT_EQ(f.chain->GetCurrGroup(), f.Groups()[0]);
    for (int i = 0; i < r.ahead; ++i) f.chain->AdditionalWitnessBackup();
    f.chain->BuildWitnessGroup(false, true);
    EXPECT_EQ(int(f.Groups().size()), 1 + r.ahead + r.appended);
  }
  // A registry total above 180 raises the target to total / 3.
  Fixture f(300, {1, 2, 3});
  f.chain->BuildWitnessGroup(true, false);
  f.chain->BuildWitnessGroup(false, false);
  EXPECT_EQ(f.Groups().size(), 101u);
  // Without witnesses the attempts run and nothing is appended.
  Fixture empty(0, {});
  empty.chain->BuildWitnessGroup(false, false);
  EXPECT_EQ(empty.chain->OldestGroup(), nullptr);
  EXPECT_EQ(empty.source->asked.load(), 60);
}

TEST(WitnessSchedule, SupplementCompensateAndHeightBuilders) {
  Fixture f(3, {1, 2, 3});
  f.chain->BuildWitnessGroup(true, false);
  // Network time at 10 s: slots up to 12 s are appended (the last slot lies in the future).
  f.now = 10'000'000'000;
  f.chain->BuildWitnessGroupSupplemental();
  EXPECT_EQ(f.chain->LastGroup()->Witness.back()->CreateBlockTime, 12);
  EXPECT_EQ(f.chain->LastGroup()->Height, 4u);
  f.chain->CompensateWitnessGroupByGroupHeight(7);
  EXPECT_EQ(f.chain->LastGroup()->Height, 7u);
  f.chain->CompensateWitnessGroupByGroupHeight(3);
  EXPECT_EQ(f.chain->LastGroup()->Height, 7u);
  f.chain->BuildBlockGroupForGroupHeight(9, nullptr);
  EXPECT_EQ(f.chain->LastGroup()->Height, 9u);
  f.chain->BuildBlockGroupForGroupHeight(5, nullptr);
  EXPECT_EQ(f.chain->LastGroup()->Height, 9u);
  // After loading: supplement, reschedule, mark synchronised.
  LogCapture log;
  f.now = 40'000'000'000;
  f.chain->CompensateWitnessGroup();
  EXPECT_GE(f.chain->LastGroup()->Witness.back()->CreateBlockTime, 40);
  EXPECT_TRUE(f.chain->Parts().SyncBlockFinish.load());
  EXPECT_EQ(log.Count("加载链端，补组完成"), 1);
}

TEST(WitnessSchedule, CompensateMarksAlreadyMiningForAComingSlot) {
  Fixture f(3, {1, 2, 3}, 3);
  f.chain->BuildWitnessGroup(true, false);
  f.chain->CompensateWitnessGroup();
  EXPECT_TRUE(f.chain->Parts().AlreadyMining);
  Fixture g(3, {1, 2, 3}, 9);
  g.chain->BuildWitnessGroup(true, false);
  g.chain->CompensateWitnessGroup();
  EXPECT_FALSE(g.chain->Parts().AlreadyMining);
}

TEST(WitnessSchedule, LookupsStartAfterTheFirstSlot) {
  Fixture f(3, {1, 2, 3, 4, 5, 6});
  EXPECT_FALSE(f.chain->FindWitness(A(1)));
  EXPECT_EQ(f.chain->GetCurrGroupLastWitness(), nullptr);
  f.chain->BuildWitnessGroup(true, false);
  f.chain->AdditionalWitnessBackup();
  // Group 1: 1 2 3, group 2: 4 5 6. The first slot's address is not seen.
  EXPECT_FALSE(f.chain->FindWitness(A(1)));
  EXPECT_TRUE(f.chain->FindWitness(A(2)));
  EXPECT_EQ(f.chain->FindWitnessByAddr(A(5)), f.Groups()[1]->Witness[1].get());
  EXPECT_EQ(f.chain->FindWitnessByAddr(A(7)), nullptr);
  EXPECT_EQ(f.chain->ComingSlotAddrs().size(), 5u);
  auto* g = f.chain->GetCurrGroup();
  EXPECT_EQ(f.chain->GetCurrGroupLastWitness(), g->Witness[2].get());
  g->Witness[2]->WitnessBigGroup.reset();
  EXPECT_EQ(f.chain->GetCurrGroupLastWitness(), g->Witness[1].get());
  EXPECT_TRUE(g->FirstWitness());
  g->Witness[0]->SetBlock(std::make_unique<Block>());
  EXPECT_FALSE(g->FirstWitness());
  EXPECT_EQ(g->Witness[0]->Block->Witness, g->Witness[0].get());
}

TEST(WitnessSchedule, MiningTimeOnAnInjectedClock) {
  const int64_t s = 1'000'000'000;
  struct Row {
    const char* name;
    int64_t now;  // against the first slot at 1 s
    bool initNode;
    bool task;
    std::chrono::nanoseconds firstWait;
    int warnings;
  };
  for (const Row& r : {Row{"exactly now", 1 * s, false, false, 0ns, 1},
                       Row{"half a second late", 1 * s + s / 2, false, false, 0ns, 1},
                       Row{"one second late", 2 * s, false, true, 0ns, 0},
                       Row{"exactly now, init node", 1 * s, true, true, 0ns, 0},
                       Row{"ahead", s / 4, false, true, std::chrono::nanoseconds(3 * s / 4), 0}}) {
    SCOPED_TRACE(r.name);
    cfg::SettingsForTests().InitNode = r.initNode;
    LogCapture log;
    // One slot per group: slot i at i seconds.
    Fixture f(1, {7}, 7);
    f.chain->BuildWitnessGroup(true, false);
    f.now = r.now;
    ASSERT_TRUE(f.chain->BuildMiningTime().has_value());
    auto* g = f.chain->GetCurrGroup();
    EXPECT_EQ(g->Task.load(), r.task);
    auto starts = f.tasks->Starts();
    std::vector<Start> first;
    for (const auto& st : starts) first.push_back(st);
    ASSERT_FALSE(first.empty());
    // The supplement task always; the own build only where Task is set with time left.
    int builds = 0, supplements = 0;
    for (const auto& st : first) {
      (st.kind == MiningTaskKind::SyncBuildBlock ? builds : supplements)++;
      EXPECT_EQ(st.wait, r.firstWait);
    }
    EXPECT_EQ(supplements, 1);
    EXPECT_EQ(builds, (r.task && r.now < 2 * s) ? 1 : 0);
    EXPECT_EQ(log.Count("There's too little time for a block"), r.warnings);
    EXPECT_EQ(f.chain->Parts().StopSyncBlock.load(), 0);
    // The tasks run once their wait has passed.
    ASSERT_TRUE(Eventually([&] { return f.tasks->Runs().size() == first.size(); }));
    cfg::SettingsForTests().InitNode = false;
  }
}

TEST(WitnessSchedule, MiningTimeSchedulesEveryFutureSlotOnce) {
  const int64_t s = 1'000'000'000;
  Fixture f(3, {1, 2, 3}, 2);
  f.chain->BuildWitnessGroup(true, false);
  f.chain->BuildWitnessGroup(false, false);
  f.now = 0;
  // BuildMiningTime always succeeds; the tasks it starts are what is checked.
  (void)f.chain->BuildMiningTime();
  auto starts = f.tasks->Starts();
  // 61 groups of 3 slots: a supplement each, and a build for every slot of 2.
  size_t builds = 0;
  for (const auto& st : starts) {
    EXPECT_EQ(st.wait.count(), st.createTime * s);
    if (st.kind == MiningTaskKind::SyncBuildBlock) {
      EXPECT_EQ(st.addr, "addr-2");
      ++builds;
    }
  }
  EXPECT_EQ(starts.size(), 61u * 3 + 61u);
  EXPECT_EQ(builds, 61u);
  // A second pass skips scheduled groups.
  f.tasks->Clear();
  // BuildMiningTime always succeeds; the tasks it starts are what is checked.
  (void)f.chain->BuildMiningTime();
  EXPECT_TRUE(f.tasks->Starts().empty());

  // Stopping: only own slots of scheduled groups, after the first slot.
  f.chain->StopAllMining();
  size_t cleared = 0;
  for (auto* g = f.chain->GetCurrGroup(); g; g = g->NextGroup.get()) {
    if (!g->Task.load()) ++cleared;
    for (const auto& w : g->Witness) EXPECT_EQ(w->StopMining.load(), w->Addr == A(2));
  }
  EXPECT_EQ(cleared, 61u);
  // Stopped build tasks never run; the next pass schedules the groups again.
  f.tasks->Clear();
  // BuildMiningTime always succeeds; the tasks it starts are what is checked.
  (void)f.chain->BuildMiningTime();
  EXPECT_EQ(f.tasks->Starts().size(), 61u * 4);
  for (auto* g = f.chain->GetCurrGroup(); g; g = g->NextGroup.get())
    for (const auto& w : g->Witness) EXPECT_FALSE(w->StopMining.load());
}

TEST(WitnessSchedule, StopCancelsAPendingBuild) {
  const int64_t s = 1'000'000'000;
  Fixture f(1, {4}, 4);
  f.chain->BuildWitnessGroup(true, false);
  f.chain->AdditionalWitnessBackup();
  // The second slot at 2 s; now 2 s − 50 ms: the build waits 50 ms.
  f.now = 2 * s - 50'000'000;
  // BuildMiningTime always succeeds; the tasks it starts are what is checked.
  (void)f.chain->BuildMiningTime();
  f.chain->StopAllMining();
  std::this_thread::sleep_for(200ms);
  for (const auto& r : f.tasks->Runs()) {
    if (r.createTime == 2) EXPECT_NE(r.kind, MiningTaskKind::SyncBuildBlock);
  }
  // The supplement of that slot still ran.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& r : f.tasks->Runs())
      if (r.createTime == 2 && r.kind == MiningTaskKind::SupplementBuildGroup) return true;
    return false;
  }));
}

// A confirmed chain: every slot holds a block on one line, each group's
// blocks form its chosen chain.
void FillBlocks(WitnessChain& chain, size_t blocks) {
  Block* prev = nullptr;
  size_t made = 0;
  for (auto* g = chain.OldestGroup(); g && made < blocks; g = g->NextGroup.get()) {
    auto rec = std::make_shared<Group>();
    rec->Height = g->Height;
    for (auto& w : g->Witness) {
      if (made == blocks) break;
      auto b = std::make_unique<Block>();
      b->Height = ++made;
      b->Id = "b" + std::to_string(made);
      b->PreBlock = prev;
      if (prev) prev->NextBlock = b.get();
      b->Group = rec;
      rec->Blocks.push_back(b.get());
      prev = w->SetBlock(std::move(b));
    }
    g->BlockGroup = rec;
    g->IsBuildGroup = true;
  }
}

TEST(WitnessRelease, FreesExactlyTheOlderGroups) {
  struct Row {
    size_t behind;
    int64_t freedGroups;
  };
  // Groups of three slots; block k sits in group (k-1)/3. Stepping 300 back
  // from the newest block lands in the group that is kept whole.
  for (Row r : {Row{299, 0}, Row{300, 0}, Row{1000, 700 / 3}}) {
    SCOPED_TRACE(r.behind);
    Fixture f(3, {1, 2, 3});
    const size_t blocks = r.behind + 1;
    f.chain->BuildWitnessGroup(true, false);
    while (f.Groups().size() * 3 < blocks + 6) f.chain->AdditionalWitnessBackup();
    FillBlocks(*f.chain, blocks);
    const size_t groups = f.Groups().size();
    f.chain->SetCurrGroup(f.Groups()[groups - 2]);
    const auto before = LiveWitnessObjects();
    f.chain->GCWitness();
    const auto after = LiveWitnessObjects();
    EXPECT_EQ(before.SmallGroups - after.SmallGroups, r.freedGroups);
    EXPECT_EQ(before.Slots - after.Slots, r.freedGroups * 3);
    EXPECT_EQ(before.Blocks - after.Blocks, r.freedGroups * 3);
    EXPECT_EQ(before.Groups - after.Groups, r.freedGroups);
    EXPECT_EQ(f.Groups().size(), groups - size_t(r.freedGroups));
    auto* oldest = f.chain->OldestGroup();
    EXPECT_EQ(oldest->PreGroup, nullptr);
    EXPECT_EQ(oldest->Witness[0]->PreWitness, nullptr);
    if (r.freedGroups) {
      EXPECT_EQ(oldest->Height, uint64_t(r.freedGroups) + 1);
      EXPECT_EQ(oldest->Witness[0]->Block->PreBlock, nullptr);
      // The newest 300 blocks and the whole group of the block 300 back stay.
      size_t kept = 0;
      for (Block* b = oldest->Witness[0]->Block.get(); b; b = b->NextBlock) ++kept;
      EXPECT_GE(kept, 301u);
    }
    // Releasing again finds nothing more to free.
    f.chain->GCWitness();
    EXPECT_EQ(LiveWitnessObjects().SmallGroups, after.SmallGroups);
  }
}

TEST(WitnessRelease, NothingWithoutAChosenChainAndLongListsFreeIteratively) {
  Fixture f(1, {1});
  f.chain->GCWitness();  // no group at all
  f.chain->BuildWitnessGroup(true, false);
  const int level = rive2duraz::engine::Log().Level();
  rive2duraz::engine::Log().SetLevel(rive2duraz::engine::kLevelWarning);
  // Appending walks from the current group: keep it at the end.
  for (int i = 0; i < 50'000; ++i) f.chain->SetCurrGroup(f.chain->AdditionalWitnessBackup());
  rive2duraz::engine::Log().SetLevel(level);
  f.chain->SetCurrGroup(f.chain->OldestGroup());
  f.chain->GCWitness();  // no chosen chain
  EXPECT_EQ(f.Groups().size(), 50'001u);
  const auto before = LiveWitnessObjects();
  f.chain.reset();
  EXPECT_EQ(before.SmallGroups - LiveWitnessObjects().SmallGroups, 50'001);
}

TEST(WitnessSchedule, BuildBlockGroupMovesTheCurrentGroup) {
  Fixture f(3, {1, 2, 3});
  f.chain->BuildWitnessGroup(true, false);
  BlockHeadVO first;
  first.BH.GroupHeight = 1;
  f.chain->BuildBlockGroup(first, nullptr);
  // Group 1 holds no block, so its chain is not fixed; the schedule moves on.
  EXPECT_FALSE(f.Groups()[0]->IsBuildGroup);
  EXPECT_EQ(f.chain->GetCurrGroup()->Height, 2u);
  EXPECT_EQ(f.Groups().size(), 62u);
  // A block opening group 4 after a block of group 2 moves current there,
  // once its slot's time has come.
  auto gs = f.Groups();
  Witness* slot = gs[3]->Witness[0].get();
  f.now = slot->CreateBlockTime * 1'000'000'000;
  BlockHeadVO b;
  b.BH.GroupHeight = 4;
  b.BH.Witness = slot->Addr;
  b.BH.Time = slot->CreateBlockTime;
  f.chain->BuildBlockGroup(b, gs[1]->Witness[2].get());
  EXPECT_EQ(f.chain->GetCurrGroup(), gs[3]);
  // Height 2 never moves it; neither does a block of the same group.
  b.BH.GroupHeight = 2;
  b.BH.Witness = gs[1]->Witness[1]->Addr;
  f.chain->BuildBlockGroup(b, gs[0]->Witness[2].get());
  EXPECT_EQ(f.chain->GetCurrGroup(), gs[3]);
  b.BH.GroupHeight = 4;
  b.BH.Witness = gs[3]->Witness[1]->Addr;
  f.chain->BuildBlockGroup(b, gs[3]->Witness[0].get());
  EXPECT_EQ(f.chain->GetCurrGroup(), gs[3]);
}

TEST(WitnessText, LocalTimeWithFraction) {
  std::string t = LocalTimeText(1'500'000'000'000'000'000 + 250'000'000);
  EXPECT_EQ(t.substr(0, 19), utils::FormatTimeToSecond(1'500'000'000));
  EXPECT_EQ(t.substr(19, 4), ".25 ");
  EXPECT_TRUE(t[23] == '+' || t[23] == '-');
  EXPECT_EQ(LocalTimeText(1'500'000'000'000'000'000).substr(19, 2), " " + t.substr(23, 1));
}

}  // namespace
}  // namespace witness_chain_test
}  // namespace zelb_chain::mining
