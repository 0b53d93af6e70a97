// Counting confirmed blocks and the upkeep after an import: the counting of
// a group's chain, the pruning of competing chains, the blacklist walk, the
// free-gas reset, the random seed, the snapshot condition; and the genesis
// block.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/codec.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/cache/cache.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/tx/free_gas.h"
#include "zelb_chain/mining/genesis.h"
#include "zelb_chain/mining/snapshot/snapshot.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/tx/tx_cache.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/tx/tx_reward.h"
#include "zelb_chain/mining/witness/witness_backup.h"

namespace zelb_chain::mining {
namespace chain_count_test {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::LogCapture;
using testutil::ChainHarness;

std::unique_ptr<ChainHarness> Started(int blocks = 4) {
  auto h = std::make_unique<ChainHarness>();
  h->Start();
  for (int i = 0; i < blocks; ++i) EXPECT_TRUE(h->ImportNext().has_value());
  return h;
}

// A group that is no part of the schedule, with its own chain of blocks
// whose heads are stored, at heights 2 and on after the genesis block.
struct HandGroup {
  HandGroup(ChainHarness& h, size_t slots, size_t blocks) {
    g.Height = 99;
    for (size_t i = 0; i < slots; ++i) g.Witness.push_back(std::make_unique<Witness>());
    chain = std::make_shared<Group>();
    std::string prev = h.genesis.BH.Hash;
    Block* before = nullptr;
    for (size_t i = 0; i < blocks; ++i) {
      BlockHeadVO b;
      b.BH.Height = 2 + i;
      b.BH.GroupHeight = 99;
      b.BH.Previousblockhash = prev;
      b.BH.Time = 1 + int64_t(i);
      b.BH.BuildBlockHash();
      EXPECT_TRUE(SaveBlockHead(*h.chain, b).second.has_value());
      auto blk = std::make_unique<Block>();
      blk->Schedule = h.chain->WitnessChain.get();
      blk->Id = b.BH.Hash;
      blk->Height = b.BH.Height;
      blk->PreBlockID = prev;
      blk->PreBlock = before;
      if (before) before->NextBlock = blk.get();
      blk->Group = chain;
      before = blk.get();
      chain->Blocks.push_back(blk.get());
      prev = b.BH.Hash;
      owned.push_back(std::move(blk));
    }
  }
  ~HandGroup() {
    for (auto& b : owned) b->Group.reset();
  }
  WitnessSmallGroup g;
  std::shared_ptr<Group> chain;
  std::vector<std::unique_ptr<Block>> owned;
};

TEST(ChainCount, TheCustomCountLeavesTheLastBlockOfAChainAboveHalfTheGroup) {
  ChainHarness h;
  h.Start();
  // 21 slots: 11 is half and one more, and a chain of 11 counts nothing.
  {
    HandGroup hg(h, 21, 11);
    h.chain->CountBlockCustom(&hg.g, hg.chain.get());
    EXPECT_EQ(h.chain->GetCurrentBlock(), 1u);
    for (Block* b : hg.chain->Blocks) EXPECT_FALSE(b->isCount.load());
  }
  HandGroup hg(h, 21, 12);
  h.chain->CountBlockCustom(&hg.g, hg.chain.get());
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(hg.chain->Blocks[i]->isCount.load(), i < 11) << i;
  EXPECT_EQ(h.chain->GetCurrentBlock(), 12u);
  EXPECT_EQ(h.chain->GetCurrentBlockHash(), hg.chain->Blocks[10]->Id);
  // Each counted block's predecessor now names it as its next block.
  Block probe;
  probe.Schedule = h.chain->WitnessChain.get();
  probe.Id = hg.chain->Blocks[0]->Id;
  EXPECT_EQ(probe.Load()->Nextblockhash, hg.chain->Blocks[1]->Id);
  // The group itself is not marked counted by the custom count.
  EXPECT_FALSE(hg.g.IsCount.load());
  // Neither a missing group nor a missing chain is counted.
  h.chain->CountBlockCustom(nullptr, hg.chain.get());
  h.chain->CountBlockCustom(&hg.g, nullptr);
  EXPECT_EQ(h.chain->GetCurrentBlock(), 12u);
}

TEST(ChainCount, CountingAGroupSkipsTheGenesisAndCountedBlocksAndMarksItCounted) {
  ChainHarness h;
  h.Start();
  HandGroup hg(h, 3, 2);  // heights 2 and 3, stored
  Block genesisLike, counted, unreadable;
  genesisLike.Height = 1;
  genesisLike.Id = std::string(32, '\x01');
  counted.Height = 2;
  counted.Id = std::string(32, '\x02');
  counted.isCount = true;
  unreadable.Height = 2;
  unreadable.Id = std::string(32, '\x03');
  {
    WitnessSmallGroup g;
    g.BlockGroup = std::make_shared<Group>();
    g.BlockGroup->Blocks = {&genesisLike, &counted, &unreadable};
    h.chain->CountBlock(&g);
    EXPECT_TRUE(g.IsCount.load());
    EXPECT_FALSE(genesisLike.isCount.load());
    EXPECT_FALSE(unreadable.isCount.load());
    EXPECT_EQ(h.chain->GetCurrentBlock(), 1u);
  }
  // A group without a chosen chain, or counted already, is left alone.
  WitnessSmallGroup none;
  h.chain->CountBlock(&none);
  EXPECT_FALSE(none.IsCount.load());
  WitnessSmallGroup done;
  done.BlockGroup = hg.chain;
  done.IsCount = true;
  h.chain->CountBlock(&done);
  EXPECT_FALSE(hg.chain->Blocks[0]->isCount.load());
  // A group's stored blocks are counted, all of them.
  hg.g.BlockGroup = hg.chain;
  h.chain->CountBlock(&hg.g);
  EXPECT_TRUE(hg.g.IsCount.load());
  EXPECT_TRUE(hg.chain->Blocks[0]->isCount.load());
  EXPECT_TRUE(hg.chain->Blocks[1]->isCount.load());
  EXPECT_EQ(h.chain->GetCurrentBlock(), 3u);
  hg.g.BlockGroup.reset();
  h.chain->CountBlock(nullptr);
}

// ---- pruning competing chains

// Puts hand-made blocks on slots of the schedule's group at height g.
void PutBlocks(ChainHarness& h, uint64_t g, const std::vector<std::pair<std::string, std::string>>& idAndPre) {
  for (size_t i = 0; i < idAndPre.size(); ++i) {
    auto b = std::make_unique<Block>();
    b->Schedule = h.chain->WitnessChain.get();
    b->Id = idAndPre[i].first;
    b->PreBlockID = idAndPre[i].second;
    b->Height = 100 + i;
    h.Slot(g, i)->SetBlock(std::move(b));
  }
}

size_t Held(ChainHarness& h, uint64_t g) {
  size_t n = 0;
  for (auto& w : h.chain->WitnessChain->GroupAtHeight(g)->Witness) n += w->Block != nullptr;
  return n;
}

TEST(ChainCount, CleanForkDropsAConfirmedChainThatALaterOneDoesNotContinue) {
  struct Row {
    const char* name;
    std::function<void(ChainHarness&)> prepare;
    size_t group3Left;
  };
  std::vector<Row> rows = {
      {"one confirmed chain after the counted block", [](ChainHarness&) {}, 2},
      {"a later confirmed chain continuing it",
       [](ChainHarness& h) {
         const std::string six = h.imported.back().BH.Hash;
         PutBlocks(h, 5, {{"x1", six}, {"x2", "x1"}});
       },
       2},
      {"a later confirmed chain from elsewhere",
       [](ChainHarness& h) { PutBlocks(h, 5, {{"x1", std::string(32, '\x0c')}, {"x2", "x1"}}); }, 0},
      {"a later chain too short to be confirmed",
       [](ChainHarness& h) { PutBlocks(h, 5, {{"x1", std::string(32, '\x0c')}}); }, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto h = Started(5);  // block 6 counts block 4, the end of group 2
    ASSERT_EQ(h->chain->GetCurrentBlock(), 4u);
    ASSERT_EQ(Held(*h, 3), 2u);
    r.prepare(*h);
    h->chain->cleanFork();
    EXPECT_EQ(Held(*h, 3), r.group3Left);
    // Dropped blocks stay with their group while others may point at them.
    EXPECT_EQ(h->chain->WitnessChain->GroupAtHeight(3)->Dropped.size(), 2 - r.group3Left);
  }
  // Nothing counted: nothing to prune from.
  ChainHarness fresh;
  fresh.chain->cleanFork();
}

// ---- the blacklist

TEST(ChainCount, AMissedSlotIsBlacklistedOnceItsGroupIsCounted) {
  auto h = Started(4);  // group 3 holds block 5 in slot 0
  ASSERT_TRUE(h->ImportNext().has_value());  // block 6 in slot 1
  // Slot 2 of group 3 misses its block: group 4 builds on slot 1's.
  Witness* missed = h->Slot(3, 2);
  ASSERT_TRUE(h->Import(h->On(h->Slot(4, 0), h->Slot(3, 1))).has_value());
  // The walk judges group 3 once it is counted; the missed slot's witness
  // produces in later groups, which take its count down again then.
  WitnessSmallGroup* g3 = h->chain->WitnessChain->GroupAtHeight(3);
  for (int i = 0; i < 10 && !g3->Witness[0]->CheckIsMining; ++i) ASSERT_TRUE(h->ImportNext().has_value());
  ASSERT_TRUE(g3->IsCount.load());
  ASSERT_TRUE(g3->Witness[0]->CheckIsMining);
  EXPECT_FALSE(h->chain->WitnessChain->GroupAtHeight(4)->Witness[0]->CheckIsMining);
  EXPECT_EQ(h->chain->WitnessBackup->BlackListCount(missed->Addr), 1u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(h->chain->WitnessBackup->BlackListCount(g3->Witness[i]->Addr), 0u);
  // A judged group is where the walk stops: walking again counts nothing.
  h->chain->CountBlackListNumber();
  h->chain->CountBlackListNumber();
  EXPECT_EQ(h->chain->WitnessBackup->BlackListCount(missed->Addr), 1u);
}

// ---- the free-gas reset

TEST(ChainCount, FreeGasCountsAreResetAtMultiplesOfTheInterval) {
  ChainHarness h;
  DepositFreeGasItem item;
  item.Owner = h.users[0].addr;
  item.Deposit = 1;
  item.LimitCount = 1;
  auto entry = std::make_shared<FreeGasEntry>(item);
  h.chain->GetBalance().freeGasAddrSet.Store(h.users[0].addr.Bytes(), entry);
  for (uint64_t height : {0ull, 1ull, 86'399ull, 86'400ull, 86'401ull, 172'800ull, 172'801ull}) {
    SCOPED_TRACE(height);
    entry->Reset(1);
    h.chain->SetCurrentBlock(height, "h");
    h.chain->ResetDepositFreeGasCount();
    EXPECT_EQ(entry->LimitCount(), height % 86'400 == 0 ? cfg::DepositFreeGasLimitCount : 1u);
  }
}

// ---- the random seed

TEST(ChainCount, TheSeedHashesTheNewestHundredBlockIds) {
  {
    ChainHarness h;  // no block at all
    LogCapture log;
    EXPECT_EQ(utils::HexEncode(h.chain->HashRandom()),
              "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    EXPECT_NE(log.Text().find("DebugH HashRandom: 0-0 a7ffc6f8"), std::string::npos);
  }
  {
    ChainHarness h;
    h.Start();  // the genesis block alone
    LogCapture log;
    EXPECT_EQ(h.chain->HashRandom(), utils::Hash_SHA3_256(h.genesis.BH.Hash));
    EXPECT_NE(log.Text().find("DebugH HashRandom: 1-0"), std::string::npos);
  }
  auto h = Started(0);
  for (int i = 0; i < 104; ++i) ASSERT_TRUE(h->ImportNext().has_value());
  auto [slot, last] = h->chain->GetLastBlock();
  ASSERT_TRUE(last);
  ASSERT_GE(last->Height, 102u);
  // Heights of the imported blocks start at 2.
  std::string ids;
  for (uint64_t height = last->Height; height > last->Height - 100; --height) ids += h->imported[height - 2].BH.Hash;
  LogCapture log;
  EXPECT_EQ(h->chain->HashRandom(), utils::Hash_SHA3_256(ids));
  EXPECT_NE(log.Text().find(fmt::format("DebugH HashRandom: {}-{}", last->Height, last->Height - 99)),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(slot, last->Witness);
}

// ---- the snapshot condition

TEST(ChainCount, SnapshotConditionDistanceAndAFullGroup) {
  auto h = Started(8);  // blocks 2 to 9: groups 2 and 3 fixed, full
  auto* wc = h->chain->WitnessChain.get();
  ASSERT_TRUE(wc->GroupAtHeight(2)->BlockGroup);
  ASSERT_EQ(wc->GroupAtHeight(2)->BlockGroup->Blocks.size(), 3u);
  WitnessSmallGroup* before = wc->GetCurrGroup();
  wc->SetCurrGroup(wc->GroupAtHeight(3));
  h->chain->SetSyncBlockFinish(false);
  // No snapshot, a few blocks counted: too close.
  EXPECT_FALSE(h->chain->SnapshotExtraCondition());
  // A snapshot above the current height: the distance wraps and passes.
  ASSERT_TRUE(db::LevelTempDB->Set(cfg::DBKEY_snapshot_height, utils::Uint64ToBytes(100)).has_value());
  ASSERT_EQ(snapshot::Height(h->chain->Stores()), 100u);
  EXPECT_TRUE(h->chain->SnapshotExtraCondition());
  // 6,130 blocks past the snapshot is far enough, 6,129 not.
  const auto counted = h->chain->GetCurrent();
  ASSERT_TRUE(db::LevelTempDB->Set(cfg::DBKEY_snapshot_height, utils::Uint64ToBytes(10)).has_value());
  h->chain->SetCurrentBlock(10 + 6'129, counted->Hash);
  EXPECT_FALSE(h->chain->SnapshotExtraCondition());
  h->chain->SetCurrentBlock(10 + 6'130, counted->Hash);
  EXPECT_TRUE(h->chain->SnapshotExtraCondition());
  h->chain->SetCurrentBlock(counted->Height, counted->Hash);
  // Synchronised: only the group rule.
  h->chain->SetSyncBlockFinish(true);
  ASSERT_TRUE(db::LevelTempDB->Set(cfg::DBKEY_snapshot_height, utils::Uint64ToBytes(2)).has_value());
  EXPECT_TRUE(h->chain->SnapshotExtraCondition());
  auto& blocks = h->chain->WitnessChain->GroupAtHeight(2)->BlockGroup->Blocks;
  Block* end = blocks.back();
  blocks.pop_back();
  EXPECT_FALSE(h->chain->SnapshotExtraCondition());
  blocks.push_back(end);
  EXPECT_TRUE(h->chain->SnapshotExtraCondition());
  // The previous group without a chosen chain.
  wc->SetCurrGroup(wc->GroupAtHeight(1));
  EXPECT_FALSE(h->chain->SnapshotExtraCondition());
  wc->SetCurrGroup(wc->GroupAtHeight(2));  // group 1 holds the genesis block alone
  EXPECT_FALSE(h->chain->SnapshotExtraCondition());
  wc->SetCurrGroup(before);
}

// ---- the fork fix before a snapshot

TEST(ChainCount, TheForkFixWritesOutTheHeadsTransactionsAndSnapshotHeight) {
  ChainHarness h;
  const std::string head = std::string(cfg::DBKEY_BlockHead) + "h1";
  const std::string tx = std::string(cfg::DBKEY_Block_tx) + "t1";
  const std::string other = "zz-other";
  const size_t before = h.main_->GetSnap().GetKeys().size();
  for (const auto& k : {head, tx, other}) ASSERT_TRUE(h.main_->Set(k, "v").has_value());
  ASSERT_EQ(h.main_->GetSnap().GetKeys().size(), before + 3);
  ASSERT_TRUE(h.chain->FixChainForkForSnapshot(7).has_value());
  // The other record stays pending; the two are in the store.
  EXPECT_EQ(h.main_->GetSnap().GetKeys().size(), before + 1);
  EXPECT_EQ(**h.main_->Get(head), "v");
  EXPECT_EQ(**h.main_->Get(other), "v");
}

// ---- loading a block's transactions

// A stored head listing three stored payments, as a block link.
struct StoredBlock {
  explicit StoredBlock(ChainHarness& h) {
    BlockHeadVO b;
    b.BH.Height = 2;
    b.BH.GroupHeight = 99;
    b.BH.Previousblockhash = h.genesis.BH.Hash;
    for (size_t u = 0; u < 3; ++u) {
      auto tx = h.Pay(u, 10, h.users[(u + 1) % 3].addr);
      txs.push_back(tx);
      b.BH.Tx.push_back(tx->GetHash());
      keys.push_back(std::string(cfg::DBKEY_Block_tx) + tx->GetHash());
      EXPECT_TRUE(db::LevelDB->Save(keys.back(), *tx->Proto()).has_value());
    }
    b.BH.BuildBlockHash();
    EXPECT_TRUE(SaveBlockHead(*h.chain, b).second.has_value());
    blk.Schedule = h.chain->WitnessChain.get();
    blk.Id = b.BH.Hash;
    blk.Height = 2;
    ids = b.BH.Tx;
    head = b.BH;
  }
  static std::vector<std::string> IdsOf(const std::vector<TxItrPtr>& txs) {
    std::vector<std::string> out;
    for (const auto& t : txs) out.push_back(t->GetHash());
    return out;
  }
  static std::vector<std::string> IdsOf(const BlockHeadVO& vo) { return IdsOf(vo.Txs); }
  Block blk;
  std::vector<std::string> ids, keys;
  std::vector<TxItrPtr> txs;  // as stored
  BlockHead head;
};

TEST(ChainCount, FlashingTheNextHashStoresAndCachesTheHeadWithIt) {
  struct Row {
    const char* name;
    bool cached;  // else evicted, read back from the store
    bool next;
  };
  const Row rows[] = {
      {"a cached head takes the next block's id", true, true},
      {"a head only in the store takes it too", false, true},
      {"without a next block the stored hash is empty", true, false},
  };
  char fill = '\x51';
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::HarnessOptions o;
    o.fill = fill++;
    ChainHarness h(o);
    h.Start();
    StoredBlock sb(h);
    const std::string key = std::string(cfg::DBKEY_BlockHead) + sb.blk.Id;
    if (!r.cached) {
      auto other = std::make_shared<const BlockHead>();
      for (int i = 0; i < 101; ++i) h.chain->Cache().AddBlockHeadCache("evict" + std::to_string(i), other);
      ASSERT_EQ(h.chain->Cache().FindBlockHeadCache(key), nullptr);
    }
    const BlockHeadPtr before = h.chain->Cache().FindBlockHeadCache(key);
    Block next;
    next.Id = std::string(32, 'n');
    if (r.next) sb.blk.NextBlock = &next;
    std::optional<LogCapture> logs;
    if (!r.next) logs.emplace();
    ASSERT_TRUE(sb.blk.FlashNextblockhash().has_value());
    sb.blk.NextBlock = nullptr;

    BlockHead want = sb.head;
    want.Nextblockhash = r.next ? next.Id : std::string();
    auto stored = db::LevelDB->Get(key);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(**stored, *want.Proto());
    BlockHeadPtr now = h.chain->Cache().FindBlockHeadCache(key);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->Nextblockhash, want.Nextblockhash);
    EXPECT_EQ(now->Tx, sb.ids);
    EXPECT_EQ(now->Hash, sb.head.Hash);
    // A head handed out before never changes.
    if (before) EXPECT_TRUE(before->Nextblockhash.empty());
  }
}

TEST(ChainCount, BlockTransactionsInsideALoadScope) {
  struct Row {
    const char* name;
    bool cache;
    bool scope;
    bool nested;  // an inner scope opened and closed between the loads
    bool secondLoads;  // once the first record is removed from the store
  };
  const Row rows[] = {
      {"outside a scope the cache serves the second load", true, false, false, true},
      {"inside a scope the first list is shared", true, true, false, true},
      {"an inner scope's end keeps the outer's lists", true, true, true, true},
      {"without the cache every load reads the store", false, true, false, false},
  };
  char fill = '\x6c';
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::HarnessOptions o;
    o.fill = fill++;
    ChainHarness h(o);
    h.Start();
    StoredBlock sb(h);
    cfg::SettingsForTests().EnableCache = r.cache;
    {
      std::optional<BlockTxsScope> scope;
      if (r.scope) scope.emplace();
      auto first = sb.blk.LoadTxs();
      ASSERT_TRUE(first.has_value()) << first.error().message();
      EXPECT_EQ(StoredBlock::IdsOf(*first), sb.ids);
      // Inside a scope (with the cache) the loads hand out one list.
      auto a = sb.blk.SharedTxList(), b = sb.blk.SharedTxList();
      ASSERT_TRUE(a.has_value() && b.has_value());
      EXPECT_EQ(a->get() == b->get(), r.scope && r.cache);
      EXPECT_EQ(StoredBlock::IdsOf(**a), sb.ids);
      // A caller's changes to its copy reach no later load.
      first->Txs.erase(first->Txs.begin());
      if (r.nested) BlockTxsScope inner;
      // A read from the store enters the cache; with it on, a removed
      // record is still found there, so only the cache-less load fails.
      ASSERT_TRUE(db::LevelDB->Remove(sb.keys[0]).has_value());
      auto second = sb.blk.LoadTxs();
      EXPECT_EQ(second.has_value(), r.secondLoads);
      if (second) EXPECT_EQ(StoredBlock::IdsOf(*second), sb.ids);
    }
    cfg::SettingsForTests().EnableCache = true;
  }
}

TEST(ChainCount, AFailedLoadInsideAScopeIsNotKept) {
  testutil::HarnessOptions o;
  o.fill = '\x71';
  ChainHarness h(o);
  h.Start();
  StoredBlock sb(h);
  const std::string record = **db::LevelDB->Get(sb.keys[2]);
  ASSERT_TRUE(db::LevelDB->Remove(sb.keys[2]).has_value());
  BlockTxsScope scope;
  auto missing = sb.blk.LoadTxs();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), cfg::ERROR_db_not_exist);
  ASSERT_TRUE(db::LevelDB->Save(sb.keys[2], record).has_value());
  auto found = sb.blk.LoadTxs();
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(StoredBlock::IdsOf(*found), sb.ids);
}

TEST(ChainCount, AnImportedBlockKeepsItsPaymentsUntilCounted) {
  enum class Change { None, Swapped, Short, OtherHead, Dropped };
  struct Row {
    const char* name;
    bool cache;
    Change change;
    bool kept;  // the loads hand out the imported objects
  };
  const Row rows[] = {
      {"kept payments serve the loads without their records", true, Change::None, true},
      {"a list out of order with the head's ids is not kept", true, Change::Swapped, false},
      {"a list short of the head's ids is not kept", true, Change::Short, false},
      {"the list of another head is not kept", true, Change::OtherHead, false},
      {"a counted block's list is dropped", true, Change::Dropped, false},
      {"without the cache nothing is kept", false, Change::None, false},
  };
  char fill = '\x41';
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::HarnessOptions o;
    o.fill = fill++;
    ChainHarness h(o);
    h.Start();
    StoredBlock sb(h);
    cfg::SettingsForTests().EnableCache = r.cache;
    BlockHeadVO imported;
    imported.BH = sb.head;
    imported.Txs = sb.txs;
    if (r.change == Change::Swapped) std::swap(imported.Txs[0], imported.Txs[1]);
    if (r.change == Change::Short) imported.Txs.pop_back();
    if (r.change == Change::OtherHead) imported.BH.Hash.back() ^= 1;
    sb.blk.KeepTxs(imported);
    if (r.change == Change::Dropped) sb.blk.DropKeptTxs();
    for (const auto& k : sb.keys) ASSERT_TRUE(db::LevelDB->Remove(k).has_value());
    auto got = sb.blk.LoadTxs();
    // A walk hands out what the load does, or fails as it does.
    std::vector<const TxItr*> walked;
    auto walk = sb.blk.VisitTxs([&](const TxItrPtr& t) { walked.push_back(t.get()); });
    auto list = sb.blk.SharedTxList();
    ASSERT_EQ(got.has_value(), r.kept);
    ASSERT_EQ(walk.has_value(), r.kept);
    ASSERT_EQ(list.has_value(), r.kept);
    if (list) EXPECT_EQ(**list, got->Txs);
    if (!got) {
      EXPECT_EQ(got.error(), cfg::ERROR_db_not_exist);
      EXPECT_EQ(walk.error(), cfg::ERROR_db_not_exist);
    } else {
      ASSERT_EQ(got->Txs.size(), sb.txs.size());
      ASSERT_EQ(walked.size(), sb.txs.size());
      for (size_t i = 0; i < sb.txs.size(); ++i) {
        EXPECT_EQ(got->Txs[i].get(), sb.txs[i].get());
        EXPECT_EQ(walked[i], sb.txs[i].get());
      }
    }
    cfg::SettingsForTests().EnableCache = true;
  }
}

TEST(ChainCount, AnImportKeepsItsPaymentsForTheLoadsUntilTheBlockIsCounted) {
  ChainHarness h;
  h.Start();
  auto pay = h.Pay(0, 10, h.users[1].addr);
  Witness* slot = h.Next().slot;
  ASSERT_TRUE(h.ImportNext({pay}).has_value());
  ASSERT_TRUE(slot->Block);
  Block* b = slot->Block.get();
  auto paid = [&](const BlockHeadVO& vo) -> const TxItr* {
    for (const auto& t : vo.Txs) {
      if (t->GetHash() == pay->GetHash()) return t.get();
    }
    return nullptr;
  };
  ASSERT_FALSE(b->isCount.load());
  auto before = b->LoadTxs();
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(paid(*before), pay.get());
  for (int i = 0; i < 12 && !b->isCount.load(); ++i) ASSERT_TRUE(h.ImportNext().has_value());
  ASSERT_TRUE(b->isCount.load());
  // Counted: read back as stored.
  auto after = b->LoadTxs();
  ASSERT_TRUE(after.has_value()) << after.error().message();
  ASSERT_NE(paid(*after), nullptr);
  EXPECT_NE(paid(*after), pay.get());
}

TEST(ChainCount, OnlyPlainPaymentsAreKept) {
  testutil::HarnessOptions o;
  o.fill = '\x47';
  ChainHarness h(o);
  h.Start();
  StoredBlock sb(h);
  // Another class under the second id: its position is read as stored.
  auto other = std::make_shared<Tx_reward>();
  other->Hash = sb.ids[1];
  BlockHeadVO imported;
  imported.BH = sb.head;
  imported.Txs = {sb.txs[0], other, sb.txs[2]};
  sb.blk.KeepTxs(imported);
  auto got = sb.blk.LoadTxs();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->Txs.size(), 3u);
  // A walk of a list with a slot read from the store reads it too.
  std::vector<TxItrPtr> walked;
  ASSERT_TRUE(sb.blk.VisitTxs([&](const TxItrPtr& t) { walked.push_back(t); }).has_value());
  ASSERT_EQ(walked.size(), 3u);
  EXPECT_EQ(walked[0].get(), sb.txs[0].get());
  EXPECT_EQ(walked[2].get(), sb.txs[2].get());
  EXPECT_NE(walked[1].get(), other.get());
  EXPECT_EQ(walked[1]->GetHash(), sb.ids[1]);
  EXPECT_EQ(got->Txs[0].get(), sb.txs[0].get());
  EXPECT_EQ(got->Txs[2].get(), sb.txs[2].get());
  EXPECT_NE(got->Txs[1].get(), other.get());
  EXPECT_NE(got->Txs[1].get(), sb.txs[1].get());
  EXPECT_EQ(got->Txs[1]->GetHash(), sb.ids[1]);
  EXPECT_EQ(got->Txs[1]->Class(), cfg::Wallet_tx_type_pay);
}

// An import's work aside runs in the order given, one item at a time, goes
// on past one that throws, and is all done once joined; work pushed after a
// join runs too.
TEST(ChainCount, WorkAsideOfAnImportRunsInOrderAndIsDoneWhenJoined) {
  std::vector<int> ran;
  std::atomic<int> running{0}, most{0};
  {
    ImportAside aside;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 40; ++i) {
        const int item = round * 100 + i;
        aside.Push([&, item] {
          const int now = ++running;
          most.store(std::max(most.load(), now));
          if (item % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          ran.push_back(item);
          --running;
          if (item == 13) throw std::runtime_error("aside item failed");
        });
      }
      aside.Join();
      ASSERT_EQ(ran.size(), size_t(40 * (round + 1)));
    }
    // Left to the destructor.
    aside.Push([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ran.push_back(-1);
    });
  }
  ASSERT_EQ(ran.size(), 81u);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) ASSERT_EQ(ran[round * 40 + i], round * 100 + i);
  }
  EXPECT_EQ(ran.back(), -1);
  EXPECT_EQ(most.load(), 1);
}

// Once an import that counted a block returns, its payments are out of the
// pool, their not-imported markers out of the store, and the pool's cache
// of them given back, as when the count removed them in line.
TEST(ChainCount, AnImportThatCountsABlockReturnsWithItsPaymentsOutOfThePool) {
  ChainHarness h;
  h.Start();
  testutil::OpenAdmission open;
  auto& pool = h.chain->GetTransactionManager();
  std::vector<TxItrPtr> pays;
  for (int u = 0; u < 3; ++u) {
    pays.push_back(h.Pay(u, 10, h.users[(u + 1) % h.users.size()].addr));
    auto added = pool.AddTx(pays.back());
    ASSERT_TRUE(added.has_value()) << added.error().message();
  }
  pool.WaitChecked();
  for (const auto& p : pays) {
    ASSERT_TRUE(pool.CheckedTx(p->GetHash()));
    ASSERT_TRUE(pool.Duplicates().Exists(std::string(cfg::DBKEY_Block_tx) + p->GetHash()));
  }
  Witness* slot = h.Next().slot;
  ASSERT_TRUE(h.ImportNext(pays).has_value());
  ASSERT_TRUE(slot->Block);
  Block* b = slot->Block.get();
  auto marker = [](const TxItrPtr& p) {
    std::string k(cfg::DB_PRE_Tx_Not_Import);
    k += p->GetHash();
    auto v = db::LevelDB->Get(k);
    return v && v->has_value();
  };
  for (const auto& p : pays) EXPECT_TRUE(marker(p));
  for (int i = 0; i < 12 && !b->isCount.load(); ++i) {
    ASSERT_TRUE(h.ImportNext().has_value());
    if (b->isCount.load()) break;
    for (const auto& p : pays) ASSERT_TRUE(pool.CheckedTx(p->GetHash()));
  }
  ASSERT_TRUE(b->isCount.load());
  for (const auto& p : pays) {
    EXPECT_FALSE(pool.CheckedTx(p->GetHash()));
    EXPECT_FALSE(pool.GetUnpackedTransaction().ExistTxByAddrTxid(*p));
    EXPECT_FALSE(marker(p));
    EXPECT_FALSE(pool.Duplicates().Exists(std::string(cfg::DBKEY_Block_tx) + p->GetHash()));
  }
}

// Packing offers only what the import takes. The pool holds a sender's
// payments of nonces 1 and 2 when another payment of nonce 1 by the same
// sender comes in a block. Once that block is counted, the pending nonce 1
// leaves the pool and nonce 2 is packed; while it is not counted yet, the
// sender's nonces up to 1 count as taken and nothing of the sender is
// packed, as the block may still be abandoned. Either way the packed block
// passes the import, the check any node runs on a block it receives.
TEST(ChainCount, PackingOffersOnlyWhatTheImportTakes) {
  struct Case {
    const char* name;
    char fill;
    bool countRival;
    std::vector<int> wantPacked, wantPending;  // of the pool's two, by nonce
  };
  const Case cases[] = {
      {"the rival's block is counted", '\x2a', true, {2}, {2}},
      {"the rival's block precedes the one packed, uncounted", '\x2b', false, {}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChainHarness h(testutil::HarnessOptions{.fill = c.fill});
    h.Start();
    testutil::OpenAdmission open;
    auto& pool = h.chain->GetTransactionManager();
    const TxItrPtr mine[] = {h.Pay(0, 10, h.users[1].addr), h.Pay(0, 10, h.users[1].addr)};
    for (const auto& tx : mine) {
      auto added = pool.AddTx(tx);
      ASSERT_TRUE(added.has_value()) << added.error().message();
    }
    pool.WaitChecked();
    h.nonces[0] = 0;
    const TxItrPtr rival = h.Pay(0, 20, h.users[2].addr);
    Witness* rivalSlot = h.Next().slot;
    ASSERT_TRUE(h.ImportNext({rival}).has_value());
    for (int i = 0; i < 12 && c.countRival && !rivalSlot->Block->isCount.load(); ++i) {
      ASSERT_TRUE(h.ImportNext().has_value());
    }
    ASSERT_EQ(rivalSlot->Block->isCount.load(), c.countRival);

    ChainHarness::BlockSpec next = h.Next();
    auto u = ChainHarness::Unconfirmed(*next.slot, nullptr);
    ASSERT_TRUE(u.has_value());
    std::vector<PackBlock> packs;
    for (Block* b : u->Blocks) {
      packs.push_back(PackBlock{.LoadTxs = [b] { return b->LoadTxList(); }, .isCount = b->isCount.load()});
    }
    PackResult packed = pool.Package(nullptr, next.height, packs, next.slot->CreateBlockTime);
    std::vector<int> got;
    for (const auto& tx : packed.txs) {
      for (int n = 0; n < 2; ++n) {
        if (tx == mine[n]) got.push_back(n + 1);
      }
    }
    EXPECT_EQ(got, c.wantPacked);
    std::vector<int> pending;
    for (int n = 0; n < 2; ++n) {
      if (pool.GetUnpackedTransaction().ExistTxByAddrTxid(*mine[n])) pending.push_back(n + 1);
    }
    EXPECT_EQ(pending, c.wantPending);
    next.txs.insert(next.txs.end(), packed.txs.begin(), packed.txs.end());
    LogCapture log;
    auto imported = h.Import(next);
    EXPECT_TRUE(imported.has_value()) << imported.error().message() << " " << log.Text().substr(0, 2000);
  }
}

// ---- the genesis block

TEST(ChainGenesis, BuiltAlikeCreditedAndInstalledOnce) {
  ChainHarness h;
  auto a = BuildGenesisBlock(h.Genesis());
  auto b = BuildGenesisBlock(h.Genesis());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->BH.Hash, b->BH.Hash);
  EXPECT_EQ(a->BH.Height, 1u);
  // A reward paying the balances, then one deposit per witness.
  ASSERT_EQ(a->Txs.size(), 1 + h.witnesses.size());
  EXPECT_EQ(a->Txs[0]->Class(), cfg::Wallet_tx_type_mining);
  for (size_t i = 1; i < a->Txs.size(); ++i) EXPECT_EQ(a->Txs[i]->Class(), cfg::Wallet_tx_type_deposit_in);
  auto none = h.Genesis();
  none.Witnesses.clear();
  EXPECT_EQ(BuildGenesisBlock(none).error(), kErrGenesisNoWitness);

  h.Start();
  for (const auto& u : h.users) EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), u.addr.Bytes()).second, 1'000'000'000'000u);
  EXPECT_EQ(h.chain->GetCurrentBlock(), 1u);
  EXPECT_EQ(h.chain->GetCurrentBlockHash(), h.genesis.BH.Hash);
  EXPECT_EQ(h.chain->GetHighestBlock(), 1u);
  WitnessSmallGroup* g1 = h.chain->WitnessChain->GroupAtHeight(1);
  ASSERT_TRUE(g1 && g1->BlockGroup);
  EXPECT_TRUE(g1->IsBuildGroup);
  EXPECT_EQ(g1->BlockGroup->Blocks.size(), 1u);
  EXPECT_EQ(h.chain->WitnessChain->GetCurrGroup()->Height, 2u);
  EXPECT_EQ(InstallGenesis(*h.chain, h.genesis).error(), kErrGenesisNotEmpty);
}

// The genesis's state reaches the stores in one commit with its snapshot
// record: a process started again on them finds the snapshot to restore,
// and an install into them is refused. So are stores holding counted state
// without a snapshot (what an install cut short by a kill left before this
// commit existed), where a second install paid every genesis balance again;
// stored block records alone are no state, and the install goes ahead.
TEST(ChainGenesis, TheInstallCommitsWithItsSnapshotAndNeverCountsIntoState) {
  const uint64_t paid = testutil::HarnessOptions{}.userBalance;
  struct Case {
    const char* name;
    char fill;
    // Before the install on the stores' first open: what an earlier process
    // left on them.
    std::function<void(ChainHarness&)> left;
    bool installs;
    uint64_t balanceLeft = 0;  // the first user's, when refused
  };
  auto balance = [](ChainHarness& h) {
    return std::string(cfg::DBKEY_addr_value) + h.users[0].addr.Bytes();
  };
  const Case cases[] = {
      {"empty stores", '\x5a', [](ChainHarness&) {}, true},
      {"the genesis block's records", '\x5b',
       [](ChainHarness& h) {
         BlockHeadVO g = *BuildGenesisBlock(h.Genesis());
         ASSERT_TRUE(SaveBlockHead(*h.chain, g).second);
       },
       true},
      {"a balance without a snapshot", '\x5c',
       [&](ChainHarness& h) {
         ASSERT_TRUE(h.state_->Set(balance(h), utils::Uint64ToBytes(paid)));
         ASSERT_TRUE(h.state_->StoreSnap({}, db::leveldb::Emptying::AfterSuccess));
       },
       false, paid},
      {"a highest block without a snapshot", '\x5d',
       [](ChainHarness& h) {
         ASSERT_TRUE(db::SaveHighstBlock(db::ProcessStores(), 1));
         ASSERT_TRUE(h.main_->StoreSnap({}, db::leveldb::Emptying::AfterSuccess));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::HarnessOptions o;
    o.fill = c.fill;
    ChainHarness h(o);
    c.left(h);
    // As a new process finds them: the overlays empty, a fresh chain.
    auto reopen = [&h] {
      const std::string mainPath = h.main_->path(), statePath = h.state_->path();
      SetLongChain(nullptr);
      h.chain.reset();
      db::LevelDB = db::LevelTempDB = nullptr;
      h.main_.reset();
      h.state_.reset();
      h.main_ = std::move(*db::leveldb::LevelDB::Open(mainPath));
      h.state_ = std::move(*db::leveldb::LevelDB::Open(statePath));
      db::LevelDB = h.main_.get();
      db::LevelTempDB = h.state_.get();
      h.chain = h.MakeChain();
    };
    reopen();
    BlockHeadVO genesis = *BuildGenesisBlock(h.Genesis());
    auto st = InstallGenesis(*h.chain, genesis);
    if (!c.installs) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), kErrGenesisStoresHoldState);
      EXPECT_EQ(h.chain->GetCurrentBlock(), 0u);
      reopen();
      EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), h.users[0].addr.Bytes()).second, c.balanceLeft);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    reopen();
    EXPECT_EQ(snapshot::Height(db::ProcessStores()), 1u);
    EXPECT_EQ(db::GetHighstBlock(db::ProcessStores()), 1u);
    for (const auto& u : h.users) EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), u.addr.Bytes()).second, paid);
    auto again = InstallGenesis(*h.chain, genesis);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kErrGenesisStoresHoldState);
    reopen();
    for (const auto& u : h.users) EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), u.addr.Bytes()).second, paid);
  }
}

}  // namespace
}  // namespace chain_count_test
}  // namespace zelb_chain::mining
