// Block import: every refusal with its error and side effects, the
// transaction rules of an imported block (double spends and replays), the
// storing of a received block, the work-mode lock and the own-block
// signature check, the write-out with snapshots disabled, and the import
// plan's signature checks run ahead.
#include "zelb_chain/mining/chain.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/hex.h"
#include "utils/testing/fault_env.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/db/leveldb/snap.h"
#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/vm/errors.h"
#include "zelb_chain/mining/block_reward.h"
#include "zelb_chain/mining/evm_machine.h"
#include "zelb_chain/mining/import_plan.h"
#include "zelb_chain/mining/ledger/balance_history.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger/contract_run.h"
#include "zelb_chain/mining/name/name.h"
#include "zelb_chain/mining/pool/import_reads.h"
#include "zelb_chain/mining/production_links.h"
#include "zelb_chain/mining/snapshot/snapshot.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/testing/order_txs.h"
#include "zelb_chain/mining/pool/tx_address_bind.h"
#include "zelb_chain/mining/pool/tx_multsign.h"
#include "zelb_chain/mining/tx/tx_cache.h"
#include "zelb_chain/mining/gate/tx_check.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/tx/tx_decode.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/token/swap_manager.h"
#include "zelb_chain/mining/token/tx_build.h"
#include "zelb_chain/mining/token/tx_token_swap_order.h"
#include "zelb_chain/mining/gate/unpacked_tx.h"
#include "zelb_chain/rpc/limiter/limiter.h"

namespace zelb_chain::mining {
namespace chain_test {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::LogCapture;
using testutil::ChainHarness;
using testutil::HarnessOptions;
using BlockSpec = ChainHarness::BlockSpec;

void DrainSync(Chain& chain) {
  while (chain.SyncSignal().TryPop()) {
  }
}

// A harness with genesis and blocks 2 to 5: group 2 full, group 3's first
// slot; blocks up to 3 counted.
std::unique_ptr<ChainHarness> Started(HarnessOptions o = {}) {
  auto h = std::make_unique<ChainHarness>(o);
  h->Start();
  for (int i = 0; i < 4; ++i) {
    auto st = h->ImportNext();
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  return h;
}

uint64_t Balance(const AddressCoin& a) { return db::GetNotSpendBalance(db::ProcessStores(), a.Bytes()).second; }

TEST(ChainImport, TheStartedChainCountsAllButTheNewestGroupEnd) {
  auto h = Started();
  EXPECT_EQ(h->lastHeight, 5u);
  EXPECT_EQ(h->chain->GetCurrentBlock(), 3u);
  EXPECT_EQ(h->chain->GetCurrentBlockHash(), h->imported[1].BH.Hash);
  EXPECT_EQ(h->chain->GetPulledStates(), 5u);
}

struct Refusal {
  const char* name;
  // Builds the block to import (after any preparation of its own).
  std::function<BlockHeadVO(ChainHarness&)> make;
  const Error* want;  // null: success
  std::string log;    // a line the import writes
  bool syncOffered = false;
  bool stored = true;  // the block is stored whatever became of it
  // What became of it: refused whenever the import answers an error.
  ImportOutcome outcome = ImportOutcome::kRefused;
};

TEST(ChainImport, EveryRefusalWithItsErrorAndLog) {
  std::vector<Refusal> rows = {
      {"a counted block again is a repeat",
       [](ChainHarness& h) { return h.imported[0]; }, &ERROR_repeat_import_block, "重复导入区块"},
      // At or below the counted height nothing of a block is stored.
      {"a lower block for an empty slot is a fork",
       [](ChainHarness& h) {
         auto s = h.On(h.Slot(3, 1), h.Slot(1, 0));
         return h.Build(s);
       },
       &ERROR_fork_import_block, "不能导入比统计高度低的区块", false, false},
      {"the next height must build on the counted block",
       [](ChainHarness& h) {
         auto s = h.On(h.Slot(3, 1), h.Slot(2, 0));
         s.height = 4;
         return h.Build(s);
       },
       &ERROR_fork_import_block, "比已经统计的区块高度+1的区块，前置区块必须对应"},
      {"a time two seconds ahead",
       [](ChainHarness& h) {
         auto b = h.Build(h.Next());
         h.now.store((b.BH.Time - 2) * 1'000'000'000);
         return b;
       },
       &cfg::ERROR_advanced_by_build_block, "Build block It's too late"},
      {"a time one second ahead is taken",
       [](ChainHarness& h) {
         auto b = h.Build(h.Next());
         h.now.store((b.BH.Time - 1) * 1'000'000'000);
         return b;
       },
       nullptr, "====== Import block", false, true, ImportOutcome::kImported},
      {"an unreadable previous head asks for synchronisation",
       [](ChainHarness& h) {
         auto s = h.Next();
         s.prevHash = std::string(1100, '\x07');
         return h.Build(s);
       },
       // Answered as a success, yet stored and left for later.
       nullptr, "收到的区块不连续，则从邻居节点同步", true, true, ImportOutcome::kDeferred},
      {"an unknown previous block is a fork and asks for synchronisation",
       [](ChainHarness& h) {
         auto s = h.Next();
         s.prevHash = std::string(32, '\x07');
         return h.Build(s);
       },
       &ERROR_fork_import_block, "The front block cannot be found, and the new block is discontinuous", true},
      {"a height not after its previous block",
       [](ChainHarness& h) {
         auto s = h.Next();
         s.height = 7;
         return h.Build(s);
       },
       &ERROR_import_block_height_not_continuity, "new block height fail,pre height:5 new height:7"},
      {"a swap order the order book did not match",
       [](ChainHarness& h) {
         auto swap = std::make_shared<TxTokenSwapOrder>();
         Vin in;
         in.Puk = h.witnesses[0].puk;
         swap->Vin_total = 1;
         swap->Vin.push_back(in);
         swap->LockHeight = 1000;
         swap->OrderID1 = std::string(40, '\x01');
         swap->OrderID2 = std::string(40, '\x02');
         swap->TokenAAmount = 3;
         swap->TokenBAmount = 4;
         swap->SetSign(0, *swap->GetSign(h.witnesses[0].prk, 0));
         swap->BuildHash();
         return h.Build(h.Next({swap}));
       },
       &ERROR_swap_tx_check_fail, "CheckSwap failed swap not found in cache pool"},
      {"a slot that holds a block",
       [](ChainHarness& h) {
         auto s = h.On(h.Slot(3, 0), h.Slot(2, 2), {h.Pay(0, 5, h.users[1].addr)});
         return h.Build(s);
       },
       &ERROR_repeat_import_block, "重复导入区块"},
      {"an overspending payment",
       [](ChainHarness& h) { return h.Build(h.Next({h.Pay(0, 2'000'000'000'000, h.users[1].addr)})); },
       &ERROR_import_block_illegal_tx, "在导入区块时,存在交易不合法: balance is not enough"},
      {"a block on an earlier block of its group that builds on an unknown one",
       [](ChainHarness& h) {
         // Slot 1 of group 3 holds, put there by hand, a stored block on a
         // block nobody has.
         auto s = h.On(h.Slot(3, 1), h.Slot(3, 0));
         s.prevHash = std::string(32, '\x0d');
         BlockHeadVO lost = h.Build(s);
         EXPECT_TRUE(SaveBlockHead(*h.chain, lost).second.has_value());
         auto blk = std::make_unique<Block>();
         blk->Schedule = h.chain->WitnessChain.get();
         blk->Id = lost.BH.Hash;
         blk->Height = lost.BH.Height;
         blk->PreBlockID = lost.BH.Previousblockhash;
         h.Slot(3, 1)->SetBlock(std::move(blk));
         return h.Build(h.On(h.Slot(3, 2), h.Slot(3, 1)));
       },
       &ERROR_fork_import_block, "ERROR_fork_import_block"},
      {"a block on a later slot's block of its own group",
       [](ChainHarness& h) {
         // Slot 2 of group 3 builds on slot 0, then slot 1 on slot 2.
         EXPECT_TRUE(h.Import(h.On(h.Slot(3, 2), h.Slot(3, 0))).has_value());
         return h.Build(h.On(h.Slot(3, 1), h.Slot(3, 2)));
       },
       &ERROR_not_strict_import_block, "Not strict import block"},
      {"a producer the witness registry does not know is stored nowhere",
       [](ChainHarness& h) {
         auto s = h.Next();
         h.ks->keys[h.users[0].addr.Bytes()] = h.users[0];
         BlockHeadVO b = h.Build(s);
         b.BH.Witness = h.users[0].addr;
         b.BH.Hash.clear();
         b.BH.BuildBlockHash();
         return b;
       },
       &ERROR_unverified_head, "does not verify: nothing of it is stored", false, false},
      {"a producer without a slot",
       [](ChainHarness& h) {
         auto s = h.Next();
         // A candidate the registry knows, elected into no group yet.
         h.chain->WitnessBackup->addWitness(h.users[0].puk, 0);
         h.ks->keys[h.users[0].addr.Bytes()] = h.users[0];
         BlockHeadVO b = h.Build(s);
         b.BH.Witness = h.users[0].addr;
         b.BH.Sign = keystore::adapter::Sign(h.users[0].prk, b.BH.Serialize());
         b.BH.Hash.clear();
         b.BH.BuildBlockHash();
         return b;
       },
       &cfg::ERROR_not_font_witness, "not font witness"},
      {"too few countersignatures",
       [](ChainHarness& h) {
         auto s = h.Next();
         s.extSigns = 1;
         return h.Build(s);
       },
       &cfg::ERROR_sign_fail, "AddBlock verification failed, block is illegal group:3 block:6"},
      {"a transaction with a broken signature",
       [](ChainHarness& h) {
         auto tx = h.Pay(0, 5, h.users[1].addr);
         tx->Vin[0].Sign[0] ^= 1;
         tx->Hash.clear();
         tx->BuildHash();
         return h.Build(h.Next({tx}));
       },
       &kErrSetWitnessBlock, "Illegal transaction 333"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto h = Started();
    DrainSync(*h->chain);
    LogCapture log;
    BlockHeadVO b = r.make(*h);
    const bool timed = std::string(r.name).find("second") != std::string::npos;
    if (!timed) h->now.store(b.BH.Time * 1'000'000'000);
    auto got = h->chain->ImportBlockOther(b);
    const auto& st = got.status;
    if (r.want) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), *r.want) << st.error().message();
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    }
    EXPECT_EQ(ImportOutcomeName(got.outcome), ImportOutcomeName(r.outcome));
    EXPECT_NE(log.Text().find(r.log), std::string::npos) << log.Text().substr(0, 4000);
    EXPECT_EQ(h->chain->SyncSignal().TryPop().has_value(), r.syncOffered);
    // Every way out gives the lock back and lets the pool's checks go on.
    EXPECT_TRUE(h->chain->WorkMode().TryGetLock());
    h->chain->WorkMode().BackLock();
    EXPECT_FALSE(h->chain->GetTransactionManager().Gate().Importing());
    // The block is stored whatever became of it, once it verified.
    std::string key(cfg::DBKEY_BlockHead);
    key.append(b.BH.Hash);
    EXPECT_EQ(db::LevelDB->Exists(key).value_or(0), r.stored ? 1 : 0);
  }
}

// A counted block handed in again leaves its transactions as counted: no
// not-imported marker comes back, which would let the pool take them anew.
TEST(ChainImport, ACountedBlockAgainLeavesNoNotImportedMarker) {
  auto h = Started();
  // A payment in block 6, counted once the schedule has moved on.
  auto pay = h->Pay(0, 5, h->users[1].addr);
  BlockHeadVO withPay;
  ASSERT_TRUE(h->Import(h->Next({pay}), &withPay).has_value());
  for (int i = 0; i < 6 && h->chain->GetCurrentBlock() < withPay.BH.Height; ++i) {
    ASSERT_TRUE(h->ImportNext().has_value());
  }
  ASSERT_GE(h->chain->GetCurrentBlock(), withPay.BH.Height);
  std::string marker(cfg::DB_PRE_Tx_Not_Import);
  marker.append(pay->GetHash());
  ASSERT_EQ(db::LevelDB->Exists(marker).value_or(-1), 0);
  for (const BlockHeadVO* again : {&withPay, &h->imported[0]}) {
    SCOPED_TRACE(again->BH.Height);
    h->now.store(again->BH.Time * 1'000'000'000);
    auto got = h->chain->ImportBlockOther(*again);
    // A repeat while its slot is held, a fork once the schedule let it go.
    ASSERT_FALSE(got.status.has_value());
    EXPECT_TRUE(got.status.error() == ERROR_repeat_import_block || got.status.error() == ERROR_fork_import_block)
        << got.status.error().message();
    EXPECT_EQ(got.outcome, ImportOutcome::kRefused);
    EXPECT_EQ(db::LevelDB->Exists(marker).value_or(-1), 0);
    for (const auto& tx : again->Txs) {
      EXPECT_EQ(db::LevelDB->Exists(std::string(cfg::DB_PRE_Tx_Not_Import) + tx->GetHash()).value_or(-1), 0);
    }
  }
}

TEST(ChainImport, AForkOverAFixedGroupAndABlockBeyondTheScheduleAreRefused) {
  {
    // After block 6 group 3 is confirmed; group 4, with no block, is fixed
    // here by hand, and a block of group 5 building on block 6 would skip
    // it.
    auto h = Started();
    ASSERT_TRUE(h->ImportNext().has_value());
    ASSERT_EQ(h->chain->GetCurrentBlock(), 4u);
    WitnessSmallGroup* g4 = h->chain->WitnessChain->GroupAtHeight(4);
    g4->BlockGroup = std::make_shared<Group>();
    auto b = h->Build(h->On(h->Slot(5, 0), h->Slot(3, 1)));
    h->now.store(b.BH.Time * 1'000'000'000);
    LogCapture log;
    EXPECT_EQ(h->chain->AddBlockOther(b).error(), ERROR_fork_import_block);
    EXPECT_NE(log.Text().find("ERROR_fork_import_block"), std::string::npos) << log.Text();
    g4->BlockGroup.reset();
  }
  {
    // A group height past the schedule's last group: the groups up to it
    // are built, and the producer must hold a slot of it.
    auto h = Started();
    auto s = h->Next();
    const uint64_t last = h->chain->WitnessChain->LastGroup()->Height;
    s.groupHeight = last + 2;
    s.tamper = [&](BlockHead& bh) { bh.Witness = h->users[0].addr; };
    auto b = h->Build(s);
    // A candidate the registry knows (a block of no known witness is not
    // looked at), with its own signature; the new groups draw from the
    // registry, so it may hold a slot of the block's group.
    h->chain->WitnessBackup->addWitness(h->users[0].puk, 0);
    b.BH.Sign = keystore::adapter::Sign(h->users[0].prk, b.BH.Serialize());
    h->now.store(b.BH.Time * 1'000'000'000);
    LogCapture log;
    auto st = h->chain->AddBlockOther(b);
    EXPECT_NE(log.Text().find("The new height of the witness for this block cannot be found:6"), std::string::npos);
    EXPECT_GE(h->chain->WitnessChain->LastGroup()->Height, last + 2);
    // Drawn into it, its block on a block of another group fails to attach.
    const bool drawn = h->chain->WitnessChain->FindWitnessForBlockOnly(b).first != nullptr;
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), drawn ? kErrSetWitnessBlock : cfg::ERROR_not_font_witness) << st.error().message();
  }
}

TEST(ChainImport, AHigherBlockRaisesTheHighestHeightAndBecomesTemp) {
  auto h = Started();
  auto s = h->Next();
  s.prevHash = std::string(32, '\x09');
  s.height = 50;
  auto b = h->Build(s);
  h->now.store(b.BH.Time * 1'000'000'000);
  DrainSync(*h->chain);
  EXPECT_EQ(h->chain->AddBlockOther(b).error(), ERROR_fork_import_block);
  EXPECT_EQ(h->chain->GetHighestBlock(), 50u);
  EXPECT_EQ(db::GetHighstBlock(db::ProcessStores()), 50u);
  ASSERT_TRUE(h->chain->GetTemp());
  EXPECT_EQ(h->chain->GetTemp()->BH.Hash, b.BH.Hash);
  // Without a long chain the block still becomes Temp; nothing is written.
  SetLongChain(nullptr);
  s.height = 60;
  auto c = h->Build(s);
  EXPECT_EQ(h->chain->AddBlockOther(c).error(), ERROR_fork_import_block);
  EXPECT_EQ(h->chain->GetTemp()->BH.Hash, c.BH.Hash);
  EXPECT_EQ(db::GetHighstBlock(db::ProcessStores()), 50u);
  EXPECT_EQ(h->chain->GetHighestBlock(), 50u);
  DrainSync(*h->chain);
}

TEST(ChainImport, ExcludedTransactionsLeaveTheFirstMatchOnly) {
  auto h = Started();
  const uint64_t before = Balance(h->users[2].addr);
  auto tx = h->Pay(2, 77, h->users[3].addr);
  // The same transaction twice: without an entry the block repeats it.
  auto spec = h->Next({tx, tx});
  auto b = h->Build(spec);
  h->now.store(b.BH.Time * 1'000'000'000);
  EXPECT_EQ(h->chain->AddBlockOther(b).error(), ERROR_import_block_illegal_tx);
  // An entry for the block's height takes the first copy out, for the
  // import and for counting alike.
  auto saved = cfg::Settings().Exclude_Tx;
  cfg::SettingsForTests().Exclude_Tx = {{.Height = spec.height, .TxStr = {}, .TxByte = tx->GetHash()},
                     {.Height = spec.height + 1, .TxStr = {}, .TxByte = tx->GetHash()}};
  auto st = h->ImportBuilt(b, spec.slot);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h->ImportNext().has_value());
  EXPECT_GE(h->chain->GetCurrentBlock(), spec.height);
  EXPECT_EQ(Balance(h->users[2].addr), before - 77 - 1000);
  cfg::SettingsForTests().Exclude_Tx = saved;
  // The stored head keeps both ids.
  Block probe;
  probe.Schedule = h->chain->WitnessChain.get();
  probe.Id = b.BH.Hash;
  auto head = probe.Load();
  ASSERT_TRUE(head);
  EXPECT_EQ(std::count(head->Tx.begin(), head->Tx.end(), tx->GetHash()), 2);
}

// A store that cannot write: the import answers the store's error, and
// nothing of the chain moves.
TEST(ChainImport, AStoreThatCannotWriteFailsTheImportWithItsError) {
  utils::testutil::FaultEnv env;
  HarnessOptions o;
  o.store.env = &env;
  auto h = Started(o);
  auto spec = h->Next({h->Pay(0, 5, h->users[1].addr)});
  auto b = h->Build(spec);
  h->now.store(b.BH.Time * 1'000'000'000);
  const auto before = h->chain->GetCurrent();
  DrainSync(*h->chain);
  LogCapture log;
  env.fail_writes = true;
  auto st = h->chain->AddBlockOther(b);
  env.fail_writes = false;
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("injected"), std::string::npos) << st.error().message();
  EXPECT_NE(log.Text().find("save block error"), std::string::npos) << log.Text().substr(0, 3000);
  EXPECT_EQ(spec.slot->Block, nullptr);
  EXPECT_EQ(h->chain->GetCurrent(), before);
  EXPECT_FALSE(h->chain->SyncSignal().TryPop().has_value());
  EXPECT_TRUE(h->chain->WorkMode().TryGetLock());
  h->chain->WorkMode().BackLock();
  EXPECT_FALSE(h->chain->GetTransactionManager().Gate().Importing());
}

// The network clock moves a second at each read: the import takes longer
// than a second and says so; at a standing clock it does not.
TEST(ChainImport, AnImportTakingMoreThanASecondIsLogged) {
  for (int64_t tick : {int64_t{0}, int64_t{1'000'000'000}}) {
    SCOPED_TRACE(tick);
    auto h = Started();
    auto b = h->Build(h->Next());
    h->now.store(b.BH.Time * 1'000'000'000);
    LogCapture log;
    h->tick.store(tick);
    auto st = h->chain->AddBlockOther(b);
    h->tick.store(0);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(log.Text().find("Import block Time spent too long") != std::string::npos, tick != 0)
        << log.Text().substr(0, 3000);
  }
}

// Refuses every save of a snapshot.
class RefusingParticipant : public snapshot::SnapshotMgr {
 public:
  Status SnapshotDeSerialize(const std::string&) override { return {}; }
  std::string SnapshotName() const override { return "refusing"; }
  Result<std::string> SnapshotSerialize() override { return std::unexpected(Error("participant refused")); }
};

// A snapshot that cannot be saved is logged; the block is imported and
// counted all the same, and its writes wait for the next save.
TEST(ChainImport, AFailedSnapshotSaveIsLoggedAndTheImportSucceeds) {
  auto h = Started();
  snapshot::ResetForTest();
  ASSERT_TRUE(snapshot::Add(std::make_shared<RefusingParticipant>()).has_value());
  h->chain->SetSyncBlockFinish(true);
  LogCapture log;
  // Block 6 confirms group 3 after the full group 2: a snapshot is due.
  auto st = h->ImportNext();
  snapshot::ResetForTest();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(h->chain->GetCurrentBlock(), 4u);
  EXPECT_NE(log.Text().find(">>>>>> Snapshot[保存] 未保存快照 participant refused,高度 4"), std::string::npos)
      << log.Text().substr(0, 4000);
  // Still the genesis's snapshot.
  EXPECT_EQ(snapshot::Height(h->chain->Stores()), 1u);
  EXPECT_FALSE(h->state_->GetSnap().GetKeys().empty());
}

// ---- the transactions of an imported block

TEST(ChainImportTxs, DoubleSpendsAndReplaysAreRefused) {
  auto h = Started();
  const uint64_t all = 1'000'000'000'000;
  struct Row {
    const char* name;
    std::function<std::vector<TxItrPtr>(ChainHarness&)> txs;
    std::string why;
  };
  // A payment counted in block 3.
  const TxItrPtr counted = h->Pay(1, 10, h->users[2].addr);
  {
    auto s = h->Next({counted});
    ASSERT_TRUE(h->Import(s).has_value());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h->ImportNext().has_value());
    ASSERT_GE(h->chain->GetCurrentBlock(), s.height);
  }
  // A payment in the newest block, not counted yet.
  const TxItrPtr pending = h->Pay(3, 10, h->users[2].addr);
  ASSERT_TRUE(h->ImportNext({pending}).has_value());
  std::vector<Row> rows = {
      {"two payments that overspend together",
       [&](ChainHarness& x) {
         return std::vector<TxItrPtr>{x.Pay(0, all / 2, x.users[1].addr), x.Pay(0, all / 2, x.users[1].addr)};
       },
       "余额不足"},
      {"a counted payment again", [&](ChainHarness&) { return std::vector<TxItrPtr>{counted}; },
       kErrTxAlreadyCounted.message()},
      {"a payment of an uncounted block before", [&](ChainHarness&) { return std::vector<TxItrPtr>{pending}; },
       kErrTxRepeatedInChain.message()},
      {"one payment twice",
       [&](ChainHarness& x) {
         auto p = x.Pay(0, 1, x.users[1].addr);
         return std::vector<TxItrPtr>{p, p};
       },
       kErrTxRepeatedInChain.message()},
      {"a used nonce",
       [&](ChainHarness& x) {
         x.nonces[1] = 0;  // nonce 1 again, another payment
         return std::vector<TxItrPtr>{x.Pay(1, 11, x.users[2].addr)};
       },
       kErrTxNonceNotAbove.message()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    auto s = h->Next(r.txs(*h));
    auto b = h->Build(s);
    h->now.store(b.BH.Time * 1'000'000'000);
    auto st = h->chain->AddBlockOther(b);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), ERROR_import_block_illegal_tx);
    EXPECT_NE(log.Text().find(r.why), std::string::npos) << log.Text().substr(0, 3000);
    // The slot stays free for a good block.
    EXPECT_EQ(s.slot->Block, nullptr);
  }
  // A payment the pool has already checked is checked all the same.
  namespace limiter = zelb_chain::rpc::limiter;
  std::map<std::string, cfg::LimitConf> conf{{"default", {0, 10'000'000}}};
  limiter::SetRpcReqLimiter(
      std::make_shared<limiter::ReqLimiter>(conf, [] { return std::chrono::steady_clock::time_point(); }));
  SetMemInfoReader([] { return std::optional<std::string>("MemTotal: 1000 kB\nMemAvailable: 500 kB\n"); });
  h->nonces[0] = 0;  // the refused blocks' nonces are free again
  auto first = h->Pay(0, 5, h->users[1].addr);
  auto added = h->chain->GetTransactionManager().AddTx(first);
  ASSERT_TRUE(added.has_value()) << added.error().message();
  h->chain->GetTransactionManager().WaitChecked();
  ASSERT_TRUE(h->chain->GetTransactionManager().CheckedTx(first->GetHash()));
  auto over = h->Pay(0, all, h->users[1].addr);
  auto b = h->Build(h->Next({first, over}));
  h->now.store(b.BH.Time * 1'000'000'000);
  EXPECT_EQ(h->chain->AddBlockOther(b).error(), ERROR_import_block_illegal_tx);
  SetMemInfoReader({});
  limiter::SetRpcReqLimiter(nullptr);
}

// A pending payment spares a block's transaction its signature check only
// when the block carries the bytes the pool admitted: another record under
// the same id (a carried id, not rebuilt) is checked, and refused.
TEST(ChainImportTxs, APendingIdWithOtherBytesIsCheckedAgain) {
  auto h = Started();
  testutil::OpenAdmission open;
  struct Row {
    const char* name;
    std::function<void(TxBase&)> change;
    bool refused;
  };
  const Row rows[] = {
      {"a signature byte changed", [](TxBase& t) { t.Vin[0].Sign[0] ^= 1; }, true},
      {"an output changed under the old signature", [](TxBase& t) { t.Vout[0].Value += 1; }, true},
      {"a signature replaced", [](TxBase& t) { t.Vin[0].Sign = std::string(64, '\x07'); }, true},
      {"the admitted bytes, another object", [](TxBase&) {}, false},
  };
  int user = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto admitted = h->Pay(user++, 5, h->users[3].addr);
    auto added = h->chain->GetTransactionManager().AddTx(admitted);
    ASSERT_TRUE(added.has_value()) << added.error().message();
    h->chain->GetTransactionManager().WaitChecked();
    ASSERT_TRUE(h->chain->GetTransactionManager().CheckedTx(admitted->GetHash()));
    auto record = admitted->Proto();
    ASSERT_TRUE(record.has_value());
    auto copy = ParseTxBaseProto(0, &*record);
    ASSERT_TRUE(copy.has_value() && *copy);
    auto* t = dynamic_cast<TxBase*>(copy->get());
    ASSERT_NE(t, nullptr);
    r.change(*t);
    ASSERT_EQ(t->GetHash(), admitted->GetHash());
    LogCapture log;
    auto s = h->Next({*copy});
    auto b = h->Build(s);
    h->now.store(b.BH.Time * 1'000'000'000);
    auto st = h->chain->AddBlockOther(b);
    if (r.refused) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), kErrSetWitnessBlock);
      EXPECT_NE(log.Text().find("Illegal transaction 333"), std::string::npos) << log.Text().substr(0, 3000);
      EXPECT_EQ(s.slot->Block, nullptr);
      // The admitted payment stays pending.
      EXPECT_TRUE(h->chain->GetTransactionManager().GetUnpackedTransaction().ExistTxByAddrTxid(*admitted));
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      ASSERT_NE(s.slot->Block, nullptr);
      EXPECT_EQ(s.slot->Block->Id, b.BH.Hash);
    }
  }
}

TEST(ChainImportTxs, TransferAndContractChecks) {
  auto h = Started();
  // A transfer out of an address without balance.
  auto t = std::make_shared<Tx_address_transfer>();
  const auto& k = h->users[0];
  t->PayAddress = testutil::KeyOf(777, '\x41').addr;
  Vin in;
  in.Puk = k.puk;
  in.Nonce = 1;
  t->Vin.push_back(in);
  t->Vin_total = 1;
  Vout v;
  v.Address = h->users[1].addr;
  v.Value = 100;
  t->Vout.push_back(v);
  t->Vout_total = 1;
  t->Gas = 1;
  t->LockHeight = 1'000'000;
  t->SetSign(0, *t->GetSign(k.prk, 0));
  t->BuildHash();
  BlockHeadVO b;
  b.BH = h->Build(h->Next()).BH;
  b.Txs = {t};
  EXPECT_EQ(h->chain->checkTxOfImportBlock(b).error(), cfg::ERROR_not_enough);
  // A contract without an output cannot run.
  auto c = std::make_shared<Tx_Contract>();
  c->Vin.push_back(in);
  c->Vin_total = 1;
  c->Gas = 1;
  c->BuildHash();
  b.Txs = {c};
  EXPECT_EQ(h->chain->checkTxOfImportBlock(b).error(), cfg::ERROR_params_fail);
  // A block with neither payment nor contract passes.
  b.Txs = {};
  EXPECT_TRUE(h->chain->checkTxOfImportBlock(b).has_value());
}

// A large block: the first failing transaction in block order decides,
// whatever fails after it.
TEST(ChainImportTxs, TheFirstFailureOfALargeBlockDecides) {
  auto h = Started();
  const uint64_t all = 1'000'000'000'000;
  constexpr size_t kTxs = 600;
  struct Row {
    const char* name;
    std::function<void(ChainHarness&, std::vector<TxItrPtr>&)> change;
    const Error* want;  // null: passes
  };
  const Row rows[] = {
      {"all distinct", [](ChainHarness&, std::vector<TxItrPtr>&) {}, nullptr},
      {"a repeat late in the block", [](ChainHarness&, std::vector<TxItrPtr>& t) { t[550] = t[10]; },
       &kErrTxRepeatedInChain},
      {"an overspend before a repeat",
       [&](ChainHarness& x, std::vector<TxItrPtr>& t) {
         t[300] = x.Pay(2, all, x.users[1].addr);
         t[550] = t[10];
       },
       &cfg::ERROR_not_enough},
      {"a repeat before an overspend",
       [&](ChainHarness& x, std::vector<TxItrPtr>& t) {
         t[300] = t[299];
         t[550] = x.Pay(2, all, x.users[1].addr);
       },
       &kErrTxRepeatedInChain},
      {"a used nonce before a repeat",
       [&](ChainHarness& x, std::vector<TxItrPtr>& t) {
         auto p = x.Pay(3, 1, x.users[1].addr);
         p->Vin[0].Nonce = 0;  // never above a stored nonce
         p->SetSign(0, *p->GetSign(x.users[3].prk, 0));
         p->BuildHash();
         t[450] = p;
         t[550] = t[10];
       },
       &kErrTxNonceNotAbove},
      // Families the store held nothing of so far: found once they hold a
      // record, and the rows after them read each key.
      {"a counted marker before a repeat",
       [&](ChainHarness&, std::vector<TxItrPtr>& t) {
         ASSERT_TRUE(db::LevelTempDB->Set(std::string(cfg::DBKEY_tx_blockhash) + t[200]->GetHash(), "block"));
         t[550] = t[10];
       },
       &kErrTxAlreadyCounted},
      {"a too-big balance mark before a repeat",
       [&](ChainHarness& x, std::vector<TxItrPtr>& t) {
         ASSERT_TRUE(db::LevelTempDB->Set(std::string(cfg::DBKEY_addr_value_big) + x.users[2].addr.Bytes(), ""));
         t[350] = x.Pay(2, 1, x.users[1].addr);
         t[550] = t[10];
       },
       &cfg::ERROR_addr_value_big},
      {"a frozen community reward before a repeat",
       [&](ChainHarness& x, std::vector<TxItrPtr>& t) {
         db::SetCommunityVoteRewardFrozen(db::ProcessStores(), x.users[3].addr.Bytes(), all * 1000);
         t[400] = x.Pay(3, 1, x.users[1].addr);
         t[550] = t[10];
       },
       &cfg::ERROR_not_enough},
      {"all distinct, the families read per key", [](ChainHarness&, std::vector<TxItrPtr>&) {}, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<TxItrPtr> txs;
    for (size_t i = 0; i < kTxs; ++i) txs.push_back(h->Pay(i % 2, 1, h->users[1 - i % 2].addr));
    r.change(*h, txs);
    BlockHeadVO b;
    b.BH = h->Build(h->Next()).BH;
    b.Txs = txs;
    auto st = h->chain->checkTxOfImportBlock(b);
    if (r.want) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), *r.want) << st.error().message();
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    }
    // The same with the state read ahead on the pool.
    auto reads = ImportReads::Start(h->chain->Stores(), b.Txs, true);
    ASSERT_NE(reads, nullptr);
    auto ahead = h->chain->checkTxOfImportBlock(b, reads.get());
    ASSERT_EQ(ahead.has_value(), st.has_value());
    if (!st) EXPECT_EQ(ahead.error(), st.error()) << ahead.error().message();
  }
}

// Values read ahead count only while the state store is not written: any
// write path, through the overlay or past it, makes them stale.
TEST(ChainImportTxs, ReadsAheadGoStaleOnEveryWriteOfTheStateStore) {
  auto h = Started();
  const AddressCoin& payer = h->users[0].addr;
  const std::string other = std::string(cfg::DBKEY_addr_value) + "unrelated";
  struct Row {
    const char* name;
    std::function<void()> write;  // null: none
  };
  const Row rows[] = {
      {"no write", nullptr},
      {"a set", [&] { ASSERT_TRUE(db::LevelTempDB->Set(other, "x")); }},
      {"a set of none", [&] { ASSERT_TRUE(db::LevelTempDB->Save(other, std::nullopt)); }},
      {"joined sets", [&] {
         const db::leveldb::KVView kv{"unrelated", "x"};
         ASSERT_TRUE(db::LevelTempDB->SetJoined(cfg::DBKEY_addr_value, std::span(&kv, 1)));
       }},
      {"a removal", [&] { ASSERT_TRUE(db::LevelTempDB->Remove(other)); }},
      {"joined removals", [&] {
         ASSERT_TRUE(db::LevelTempDB->DelJoined(cfg::DBKEY_addr_value, {std::string_view("unrelated")}));
       }},
      {"a hash field cleared", [&] { ASSERT_TRUE(db::LevelTempDB->HClear("unrelated")); }},
      {"a write past the overlay", [&] {
         const db::leveldb::KVView kv{other, "x"};
         ASSERT_TRUE(db::LevelTempDB->CommitWith(std::span(&kv, 1), {}));
       }},
      {"the overlay written out", [&] {
         ASSERT_TRUE(db::LevelTempDB->StoreSnap({}, db::leveldb::Emptying::AfterSuccess));
       }},
      {"the overlay's families written out", [&] {
         ASSERT_TRUE(db::LevelTempDB->CommitPrekSnap({std::string(cfg::DBKEY_addr_value)}));
       }},
      {"the overlay dropped", [&] { db::LevelTempDB->ResetSnap(); }},
      {"a batch of the store", [&] {
         auto batch = db::LevelTempDB->NewBatch();
         db::leveldb::BatchHold holdBatch(*batch);
         batch->Put(db::leveldb::EncodeKVKey(other), "x");
         ASSERT_TRUE(batch->Commit());
       }},
      {"a range deleted from the store", [&] {
         ASSERT_TRUE(db::LevelTempDB->LevelDBDelInRange(db::leveldb::EncodeKVKey(other)).has_value());
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<TxItrPtr> txs{h->Pay(0, 1, h->users[1].addr)};
    auto reads = ImportReads::Start(h->chain->Stores(), txs, true, false);
    ASSERT_NE(reads, nullptr);
    reads->ReadNow();
    if (r.write) r.write();
    EXPECT_EQ(reads->Unchanged(), r.write == nullptr);
    ImportValues* v = reads->Take(txs);
    if (r.write) {
      EXPECT_EQ(v, nullptr);
      continue;
    }
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->counted.size(), 1u);
    EXPECT_FALSE(v->counted[0].has_value());
    ASSERT_EQ(v->nonces.size(), 1u);
    auto nonce = db::GetAddrNonce(db::ProcessStores(), payer.Bytes());
    ASSERT_TRUE(nonce.has_value());
    EXPECT_EQ(v->nonces[0] ? db::BytesToBig(*v->nonces[0]) : db::BigInt(0), *nonce);
    ASSERT_EQ(v->payer.size(), 1u);
    ASSERT_LT(v->payer[0], v->spendable.size());
    EXPECT_EQ(v->spendable[v->payer[0]], Balance(payer));
  }
  // Made for other transactions (one was dropped since): not used.
  const std::vector<TxItrPtr> two{h->Pay(0, 1, h->users[1].addr), h->Pay(1, 1, h->users[0].addr)};
  auto reads = ImportReads::Start(h->chain->Stores(), two, true);
  ASSERT_NE(reads, nullptr);
  EXPECT_EQ(reads->Take({two[0]}), nullptr);
  // Its task reads the harness's store: done before the store goes, as the
  // import's own guard does.
  reads->Join();
}

// A write to the state store after the reads ahead: the check reads the
// new value, whichever of its reads it is.
TEST(ChainImportTxs, TheCheckReadsAgainAfterAWriteBehindItsReadsAhead) {
  struct Row {
    const char* name;
    std::function<void(ChainHarness&, const TxItrPtr&)> write;
    const Error* want;  // null: passes
  };
  const Row rows[] = {
      {"nothing written", [](ChainHarness&, const TxItrPtr&) {}, nullptr},
      {"the balance spent",
       [](ChainHarness& x, const TxItrPtr&) { ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), x.users[0].addr.Bytes(), 0)); },
       &cfg::ERROR_not_enough},
      {"the reward frozen",
       [](ChainHarness& x, const TxItrPtr&) {
         db::SetCommunityVoteRewardFrozen(db::ProcessStores(), x.users[0].addr.Bytes(), Balance(x.users[0].addr));
       },
       &cfg::ERROR_not_enough},
      {"counted meanwhile",
       [](ChainHarness&, const TxItrPtr& t) {
         ASSERT_TRUE(db::LevelTempDB->Set(std::string(cfg::DBKEY_tx_blockhash) + t->GetHash(), "block"));
       },
       &kErrTxAlreadyCounted},
      {"the nonce used meanwhile",
       [](ChainHarness& x, const TxItrPtr&) {
         ASSERT_TRUE(db::SetAddrNonce(db::ProcessStores(), x.users[0].addr.Bytes(), db::BigInt(1'000'000)));
       },
       &kErrTxNonceNotAbove},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto x = Started();
    BlockHeadVO b;
    b.BH = x->Build(x->Next()).BH;
    b.Txs = {x->Pay(0, 1, x->users[1].addr)};
    auto reads = ImportReads::Start(x->chain->Stores(), b.Txs, true, false);
    ASSERT_NE(reads, nullptr);
    reads->ReadNow();
    r.write(*x, b.Txs[0]);
    auto st = x->chain->checkTxOfImportBlock(b, reads.get());
    if (r.want) {
      EXPECT_FALSE(st.has_value());
      if (!st) EXPECT_EQ(st.error(), *r.want) << st.error().message();
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    }
  }
}

// The counted markers are read in parts of the block: each value read
// ahead is its own transaction's, also at the parts' edges.
TEST(ChainImportTxs, CountedMarkersReadAheadLandOnTheirOwnTransactions) {
  auto h = Started();
  std::vector<TxItrPtr> txs;
  for (size_t i = 0; i < 700; ++i) txs.push_back(h->Pay(i % 2, 1 + i, h->users[1 - i % 2].addr));
  const std::set<size_t> marked{0, 1, 255, 256, 300, 511, 698, 699};
  for (size_t i : marked) {
    ASSERT_TRUE(
        db::LevelTempDB->Set(std::string(cfg::DBKEY_tx_blockhash) + txs[i]->GetHash(), "block " + std::to_string(i)));
  }
  auto reads = ImportReads::Start(h->chain->Stores(), txs, true, false);
  ASSERT_NE(reads, nullptr);
  reads->ReadNow();
  ImportValues* v = reads->Take(txs);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->counted.size(), txs.size());
  for (size_t i = 0; i < txs.size(); ++i) {
    SCOPED_TRACE(i);
    if (marked.contains(i)) {
      EXPECT_EQ(v->counted[i], "block " + std::to_string(i));
    } else {
      EXPECT_FALSE(v->counted[i].has_value());
    }
  }
}

// Withdrawals that would create coin are refused at import too.
TEST(ChainImportTxs, MintingWithdrawalsAreRefused) {
  auto h = Started();
  const auto& k = h->users[0];
  auto sign = [&](auto tx) {
    tx->SetSign(0, *tx->GetSign(k.prk, 0));
    tx->BuildHash();
    return tx;
  };
  auto fill = [&](TxBase& tx, const AddressCoin& to) {
    Vin in;
    in.Puk = k.puk;
    in.Nonce = 1;
    tx.Vin.push_back(in);
    tx.Vin_total = 1;
    Vout v;
    v.Address = to;
    v.Value = cfg::Mining_vote;
    tx.Vout.push_back(v);
    tx.Vout_total = 1;
    tx.Gas = 1000;
    tx.LockHeight = 1'000'000;
  };
  auto depositOut = std::make_shared<Tx_deposit_out>();
  fill(*depositOut, k.addr);
  auto voteType4 = std::make_shared<Tx_vote_out>();
  fill(*voteType4, k.addr);
  voteType4->VoteType = 4;
  auto otherAddr = std::make_shared<Tx_vote_out>();
  fill(*otherAddr, h->users[1].addr);
  otherAddr->VoteType = 1;
  for (TxItrPtr tx : std::vector<TxItrPtr>{sign(depositOut), sign(voteType4), sign(otherAddr)}) {
    LogCapture log;
    auto b = h->Build(h->Next({tx}));
    h->now.store(b.BH.Time * 1'000'000'000);
    EXPECT_EQ(h->chain->AddBlockOther(b).error(), kErrSetWitnessBlock);
    EXPECT_NE(log.Text().find("Illegal transaction 333"), std::string::npos);
  }
}

// ---- storing a received block

TEST(BlockStoring, SaveBhvoTxsWritesEveryTransactionAndMarkerInOneBatch) {
  ChainHarness h;
  BlockHeadVO b;
  for (int i = 0; i < 3; ++i) b.Txs.push_back(h.Pay(0, 1 + i, h.users[1].addr));
  SaveBhvoTxs(h.Stores(), b);
  EXPECT_TRUE(h.main_->GetSnap().GetKeys().empty());
  int records = 0;
  auto it = h.main_->NewIterator();
  for (bool ok = it.First(); ok && it.Valid(); ok = it.Next()) ++records;
  EXPECT_EQ(records, 6);
  for (const auto& tx : b.Txs) {
    std::string marker(cfg::DB_PRE_Tx_Not_Import);
    marker.append(tx->GetHash());
    auto v = h.main_->Get(marker);
    ASSERT_TRUE(v && *v);
    EXPECT_TRUE((*v)->empty());
  }
}

TEST(BlockStoring, AStoredHeadIsKeptButCachedAndWrittenOut) {
  ChainHarness h;
  BlockHeadVO b;
  b.BH.Height = 9;
  b.BH.Time = 1;
  b.BH.BuildBlockHash();
  std::string key(cfg::DBKEY_BlockHead);
  key.append(b.BH.Hash);
  ASSERT_TRUE(h.main_->Set(key, "earlier").has_value());
  auto [prevRead, st] = SaveBlockHead(*h.chain, b);
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(prevRead);  // a missing previous head is no read failure
  EXPECT_TRUE(h.main_->GetSnap().GetKeys().empty());
  EXPECT_EQ(**h.main_->Get(key), "earlier");
  auto cached = h.chain->Cache().FindBlockHeadCache(key);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Height, 9u);
}

// Beside the case above: a stored head that decodes to content of another
// hash than its key's came from a neighbour, and the verified head takes
// its place in the store and the cache; a stored head of the same block
// keeps its next hash, which counting wrote.
TEST(BlockStoring, AStoredForgedHeadIsReplacedByTheVerifiedOne) {
  struct Case {
    const char* name;
    std::function<void(BlockHead&)> change;  // of the verified head, stored under its hash
    bool replaced;
  };
  const Case cases[] = {
      {"the same block with its own next hash", [](BlockHead& s) { s.Nextblockhash = std::string(32, '\x05'); },
       false},
      {"a changed time under the real hash", [](BlockHead& s) { s.Time += 1; }, true},
      {"another previous block under the real hash",
       [](BlockHead& s) { s.Previousblockhash = std::string(32, '\x06'); }, true},
  };
  uint64_t height = 90;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChainHarness h;
    BlockHeadVO b;
    b.BH.Height = height++;  // a key of its own in the process-wide cache
    b.BH.Time = 1;
    b.BH.BuildBlockHash();
    std::string key(cfg::DBKEY_BlockHead);
    key.append(b.BH.Hash);
    BlockHead stored = b.BH;
    c.change(stored);
    ASSERT_TRUE(h.main_->Set(key, *stored.Proto()).has_value());
    // As the earlier store of it left the cache.
    h.chain->Cache().AddBlockHeadCache(key, std::make_shared<const BlockHead>(stored));
    auto [prevRead, st] = SaveBlockHead(*h.chain, b);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_TRUE(h.main_->GetSnap().GetKeys().empty());
    const BlockHead& want = c.replaced ? b.BH : stored;
    auto bytes = h.main_->Get(key);
    ASSERT_TRUE(bytes && *bytes);
    auto kept = ParseBlockHeadProto(&**bytes);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Serialize(), want.Serialize());
    EXPECT_EQ(kept->Nextblockhash, want.Nextblockhash);
    auto cached = h.chain->Cache().FindBlockHeadCache(key);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->Serialize(), want.Serialize());
    EXPECT_EQ(cached->Nextblockhash, want.Nextblockhash);
  }
}

// Every record of a store, its pending writes included.
std::map<std::string, std::string> Records(db::leveldb::LevelDB& store) {
  std::map<std::string, std::string> out;
  auto it = store.NewIterator();
  for (bool ok = it.First(); ok && it.Valid(); ok = it.Next()) out.emplace(it.Key(), it.Value());
  for (const auto& [k, v] : store.GetSnap().GetKeys()) out.emplace("pending " + k, v.value_or("(removed)"));
  return out;
}

// The keys whose records differ, in hexadecimal.
std::string Changed(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto* side : {&before, &after}) {
    const auto& other = side == &before ? after : before;
    for (const auto& [k, v] : *side) {
      auto it = other.find(k);
      if (it != other.end() && (side == &after || it->second == v)) continue;
      out += utils::HexEncode(k.substr(0, 48)) + " ";
    }
  }
  return out;
}

// A neighbour's block that does not verify is refused before anything of
// it is stored: no head, transaction, marker or highest height, nothing
// cached. The real block imports after it and is what its hash names in
// the store and the cache.
TEST(ChainImport, AHeadThatDoesNotVerifyIsRefusedBeforeAnythingOfItIsStored) {
  struct Forgery {
    const char* name;
    std::function<void(ChainHarness&, BlockHeadVO&)> forge;
  };
  const Forgery rows[] = {
      {"a changed time under the real hash", [](ChainHarness&, BlockHeadVO& b) { b.BH.Time += 1; }},
      {"another transaction under the head's ids",
       [](ChainHarness& h, BlockHeadVO& b) { b.Txs.back() = h.Pay(1, 9, h.users[2].addr); }},
      {"hashed afresh and signed by a key that is no witness's",
       [](ChainHarness& h, BlockHeadVO& b) {
         b.BH.Time += 1;
         b.BH.Sign = keystore::adapter::Sign(h.users[0].prk, b.BH.Serialize());
         b.BH.Hash.clear();
         b.BH.BuildBlockHash();
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto h = Started();
    DrainSync(*h->chain);
    auto spec = h->Next({h->Pay(0, 5, h->users[1].addr)});
    const BlockHeadVO real = h->Build(spec);
    BlockHeadVO forged = real;
    r.forge(*h, forged);
    h->now.store(real.BH.Time * 1'000'000'000);
    const auto mainBefore = Records(*h->main_);
    const auto stateBefore = Records(*h->state_);
    LogCapture log;
    auto st = h->chain->AddBlockOther(forged);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), ERROR_unverified_head) << st.error().message();
    EXPECT_NE(log.Text().find("does not verify: nothing of it is stored"), std::string::npos);
    EXPECT_FALSE(spec.slot->Block);
    EXPECT_EQ(Changed(mainBefore, Records(*h->main_)), "");
    EXPECT_EQ(Changed(stateBefore, Records(*h->state_)), "");
    for (const auto& hash : {real.BH.Hash, forged.BH.Hash}) {
      auto cached = h->chain->Cache().FindBlockHeadCache(std::string(cfg::DBKEY_BlockHead) + hash);
      if (cached) EXPECT_EQ(ComputedHash(*cached), hash);
    }
    auto again = h->chain->AddBlockOther(real);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_TRUE(spec.slot->Block);
    const std::string key = std::string(cfg::DBKEY_BlockHead) + real.BH.Hash;
    auto bytes = h->main_->Get(key);
    ASSERT_TRUE(bytes && *bytes);
    auto stored = ParseBlockHeadProto(&**bytes);
    ASSERT_TRUE(stored);
    EXPECT_EQ(ComputedHash(*stored), real.BH.Hash);
    auto cached = h->chain->Cache().FindBlockHeadCache(key);
    ASSERT_TRUE(cached);
    EXPECT_EQ(ComputedHash(*cached), real.BH.Hash);
  }
}

// The block's records go out in one batch: when it fails, the import fails
// and leaves nothing of the block, and the same block imports afterwards.
TEST(BlockStoring, AFailedWriteOfTheBlockFailsItsImport) {
  utils::testutil::FaultEnv mainEnv, stateEnv;
  HarnessOptions o;
  o.store.env = &mainEnv;
  o.stateStore.env = &stateEnv;  // never fails
  ChainHarness h(o);
  h.Start();
  ASSERT_TRUE(h.ImportNext().has_value());
  auto spec = h.Next({h.Pay(0, 5, h.users[1].addr)});
  auto b = h.Build(spec);
  h.now.store(b.BH.Time * 1'000'000'000);
  const uint64_t height = h.chain->GetCurrentBlock();
  mainEnv.fail_writes = true;
  auto st = h.chain->AddBlockOther(b);
  mainEnv.fail_writes = false;
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("injected"), std::string::npos) << st.error().message();
  EXPECT_FALSE(spec.slot->Block);
  EXPECT_EQ(h.chain->GetCurrentBlock(), height);
  std::string head(cfg::DBKEY_BlockHead);
  head.append(b.BH.Hash);
  std::string tx(cfg::DBKEY_Block_tx);
  tx.append(b.Txs.back()->GetHash());
  for (const auto& key : {head, tx}) {
    EXPECT_FALSE(*h.main_->Get(key)) << utils::HexEncode(key);
  }
  auto again = h.chain->AddBlockOther(b);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(spec.slot->Block);
  EXPECT_TRUE(*h.main_->Get(head));
  EXPECT_TRUE(*h.main_->Get(tx));
}

// ---- the write-out when snapshots are disabled

TEST(BlockStoring, DisabledSnapshotsWriteBothOverlaysAndReportAFailure) {
  utils::testutil::FaultEnv env;
  HarnessOptions o;
  o.stateStore.env = &env;  // only the state store's writes can fail
  ChainHarness h(o);
  h.Start();
  const bool saved = cfg::Settings().DisableSnapshot;
  cfg::SettingsForTests().DisableSnapshot = true;
  ASSERT_TRUE(h.ImportNext({h.Pay(0, 5, h.users[1].addr)}).has_value());
  EXPECT_TRUE(h.main_->GetSnap().GetKeys().empty());
  EXPECT_TRUE(h.state_->GetSnap().GetKeys().empty());
  ASSERT_TRUE(h.ImportNext().has_value());
  ASSERT_TRUE(h.ImportNext().has_value());
  ASSERT_TRUE(h.ImportNext().has_value());
  EXPECT_EQ(h.chain->GetCurrentBlock(), 3u);
  // Block 6 counts block 4: its import changes state records, whose batch
  // fails once the main store's has gone out.
  auto spec = h.Next({h.Pay(1, 5, h.users[2].addr)});
  auto b = h.Build(spec);
  h.now.store(b.BH.Time * 1'000'000'000);
  env.fail_writes = true;
  auto st = h.chain->AddBlockOther(b);
  env.fail_writes = false;
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("injected"), std::string::npos) << st.error().message();
  EXPECT_EQ(h.chain->GetCurrentBlock(), 4u);
  EXPECT_TRUE(h.main_->GetSnap().GetKeys().empty());
  // Nothing was lost: the overlay of the failed batch is still there and
  // goes out with the next import.
  EXPECT_FALSE(h.state_->GetSnap().GetKeys().empty());
  // The block itself was taken in its slot.
  ASSERT_TRUE(spec.slot->Block && spec.slot->Block->Id == b.BH.Hash);
  h.lastSlot = spec.slot;
  h.lastHash = b.BH.Hash;
  h.lastHeight = b.BH.Height;
  auto next = h.ImportNext();
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_TRUE(h.main_->GetSnap().GetKeys().empty());
  EXPECT_TRUE(h.state_->GetSnap().GetKeys().empty());
  cfg::SettingsForTests().DisableSnapshot = saved;
}

// ---- the work-mode lock

TEST(WorkModeLock, TheOwnImportReleasesTheProducersLockOnAnotherThread) {
  auto h = Started();
  auto b = h->Build(h->Next());
  h->now.store(b.BH.Time * 1'000'000'000);
  h->chain->WorkMode().GetLock();  // the production holds it
  Status st;
  std::thread importer([&] { st = h->chain->AddBlockSelf(b); });
  importer.join();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(h->chain->WorkMode().TryGetLock());
  h->chain->WorkMode().BackLock();
  // A refused own block gives it back too.
  h->chain->WorkMode().GetLock();
  std::thread again([&] { st = h->chain->AddBlockSelf(b); });
  again.join();
  EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(h->chain->WorkMode().TryGetLock());
  h->chain->WorkMode().BackLock();
}

// Two chains in one process: each has its own work-mode lock, sync signal,
// counting lock, group-building lock, check gate, duplicate cache, parts,
// transaction and head caches and stores, so one chain's import or
// production holds off nothing of the other's, and what one stored or
// cached is unknown to the other.
TEST(WorkModeLock, TwoChainsShareNoLockSignalOrParts) {
  auto h = Started();
  auto other = NewChain(ChainOptions{});
  DrainSync(*h->chain);
  h->chain->WorkMode().GetLock();  // an import of the first chain holds it
  EXPECT_TRUE(other->WorkMode().TryGetLock());
  EXPECT_FALSE(h->chain->WorkMode().TryGetLock());
  other->WorkMode().BackLock();
  h->chain->WorkMode().BackLock();
  {
    std::unique_lock counting(h->chain->CountBlockLock());
    std::unique_lock otherCounting(other->CountBlockLock(), std::try_to_lock);
    EXPECT_TRUE(otherCounting.owns_lock());
  }
  EXPECT_EQ(h->chain->SyncSignal().TryPush(true), utils::BoundedQueue<bool>::PushResult::kOk);
  EXPECT_FALSE(other->SyncSignal().TryPop().has_value());
  EXPECT_TRUE(h->chain->SyncSignal().TryPop().has_value());
  {
    std::lock_guard building(h->chain->WitnessChain->BuildGroupLock());
    std::unique_lock otherBuilding(other->WitnessChain->BuildGroupLock(), std::try_to_lock);
    EXPECT_TRUE(otherBuilding.owns_lock());
  }
  // Admissions to the other chain's pool do not wait for this one's import.
  h->chain->GetTransactionManager().Gate().SetImportTag();
  EXPECT_FALSE(other->GetTransactionManager().Gate().Importing());
  h->chain->GetTransactionManager().Gate().ResetImportTag();
  // A transaction one chain's pools have seen is new to the other's; the
  // pending pool and the swap pool of a chain share one cache.
  ASSERT_TRUE(h->chain->GetTransactionManager().Duplicates().Set("seen", 1));
  EXPECT_TRUE(h->chain->GetTransactionSwapManager()->Duplicates().Exists("seen"));
  EXPECT_FALSE(other->GetTransactionManager().Duplicates().Exists("seen"));
  EXPECT_FALSE(other->GetTransactionSwapManager()->Duplicates().Exists("seen"));
  (void)h->chain->GetTransactionManager().Duplicates().GetAndDel("seen");
  h->chain->Parts()->AlreadyMining.store(true);
  EXPECT_FALSE(other->Parts()->AlreadyMining.load());
  // A reward filed for a block of one chain is unknown to the other.
  h->chain->Parts()->RewardOutputs.Store("filed", std::make_shared<const std::vector<Vout>>());
  EXPECT_EQ(other->Parts()->RewardOutputs.Load("filed"), nullptr);
  h->chain->Parts()->RewardOutputs.Delete("filed");
  // The ledger and the schedule of a chain share its parts.
  EXPECT_EQ(h->chain->GetBalance().Chain().Parts, h->chain->Parts());
  EXPECT_EQ(&h->chain->WitnessChain->Parts(), h->chain->Parts().get());

  // A block the first chain stored and cached, and its payment, are
  // unknown to a chain over stores of its own.
  utils::testutil::TempDir dir{"two-chains"};
  auto apartMain = std::move(*db::leveldb::LevelDB::Open(dir.Sub("data")));
  auto apartState = std::move(*db::leveldb::LevelDB::Open(dir.Sub("temp")));
  ChainOptions ao;
  ao.Stores = {apartMain.get(), apartState.get()};
  auto apart = NewChain(std::move(ao));
  auto pay = h->Pay(0, 5, h->users[1].addr);
  ASSERT_TRUE(h->ImportNext({pay}).has_value());
  const std::string key = std::string(cfg::DBKEY_BlockHead) + h->lastHash;
  Block mine;
  mine.Schedule = h->chain->WitnessChain.get();
  mine.Id = h->lastHash;
  auto loaded = mine.LoadTxs();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(loaded->Txs.size(), 1u);
  EXPECT_NE(h->chain->Cache().FindBlockHeadCache(key), nullptr);
  EXPECT_NE(h->chain->Cache().FindTxInCache(std::string(cfg::DBKEY_Block_tx) + pay->GetHash()), nullptr);
  EXPECT_TRUE(h->chain->View().LoadTxBase(pay->GetHash()).has_value());
  EXPECT_EQ(apart->Cache().FindBlockHeadCache(key), nullptr);
  EXPECT_EQ(apart->Cache().FindTxInCache(std::string(cfg::DBKEY_Block_tx) + pay->GetHash()), nullptr);
  Block theirs;
  theirs.Schedule = apart->WitnessChain.get();
  theirs.Id = h->lastHash;
  EXPECT_FALSE(theirs.Load().has_value());
  EXPECT_FALSE(apart->View().LoadTxBase(pay->GetHash()).has_value());
}

// ---- what the classes' own checks read of their chain

// A transaction of class T from the key puk: one input and, for a value,
// one output of it to `to`. The caller fills the class's fields and signs.
template <class T>
std::shared_ptr<T> OneInputTx(const std::string& puk, const AddressCoin& to, uint64_t value, uint64_t gas) {
  auto tx = std::make_shared<T>();
  auto& in = tx->Vin.emplace_back();
  in.Puk = puk;
  in.Nonce = 1;
  tx->Vin_total = 1;
  if (value != 0) {
    auto& out = tx->Vout.emplace_back();
    out.Address = to;
    out.Value = value;
    tx->Vout_total = 1;
  }
  tx->Gas = gas;
  return tx;
}

// A free-gas deposit of key k for its own address, signed.
std::shared_ptr<Tx_DepositFreeGas> FreeGasDepositOf(const testutil::TestKey& k) {
  auto tx = OneInputTx<Tx_DepositFreeGas>(k.puk, k.addr, 0, 10);
  tx->DepositAddress = k.addr;
  tx->Deposit = cfg::FreeGasDeposit;
  tx->SetSign(0, *tx->GetSign(k.prk, 0));
  return tx;
}

// A community vote of key k for the witness, signed.
std::shared_ptr<Tx_vote_in> CommunityVoteOf(const testutil::TestKey& k, const AddressCoin& witness) {
  auto tx = OneInputTx<Tx_vote_in>(k.puk, k.addr, cfg::Mining_vote, 10);
  tx->Type = cfg::Wallet_tx_type_vote_in;
  tx->Vote = witness.Bytes();
  tx->VoteType = 1;
  tx->Rate = 20;
  tx->SetSign(0, *tx->GetSign(k.prk, 0));
  return tx;
}

// The witness key k taking back its deposit of the given value, signed.
std::shared_ptr<Tx_deposit_out> DepositOutOf(const testutil::TestKey& k, uint64_t value) {
  auto tx = OneInputTx<Tx_deposit_out>(k.puk, k.addr, value, 10);
  tx->Type = cfg::Wallet_tx_type_deposit_out;
  tx->SetSign(0, *tx->GetSign(k.prk, 0));
  return tx;
}

// A payment of a three-member set, signed by every member, and the set.
std::pair<std::shared_ptr<Tx_Multsign_Pay>, MultsignSet> MultPayOf() {
  std::vector<testutil::TestKey> members;
  MultsignSet set;
  set.RandNum = "\x01\x02";
  for (uint64_t i = 0; i < 3; ++i) {
    members.push_back(testutil::KeyOf(7000 + i, '\x5c'));
    set.Puks.push_back(members.back().puk);
  }
  const std::string merged = mergePublicKeys(set);
  set.MultAddress = MultAddressOf(merged);
  auto tx = OneInputTx<Tx_Multsign_Pay>(merged, members[0].addr, 1000, 500);
  tx->LockHeight = 1'000'000;
  tx->MultAddress = set.MultAddress;
  for (const auto& m : members) tx->MultVins.emplace_back().Puk = m.puk;
  tx->BuildHash();
  for (size_t i = 0; i < members.size(); ++i) tx->MultVins[i].Sign = *tx->GetSign(members[i].prk, i);
  return {tx, set};
}

// Key k paying nothing out of the address bound to it.
std::shared_ptr<Tx_address_transfer> BoundTransferOf(const testutil::TestKey& k, const AddressCoin& bound) {
  auto tx = OneInputTx<Tx_address_transfer>(k.puk, bound, 0, 0);
  tx->PayAddress = bound;
  return tx;
}

// A token id of the rows below.
const std::string kCtxToken(32, '\x7d');

// What the rows below answer when the first chain's record is not seen.
const Error& kCtxNotSeen = ::utils::ErrorConstant("not seen");
const Error& kCtxSeen = ::utils::ErrorConstant("seen");

// Key k paying gas 10, unsigned: what a builder's attempts fill in.
void FillPayOf(Tx_Pay& t, const testutil::TestKey& k) {
  Vin in;
  in.Puk = k.puk;
  in.Nonce = 1;
  t.Vin = {in};
  t.Vin_total = 1;
  t.Gas = 10;
}

// An offer of 10 of the token for 20 coin by user 2, and a deal of all of
// it by user 3 stored in c's main store and listed as the offer's.
std::shared_ptr<TxSwap> StoredDealtOffer(ChainHarness& h, Chain& c) {
  const auto& p = h.users[2];
  const auto& r = h.users[3];
  auto offer = testutil::MakeOffer({p.prk, p.puk, p.addr}, kCtxToken, "", 10, 20);
  auto deal = testutil::MakeReceiver(*offer, {r.prk, r.puk, r.addr}, 20);
  EXPECT_TRUE(c.Stores().main->Set(std::string(cfg::DBKEY_Block_tx) + deal->GetHash(), *deal->Proto()));
  EXPECT_TRUE(c.GetTransactionSwapManager()->StoreSwapTxRecord(offer->buildHashPromoter(), deal->GetHash()));
  return offer;
}

// Counts tx alone in a block through its class's count step, over the
// stores of ctx.
void CountAlone(const TxItrPtr& tx, const TxContext& ctx) {
  TxController* c = GetTransactionCtrl(tx->Class());
  ASSERT_NE(c, nullptr);
  BlockHeadVO b;
  b.Txs = {tx};
  (void)c->CountBalance(nullptr, b, ctx.Stores, ctx);
}

// A machine that keeps the stores it is handed and runs nothing.
class StoresMachine : public ContractMachine {
 public:
  explicit StoresMachine(const db::Stores& made) : stores(made) {}
  void SetStores(const db::Stores& s) override { stores = s; }
  void SetStorage(VmRun&, const std::vector<AddressCoin>&) override {}
  RunOutcome Run(std::string_view, uint64_t, uint64_t, uint64_t, bool, VmRun&) override { return {}; }
  RunOutcome RunFresh(VmRun&, std::string_view, uint64_t, uint64_t, uint64_t, bool) override { return {}; }
  bool IsRewardContract(const AddressCoin& a) override { return mining::IsRewardContract(a); }
  VotePayload UnpackPayloadV1(std::string_view) override { return {}; }
  VotePayload UnpackPayloadForCheck(std::string_view) override { return {}; }
  std::vector<Light> GetLightList(const std::vector<AddressCoin>&) override { return {}; }
  db::Stores stores;
};

// However a chain is given its machine, a machine made over other stores
// runs over the chain's.
TEST(ChainMachine, RunsOverTheChainsStores) {
  utils::testutil::TempDir dir{"chain_machine"};
  std::vector<std::unique_ptr<db::leveldb::LevelDB>> opened;
  auto pair = [&](const std::string& tag) {
    for (const char* part : {"data", "temp"}) {
      auto o = db::leveldb::LevelDB::Open(dir.Sub(tag + part));
      EXPECT_TRUE(o);
      opened.push_back(std::move(*o));
    }
    return db::Stores{opened[opened.size() - 2].get(), opened.back().get()};
  };
  const db::Stores own = pair("own"), other = pair("other"), moved = pair("moved");
  struct Row {
    const char* name;
    // Gives c the machine; the stores the chain runs over afterwards.
    std::function<db::Stores(std::shared_ptr<Chain>&, const std::shared_ptr<StoresMachine>&)> give;
  };
  const Row rows[] = {
      {"made with the chain",
       [&](std::shared_ptr<Chain>& c, const std::shared_ptr<StoresMachine>& m) {
         c = NewChain(ChainOptions{.Stores = own, .Machine = m});
         return own;
       }},
      {"handed after the chain is made",
       [&](std::shared_ptr<Chain>& c, const std::shared_ptr<StoresMachine>& m) {
         c = NewChain(ChainOptions{.Stores = own});
         c->SetContractMachine(m);
         return own;
       }},
      {"the chain's stores change",
       [&](std::shared_ptr<Chain>& c, const std::shared_ptr<StoresMachine>& m) {
         c = NewChain(ChainOptions{.Stores = own, .Machine = m});
         c->SetStores(moved);
         return moved;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = std::make_shared<StoresMachine>(other);
    std::shared_ptr<Chain> c;
    const db::Stores want = row.give(c, m);
    ASSERT_TRUE(c);
    EXPECT_EQ(m->stores.main, want.main);
    EXPECT_EQ(m->stores.state, want.state);
    EXPECT_EQ(c->Stores().main, want.main);
  }
}

// Two chains in one process: what one chain's registries, stores or hooks
// hold is unknown to the other's class checks. Each row plants into the
// first chain (the started one, with its witnesses) and checks against
// both chains' contexts: the answers differ.
TEST(TxContext, TwoChainsShareNoRegistries) {
  auto h = Started();
  auto other = NewChain(ChainOptions{});
  const testutil::TestKey& k = h->users[0];
  const testutil::ChainKey ck{k.prk, k.puk, k.addr};
  const testutil::ChainKey stranger{h->users[1].prk, h->users[1].puk, h->users[1].addr};
  // A token of the token view's rows, apart from kCtxToken's stored rows.
  const std::string viewToken(32, '\x6e');
  static const Error& kNotFree = ::utils::ErrorConstant("not free");
  static const Error& kUnresolved = ::utils::ErrorConstant("domain unresolved");
  // The free-gas hook answers only with free gas on.
  const bool freeGasWas = cfg::Settings().EnableFreeGas;
  cfg::SettingsForTests().EnableFreeGas = true;
  std::shared_ptr<TxTokenNewOrder> openOrder;
  std::shared_ptr<TxSwap> offer;
  // The swap records decode.
  InitTokens();
  InitAddressBind();
  // The first reward role, named in c's registry with key k's address.
  auto storeRoleName = [&](Chain& c) {
    name::Nameinfo r;
    r.Name = cfg::Settings().RoleRewardList.at(0).RoleName;
    r.Owner = k.addr;
    r.AddrCoins = {k.addr};
    r.Height = 1;
    auto bs = r.Proto();
    ASSERT_TRUE(bs);
    ASSERT_TRUE(c.Stores().state->Set(std::string(cfg::Name) + r.Name, *bs));
  };
  // Whether the labelled outputs pay the first reward role by its name.
  auto namesFirstRole = [](const std::vector<Vout>& labelled) -> Status {
    for (const auto& v : labelled) {
      if (v.AddrStr == cfg::Settings().RoleRewardList.at(0).RoleName) return {};
    }
    return std::unexpected(kCtxNotSeen);
  };
  struct Row {
    const char* name;
    std::function<void(Chain&)> plant;
    std::function<Status(const TxContext&)> check;
    const Error* mine;    // the first chain's answer; null: passes
    const Error* theirs;  // the other chain's
  };
  const std::vector<Row> rows = {
      {"free-gas deposit",
       [&](Chain& c) {
         c.GetBalance().freeGasAddrSet.Store(
             k.addr.Bytes(), std::make_shared<FreeGasEntry>(DepositFreeGasItem{k.addr, cfg::FreeGasDeposit, 1, 5}));
       },
       [&](const TxContext& ctx) { return FreeGasDepositOf(k)->CheckSign(ctx); }, &cfg::ERROR_tx_repeated_deposit,
       nullptr},
      // The role registry: the first chain's witness is no witness to the
      // other, so a vote for it is refused there.
      {"witness candidate", [](Chain&) {},
       [&](const TxContext& ctx) { return CommunityVoteOf(k, h->witnesses[0].addr)->CheckSign(ctx); }, nullptr,
       &cfg::ERROR_role_type},
      // The role checks' store reads: the first chain's stored witness
      // deposit is not in the other's stores.
      {"stored witness deposit", [](Chain&) {},
       [&](const TxContext& ctx) {
         const auto& w = h->witnesses[0];
         return DepositOutOf(w, db::GetDepositWitnessAddr(h->Stores(), w.addr.Bytes()))->CheckSign(ctx);
       },
       nullptr, &cfg::ERROR_deposit_not_exist},
      // The multi-signature checks' store reads: a set stored in the first
      // chain is unknown to the other.
      {"stored multi-signature set", [&](Chain& c) { SaveMultsignAddrSet(c.Stores(), MultPayOf().second); },
       [&](const TxContext& ctx) { return MultPayOf().first->CheckSign(ctx); }, nullptr,
       &cfg::ERROR_tx_multaddr_not_found},
      // The binding checks' store reads.
      {"stored address binding",
       [&](Chain& c) { ASSERT_TRUE(db::SaveAddressBind(c.Stores(), k.addr.Bytes(), h->users[1].addr.Bytes())); },
       [&](const TxContext& ctx) { return BoundTransferOf(k, h->users[1].addr)->CheckAddressBind(ctx); }, nullptr,
       &kErrBindAddressMismatch},
      // The token registry's store reads: a token described in the first
      // chain has no places in the other, so the order's price is not the
      // one its amounts give there. Past the price the check reads the
      // ledger, which neither row is about.
      {"stored token description",
       [&](Chain& c) { ASSERT_TRUE(SaveTokenInfo(c.Stores(), k.addr, kCtxToken, "T", "T", 6, BigInt(1000))); },
       [&](const TxContext& ctx) -> Status {
         auto order = testutil::MakeOrder(
             ck, ck, {.buy = true, .price = OrderPrice(3, 5, 6), .a = 3, .b = 5, .tokenA = {}, .tokenB = kCtxToken}, "ctx");
         Status st = TokenNewOrderController().CheckMultiplePayments(*order, ctx);
         return !st && st.error() == kErrOrderPrice ? st : Status{};
       },
       nullptr, &kErrOrderPrice},
      // The token balances: what the first chain counted is not the other's
      // to spend at import.
      {"stored token balance",
       [&](Chain& c) { ASSERT_TRUE(CountToken(c.Stores(), {{kCtxToken, {{k.addr.Bytes(), BigInt(100)}}}})); },
       [&](const TxContext& ctx) {
         return CheckTokenTxsOfBlock(ctx.Stores, TokensOf(ctx),
                                     {testutil::MakePay(ck, kCtxToken, {100}, h->users[1].addr)});
       },
       nullptr, &cfg::ERROR_token_not_enough},
      // The swap checks' store reads: the deals the first chain stored use
      // up the offer there only.
      {"stored linked deals", [&](Chain& c) { offer = StoredDealtOffer(*h, c); },
       [&](const TxContext& ctx) {
         const auto& r = h->users[1];
         return CheckSwapReceiver(TokensOf(ctx), ctx.Stores, *testutil::MakeReceiver(*offer, {r.prk, r.puk, r.addr}, 2), 0,
                                  false);
       },
       &cfg::ERROR_token_not_enough, &db::kErrStoreNotOpen},
      // The builders' id probe: an id stored in the first chain moves its
      // builder to the next lock height, not the other's.
      {"stored id of a first attempt",
       [&](Chain& c) {
         auto first = std::make_shared<Tx_Pay>();
         FillPayOf(*first, k);
         first->LockHeight = 7 + cfg::Wallet_tx_lockHeight;
         ASSERT_TRUE(internal::SignWith(*first, k.prk));
         first->BuildHash();
         ASSERT_TRUE(c.Stores().main->Set(std::string(cfg::DBKEY_Block_tx) + first->GetHash(), *first->Proto()));
       },
       [&](const TxContext& ctx) -> Status {
         auto built = internal::Attempts<Tx_Pay>(
             ctx.Stores, 7, [&](Tx_Pay& t) { FillPayOf(t, k); }, [&](Tx_Pay& t) { return internal::SignWith(t, k.prk); });
         if (!built) return std::unexpected(built.error());
         if ((*built)->LockHeight != 7 + cfg::Wallet_tx_lockHeight) return std::unexpected(kCtxSeen);
         return {};
       },
       &kCtxSeen, nullptr},
      // The reward's role names: a role named in the first chain's
      // registry gets its output there only, in the expected outputs, in
      // the production links' and in a signed reward.
      {"stored role name", storeRoleName,
       [&](const TxContext& ctx) -> Status {
         return namesFirstRole(ExpectedRewardVouts(ctx.Stores, WitnessBigGroup{}, UnconfirmedBlocks{}, 0, "").Labelled);
       },
       nullptr, &kCtxNotSeen},
      {"stored role name at production", storeRoleName,
       [&](const TxContext& ctx) -> Status {
         const ProductionLinks links = RealProductionLinks([&] { return ctx.Stores; });
         return namesFirstRole(links.ExpectedRewards(WitnessBigGroup{}, UnconfirmedBlocks{}, 0, "").Labelled);
       },
       nullptr, &kCtxNotSeen},
      {"stored role name when signing a reward", storeRoleName,
       [&](const TxContext& ctx) -> Status {
         const auto coinbase = h->ks->coinbase;
         h->ks->coinbase = h->witnesses[0];
         const RewardSigner signer{.Keystore = h->ks.get(), .Password = {}, .Stores = ctx.Stores};
         auto r = CountRewardToWitnessGroup(WitnessBigGroup{}, signer, h->lastHeight + 1, nullptr);
         h->ks->coinbase = coinbase;
         if (!r) return std::unexpected(r.error());
         return namesFirstRole(r->Labelled);
       },
       // The other chain has no state store to read the names from.
       nullptr, &db::kErrStoreNotOpen},
      // The contract view's gas used, recorded by the first chain's count.
      {"stored gas used",
       [&](Chain& c) {
         ASSERT_TRUE(c.Stores().main->Set(std::string(cfg::DBKEY_TxCONTRACT_GASUSED) + "ctx-contract",
                                          utils::Uint64ToBytes(42)));
       },
       [&](const TxContext& ctx) -> Status {
         Tx_Contract contract;
         contract.Hash = "ctx-contract";
         if (contract.GetVOJSONWith(ctx.Stores).find(R"("gas_used":42)") == std::string::npos) {
           return std::unexpected(kCtxNotSeen);
         }
         return {};
       },
       nullptr, &kCtxNotSeen},
      // The frozen test reads the asking chain's freezes.
      {"stored freeze",
       [&](Chain& c) {
         ASSERT_TRUE(c.Stores().state->Set(std::string(cfg::DBKEY_address_tx_frozen) + k.addr.Bytes(), "\x01"));
       },
       [&](const TxContext& ctx) -> Status {
         if (BoundTransferOf(k, h->users[1].addr)->CheckAddressFrozen(ctx)) return std::unexpected(kErrAddressFrozen);
         return {};
       },
       &kErrAddressFrozen, nullptr},
      // What the counts and checks write go to the acting chain's stores
      // only: a binding counted, a run-out request dropped. Each reads the
      // first chain's stores afterwards.
      {"binding counted",
       [](Chain&) {},
       [&](const TxContext& ctx) -> Status {
         auto bind = OneInputTx<Tx_address_bind>(h->users[2].puk, h->users[2].addr, 0, 0);
         bind->BindAddr = h->users[3].addr;
         BlockHeadVO b;
         b.Txs = {bind};
         (void)AddressBindController().CountBalance(nullptr, b, ctx.Stores, ctx);
         const db::Stores mine = h->chain->Stores();
         const bool bound = db::CheckAddressBind(mine, h->users[3].addr.Bytes(), h->users[2].addr.Bytes());
         (void)db::RemAddressBind(mine, h->users[3].addr.Bytes(), h->users[2].addr.Bytes());
         return bound ? Status{} : std::unexpected(kCtxNotSeen);
       },
       nullptr, &kCtxNotSeen},
      {"binding removed",
       [](Chain&) {},
       [&](const TxContext& ctx) -> Status {
         const db::Stores mine = h->chain->Stores();
         const std::string master = h->users[3].addr.Bytes(), bound = h->users[2].addr.Bytes();
         EXPECT_TRUE(db::SaveAddressBind(mine, master, bound));
         auto unbind = OneInputTx<Tx_address_bind>(h->users[3].puk, h->users[3].addr, 0, 0);
         unbind->BindType = 1;
         unbind->BindAddr = h->users[2].addr;
         CountAlone(unbind, ctx);
         const bool left = db::CheckAddressBind(mine, master, bound);
         (void)db::RemAddressBind(mine, master, bound);
         return left ? std::unexpected(kCtxSeen) : Status{};
       },
       nullptr, &kCtxSeen},
      // A freeze counted, and one lifted (planted first): type 0 and 1.
      {"freeze counted",
       [](Chain&) {},
       [&](const TxContext& ctx) -> Status {
         auto freeze = OneInputTx<Tx_address_frozen>(h->users[3].puk, h->users[3].addr, 0, 0);
         freeze->FrozenType = 0;
         freeze->FrozenAddr = h->users[2].addr;
         CountAlone(freeze, ctx);
         const db::Stores mine = h->chain->Stores();
         const bool frozen = CheckAddressFrozenStatus(mine, h->users[2].addr);
         (void)mine.state->Remove(std::string(cfg::DBKEY_address_tx_frozen) + h->users[2].addr.Bytes());
         return frozen ? Status{} : std::unexpected(kCtxNotSeen);
       },
       nullptr, &kCtxNotSeen},
      {"freeze lifted",
       [](Chain&) {},
       [&](const TxContext& ctx) -> Status {
         const db::Stores mine = h->chain->Stores();
         const std::string key = std::string(cfg::DBKEY_address_tx_frozen) + h->users[2].addr.Bytes();
         EXPECT_TRUE(mine.state->Set(key, "\x01"));
         auto lift = OneInputTx<Tx_address_frozen>(h->users[3].puk, h->users[3].addr, 0, 0);
         lift->FrozenType = 1;
         lift->FrozenAddr = h->users[2].addr;
         CountAlone(lift, ctx);
         const bool frozen = CheckAddressFrozenStatus(mine, h->users[2].addr);
         (void)mine.state->Remove(key);
         return frozen ? std::unexpected(kCtxSeen) : Status{};
       },
       nullptr, &kCtxSeen},
      {"run-out request dropped",
       [](Chain&) {},
       [&](const TxContext& ctx) -> Status {
         const auto request = MultPayOf().first;
         const std::string key = MultRequestKey(request->Hash);
         auto* main = h->chain->Stores().main;
         EXPECT_TRUE(main->Set(key, "x"));
         (void)request->CheckLockHeight(request->LockHeight + 1, ctx);
         auto left = main->Get(key);
         (void)main->Remove(key);
         return left && *left ? std::unexpected(kCtxSeen) : Status{};
       },
       nullptr, &kCtxSeen},
      // The token view's ledger: what the first chain's ledger finds
      // spendable at admission, the other's does not.
      {"token view: ledger",
       [&](Chain& c) { ASSERT_TRUE(CountToken(c.Stores(), {{viewToken, {{k.addr.Bytes(), BigInt(100)}}}})); },
       [&](const TxContext& ctx) {
         return TokenPaymentController().CheckMultiplePayments(
             *testutil::MakePay(ck, viewToken, {100}, h->users[1].addr), ctx);
       },
       nullptr, &cfg::ERROR_token_not_enough},
      // The token view's order book: an order open in the first chain's
      // book is not the stranger's to cancel there; the other's book does
      // not know it.
      {"token view: order book",
       [&](Chain& c) {
         openOrder = testutil::MakeOrder(
             ck, ck, {.buy = false, .price = 1, .a = 5, .b = 5, .tokenA = viewToken, .tokenB = {}}, "hooks");
         (void)c.GetOrderBook()->NewOrder(*openOrder);
       },
       [&](const TxContext& ctx) { return testutil::MakeCancel(stranger, stranger, {openOrder->Hash})->CheckSign(ctx); },
       &cfg::ERROR_token_invalid_order_id, nullptr},
      // The model's free-gas hook reads the chain's own ledger.
      {"hooks: free-gas allowance",
       [&](Chain& c) {
         c.GetBalance().freeGasAddrSet.Store(
             k.addr.Bytes(), std::make_shared<FreeGasEntry>(DepositFreeGasItem{k.addr, cfg::FreeGasDeposit, 1, 5}));
       },
       [&](const TxContext& ctx) -> Status {
         auto pay = OneInputTx<Tx_Pay>(k.puk, h->users[1].addr, 1, 0);
         pay->Type = cfg::Wallet_tx_type_pay;
         auto free = CheckTxFreeGas(*pay, ctx);
         if (!free) return std::unexpected(free.error());
         return *free ? Status{} : Status(std::unexpected(kNotFree));
       },
       nullptr, &cfg::ERROR_tx_gas_too_little},
      // The model's freeze hook reads the chain's own stores.
      {"hooks: frozen sender",
       [&](Chain& c) {
         ASSERT_TRUE(c.Stores().state->Set(std::string(cfg::DBKEY_address_tx_frozen) + k.addr.Bytes(), "\x01"));
       },
       [&](const TxContext& ctx) -> Status {
         if (OneInputTx<Tx_Pay>(k.puk, h->users[1].addr, 1, 10)->CheckAddressFrozen(ctx)) {
           return std::unexpected(kErrAddressFrozen);
         }
         return {};
       },
       &kErrAddressFrozen, nullptr},
      // A host's hook is the chain's it was given to.
      {"hooks: domain resolver",
       [](Chain& c) {
         c.ServicesForTests().CheckDomainResolve = [](std::string_view, std::string_view, std::string_view,
                                                      uint64_t) { return false; };
       },
       [&](const TxContext& ctx) -> Status {
         auto pay = OneInputTx<Tx_Pay>(k.puk, h->users[1].addr, 1, 10);
         pay->Vout[0].Domain = "shop.zelb";
         return pay->CheckDomain(ctx.Stores, ctx) ? Status{} : Status(std::unexpected(kUnresolved));
       },
       &kUnresolved, nullptr},
  };
  auto same = [](const Status& got, const Error* want) { return want ? !got && got.error() == *want : got.has_value(); };
  for (const auto& r : rows) {
    r.plant(*h->chain);
    const Status mine = r.check(h->chain->TxRules());
    EXPECT_TRUE(same(mine, r.mine)) << r.name << ": " << (mine ? "passes" : mine.error().message());
    const Status theirs = r.check(other->TxRules());
    EXPECT_TRUE(same(theirs, r.theirs)) << r.name << ": " << (theirs ? "passes" : theirs.error().message());
  }
  cfg::SettingsForTests().EnableFreeGas = freeGasWas;
  // What a host wires at the making is that chain's only (a third chain
  // over the same stores, with its request links and a resolver that
  // refuses): a signed request reaches the pool of the chain it is made in
  // only, and the first chain's own resolver (reset) resolves.
  h->chain->ServicesForTests().CheckDomainResolve = {};
  std::vector<TxItrPtr> admitted;
  ChainOptions linked;
  linked.Stores = h->Stores();
  linked.MultLinks.AddTx = [&](const TxItrPtr& t) -> Status {
    admitted.push_back(t);
    return {};
  };
  linked.Services.CheckDomainResolve = [](std::string_view, std::string_view, std::string_view, uint64_t) {
    return false;
  };
  auto third = NewChain(std::move(linked));
  const auto request = MultPayOf().first;
  ASSERT_TRUE(RequestMultTx(request, h->chain->TxRules()));
  EXPECT_TRUE(admitted.empty());
  ASSERT_TRUE(RequestMultTx(request, third->TxRules()));
  EXPECT_EQ(admitted.size(), 1u);
  auto domainPay = OneInputTx<Tx_Pay>(k.puk, h->users[1].addr, 1, 10);
  domainPay->Vout[0].Domain = "shop.zelb";
  EXPECT_FALSE(domainPay->CheckDomain(h->Stores(), third->TxRules()));
  EXPECT_TRUE(domainPay->CheckDomain(h->Stores(), h->chain->TxRules()));

  // A chain over stores of its own reads its own free-gas address; the
  // process-wide balance history follows the long chain's stores: the
  // chain apart's once it is the long chain, the first chain's again after.
  utils::testutil::TempDir dir{"two-chains-long"};
  auto apartMain = std::move(*db::leveldb::LevelDB::Open(dir.Sub("data")));
  auto apartState = std::move(*db::leveldb::LevelDB::Open(dir.Sub("temp")));
  ChainOptions ao;
  ao.Stores = {apartMain.get(), apartState.get()};
  auto apart = NewChain(std::move(ao));
  ASSERT_TRUE(h->chain->Stores().main->Set(std::string(cfg::DBKEY_address_free_gas_deposit), k.addr.Bytes()));
  auto pay = h->Pay(1, 5, h->users[2].addr);
  ASSERT_TRUE(h->ImportNext({pay}).has_value());
  BalanceHistory& history = GetBalanceHistory();
  auto saved = history.SnapshotSerialize();
  ASSERT_TRUE(saved);
  const std::string sender = h->users[1].addr.B58String();
  HistoryItem item;
  item.Type = cfg::Wallet_tx_type_pay;
  item.Height = 2;
  item.Txid = pay->GetHash();
  item.GenerateId = 0;
  auto storedItem = [&](db::leveldb::LevelDB& state) {
    auto v = state.Get(history.ItemKey(0));
    return v && *v;
  };
  // The sender's list entry n naming the transaction.
  const std::string listKey = db::HistoryRecordKey(cfg::Address_history_tx, sender);
  auto listed = [&](db::leveldb::LevelDB& state, uint64_t n) {
    auto v = state.HGet(listKey, utils::Uint64ToBytes(n));
    return v && *v && **v == pay->GetHash();
  };
  const std::string txKey = std::string(cfg::DBKEY_Block_tx) + pay->GetHash();
  auto payRecord = pay->Proto();
  ASSERT_TRUE(payRecord);
  // Each pass: which chain is the long chain, and whether the chain apart
  // holds the transaction too.
  struct Pass {
    const char* name;
    bool firstLong;
    bool heldApart;
  };
  for (const Pass& p : {Pass{"the chain apart is the long chain", false, false},
                        Pass{"the chain apart is the long chain and holds the transaction", false, true},
                        Pass{"the first chain is the long chain", true, false}}) {
    SCOPED_TRACE(p.name);
    if (p.heldApart) ASSERT_TRUE(apartMain->Set(txKey, *payRecord));
    SetLongChain(p.firstLong ? h->chain : apart);
    const auto& freeGasAddr = ServicesOf((p.firstLong ? h->chain : apart)->TxRules()).GetFreeGasAddr;
    ASSERT_TRUE(freeGasAddr);
    EXPECT_EQ(freeGasAddr() == k.addr, p.firstLong);
    // The item and its sender's list: the transaction is looked up in the
    // long chain's main store; the item and the list entry land in its
    // state store, and the item reads back from there.
    const bool found = p.firstLong || p.heldApart;
    db::leveldb::LevelDB& longState = p.firstLong ? *h->state_ : *apartState;
    db::leveldb::LevelDB& otherState = p.firstLong ? *apartState : *h->state_;
    const uint64_t before = history.AccountCount(sender);
    ASSERT_TRUE(history.Add(item));
    EXPECT_EQ(history.AccountCount(sender), before + (found ? 1 : 0));
    EXPECT_EQ(listed(longState, before + 1), found);
    EXPECT_FALSE(listed(otherState, before + 1));
    EXPECT_TRUE(storedItem(longState));
    EXPECT_FALSE(storedItem(otherState));
    const auto back = history.Get(db::BigInt(0), 1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].Txid, pay->GetHash());
    for (auto* state : {apartState.get(), h->state_.get()}) ASSERT_TRUE(state->Remove(history.ItemKey(0)));
    if (p.heldApart) ASSERT_TRUE(apartMain->Remove(txKey));
  }
  ASSERT_TRUE(history.SnapshotDeSerialize(*saved));
}

// Two chains' contract machines share no state: a contract deployed by one
// chain's count runs on that chain's machine only; the other chain's
// machine, over its own stores, finds no code at the address.
// With no long chain the process-wide history keeps its records in the
// host's stores, as at the package start. In a child process, since the
// history is process-wide.
TEST(LongChainDeathTest, UnsetLeavesTheHistoryOnTheHostsStores) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  utils::testutil::TempDir dir{"chain_history_unset"};
  auto written = [&] {
    auto state = std::move(*db::leveldb::LevelDB::Open(dir.Sub("temp")));
    db::LevelTempDB = state.get();
    SetLongChain(nullptr);
    const AddressCoin a = testutil::KeyOf(7, '\x62').addr;
    BalanceHistory& h = GetBalanceHistory();
    const bool ok = h.addAccountTxToDb(a, "tx").has_value() && h.AccountCount(a.B58String()) == 1;
    db::LevelTempDB = nullptr;
    return ok;
  };
  EXPECT_EXIT(::utils::testutil::ExitRemovingTempDirs(written() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(TxContext, TwoChainsShareNoContractMachine) {
  auto h = Started();
  h->chain->SetContractMachine(NewEvmContractMachine(h->Stores()));
  utils::testutil::TempDir dir{"chain_other_machine"};
  auto main = db::leveldb::LevelDB::Open(dir.Sub("data"));
  auto state = db::leveldb::LevelDB::Open(dir.Sub("temp"));
  ASSERT_TRUE(main && state);
  ChainOptions o;
  o.Stores = {main->get(), state->get()};
  o.Machine = NewEvmContractMachine(o.Stores);
  auto other = NewChain(std::move(o));

  const testutil::TestKey& k = h->users[0];
  const AddressCoin contract = evm::common::evmutils::AddressToAddressCoin(std::string(19, '\0') + "\xc9");
  auto contractTx = [&](std::string action, std::string payload, uint64_t nonce) {
    auto tx = std::make_shared<Tx_Contract>();
    auto& in = tx->Vin.emplace_back();
    in.Puk = k.puk;
    in.Nonce = nonce;
    tx->Vout.emplace_back().Address = contract;
    tx->Gas = 500'000;
    tx->GasPrice = 1;
    tx->Payload = std::move(payload);
    tx->Action = std::move(action);
    tx->BuildHash();
    return tx;
  };
  // Runtime: "hello" at memory 27..31, LOG1(27, 5, topic 1), STOP.
  const std::string runtime = *utils::HexDecode("6468656c6c6f600052" "6001" "6005601b" "a1" "00");
  const std::string init = *utils::HexDecode("6011600d600039" "60116000f3" "fe") + runtime;
  auto call = contractTx("call", "", 2);
  auto noCode = [&](const Chain& c) {
    auto r = call->PreExecNew(c.TxRules());
    return !r && r.error().message().find(evm::vm::ErrCodeIsNull.message()) != std::string::npos;
  };
  EXPECT_TRUE(noCode(*h->chain));
  EXPECT_TRUE(noCode(*other));

  BlockHeadVO b;
  b.BH.Height = 40;
  b.BH.Time = h->now.load() / 1'000'000'000;
  b.BH.Witness = h->witnesses[0].addr;
  b.BH.Hash = std::string(31, '\x01') + "\x28";
  b.Txs = {contractTx("create", init, 1)};
  h->chain->GetBalance().CountContract(b);

  auto mine = call->PreExecNew(h->chain->TxRules());
  EXPECT_TRUE(mine) << mine.error().message();
  EXPECT_TRUE(noCode(*other));
}

TEST(WorkModeLock, CheckBlockSignTexts) {
  auto h = Started();
  WorkModeLock wl;
  struct Row {
    const char* name;
    std::function<BlockHeadVO(ChainHarness&)> make;
    bool want;
    std::string log;
  };
  std::vector<Row> rows = {
      {"no slot",
       [](ChainHarness& x) {
         auto b = x.Build(x.Next());
         b.BH.Witness = x.users[0].addr;
         return b;
       },
       false, "CheckSign 找不到这个见证人 3 6"},
      {"signed already",
       [](ChainHarness& x) {
         auto s = x.Next();
         s.slot->SignExist = true;
         return x.Build(s);
       },
       false, "CheckSign 已经签过名了 3 6"},
      {"not above the current height",
       [](ChainHarness& x) {
         auto s = x.Next();
         s.height = 3;
         return x.Build(s);
       },
       false, "CheckSign 高度太小 3 3"},
      {"previous block unknown",
       [](ChainHarness& x) {
         auto s = x.Next();
         s.prevHash = std::string(32, '\x05');
         return x.Build(s);
       },
       false, "CheckSign 查找前置区块失败 3 6"},
      {"height not after the previous block",
       [](ChainHarness& x) {
         auto s = x.Next();
         s.height = 8;
         return x.Build(s);
       },
       false, "CheckSign 高度不连续 3 8"},
      {"previous block from another slot", [](ChainHarness& x) { return x.Build(x.Next()); }, true, ""},
      {"on its own slot's block, no block of the height in the group",
       [](ChainHarness& x) {
         auto s = x.On(x.Slot(3, 0), x.Slot(3, 0));
         return x.Build(s);
       },
       true, ""},
      {"on its own slot's block, the group holds that height",
       [](ChainHarness& x) {
         auto s = x.On(x.Slot(3, 0), x.Slot(3, 0));
         EXPECT_TRUE(x.ImportNext().has_value());  // slot 1 takes height 6
         return x.Build(s);
       },
       false, "CheckSign 相同组内不能有相同高度的区块 3 6"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto x = Started();
    LogCapture log;
    EXPECT_EQ(wl.CheckBlockSign(r.make(*x), *x->chain), r.want);
    if (!r.log.empty()) EXPECT_NE(log.Text().find(r.log), std::string::npos) << log.Text().substr(0, 2000);
  }
}

TEST(WitnessName, TheDepositsNameOrNothing) {
  ChainHarness h;
  h.Start();
  EXPECT_EQ(FindWitnessName(h.Stores(), h.witnesses[1].addr), "witness-1");
  EXPECT_EQ(FindWitnessName(h.Stores(), h.users[0].addr), "");
}

TEST(ChainImport, StrictImportRefusesBuildingOnOwnOrLaterSlots) {
  auto h = Started();
  // Group 3: slot 1 takes a block on block 5's predecessor chain end... the
  // block of slot 0 (block 5) is the end; slot 1 builds on it.
  ASSERT_TRUE(h->ImportNext().has_value());  // height 6 in slot 1
  // Slot 0 building on slot 1's block: a later slot of its group.
  auto s = h->On(h->Slot(3, 2), h->Slot(3, 1));
  BlockHeadVO ok = h->Build(s);
  EXPECT_TRUE(h->chain->strictAddBlock(ok).has_value());
  auto own = h->Build(h->On(h->Slot(3, 1), h->Slot(3, 1)));
  EXPECT_EQ(h->chain->strictAddBlock(own).error(), ERROR_not_strict_import_block);
  auto later = h->Build(h->On(h->Slot(3, 0), h->Slot(3, 1)));
  EXPECT_EQ(h->chain->strictAddBlock(later).error(), ERROR_not_strict_import_block);
  BlockHeadVO first;
  first.BH.Height = 1;
  EXPECT_TRUE(h->chain->strictAddBlock(first).has_value());
}

// ---- the import plan's signature checks

// Run ahead side by side, each answer is the one the transaction's own
// check gives in place; the witness check takes the answers instead of
// checking again; an import refuses a block with bad signatures as the
// check in place refuses it (the same transaction, the same text).

enum class Spoil { kNone, kSignature, kZeroAmount };

// A payment's faults its check finds: a flipped signature bit, or a signed
// output of nothing.
void SpoilPay(Tx_Pay& tx, Spoil s, const testutil::TestKey& k) {
  if (s == Spoil::kSignature) tx.Vin[0].Sign[5] ^= 0x10;
  if (s == Spoil::kZeroAmount) {
    tx.Vout[0].Value = 0;
    tx.SetSign(0, *tx.GetSign(k.prk, 0));
  }
  tx.Hash.clear();
  tx.BuildHash();
}

// Another class, whose check must run on the asking thread.
class OtherPay : public Tx_Pay {
 public:
  Status CheckSign(const TxContext&) override {
    thread = std::this_thread::get_id();
    return std::unexpected(cfg::ERROR_params_fail);
  }
  std::thread::id thread;
};

bool SameOutcome(const Status& a, const Status& b) { return a.has_value() == b.has_value() && (a || a.error() == b.error()); }

TEST(ImportPlanSigns, EachAnswerIsTheCheckInPlace) {
  std::mt19937 rng(20261229);
  const std::vector<size_t> sizes{1, 7, 8, 9, 40, 257};
  for (size_t n : sizes) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(testing::Message() << n << " payments, round " << round);
      std::vector<TxItrPtr> txs;
      std::vector<char> admitted(n, 0);
      for (size_t i = 0; i < n; ++i) {
        const auto k = testutil::KeyOf(7000 + i, '\x52');
        Vout v;
        v.Address = testutil::KeyOf(9000 + i, '\x52').addr;
        v.Value = 1 + i;
        std::shared_ptr<Tx_Pay> tx;
        if (rng() % 23 == 0) {
          tx = std::make_shared<OtherPay>();
          tx->Vin.push_back(Vin{});
          tx->Vout.push_back(v);
        } else {
          tx = ChainHarness::PayOuts(k, 1 + round, {v});
        }
        // Round 0 all sound; then faults at random, more of them later.
        const unsigned r = rng() % 8;
        if (round > 0 && r < static_cast<unsigned>(round)) SpoilPay(*tx, r % 2 ? Spoil::kSignature : Spoil::kZeroAmount, k);
        admitted[i] = rng() % 5 == 0;
        txs.push_back(tx);
      }
      std::vector<Status> want;
      for (const auto& tx : txs) want.push_back(tx->CheckSign({}));
      ImportPlan plan(ImportPlan::Scope::kCount);
      plan.WillAsk(txs, admitted, NoTxContext());
      // The last rounds stop at the first refusal, as the witness check
      // does: the plan then ends with checks still ahead.
      const bool stopEarly = round >= 4;
      for (size_t i = 0; i < n; ++i) {
        if (admitted[i]) continue;
        const Status got = plan.SignOf(i);
        EXPECT_TRUE(SameOutcome(got, want[i])) << i << ": " << (got ? "ok" : got.error().message()) << " against "
                                               << (want[i] ? "ok" : want[i].error().message());
        if (auto* other = dynamic_cast<OtherPay*>(txs[i].get())) EXPECT_EQ(other->thread, std::this_thread::get_id());
        if (stopEarly && !got) break;
      }
    }
  }
}

// Answers as scripted, counting the questions.
class ScriptedSigns final : public TxSignAnswers {
 public:
  std::set<size_t> refused;
  std::vector<size_t> asked;
  std::vector<char> admitted;
  int told = 0;
  void WillAsk(const std::vector<TxItrPtr>&, std::span<const char> a, const TxContext&) override {
    ++told;
    admitted.assign(a.begin(), a.end());
  }
  Status SignOf(size_t i) override {
    asked.push_back(i);
    if (refused.contains(i)) return std::unexpected(cfg::ERROR_sign_fail);
    return {};
  }
};

// The block's payments, one per user, with the faults at the given
// payments.
std::vector<TxItrPtr> Payments(ChainHarness& h, int n, const std::vector<std::pair<int, Spoil>>& faults) {
  std::vector<TxItrPtr> txs;
  for (int u = 0; u < n; ++u) {
    auto tx = h.Pay(u, 5, h.users[(u + 1) % n].addr);
    for (const auto& [at, s] : faults) {
      if (at == u) SpoilPay(*tx, s, h.users[u]);
    }
    txs.push_back(tx);
  }
  return txs;
}

TEST(ImportPlanSigns, TheWitnessCheckTakesTheAnswersAndChecksNoMore) {
  // A broken signature the answers pass is accepted (no second check), and
  // a sound one they refuse is refused, by its transaction.
  for (const bool brokenPassed : {true, false}) {
    SCOPED_TRACE(brokenPassed ? "broken, answered sound" : "sound, answered refused");
    HarnessOptions o;
    o.users = 3;
    auto h = Started(o);
    auto s = h->Next(Payments(*h, 3, brokenPassed ? std::vector<std::pair<int, Spoil>>{{1, Spoil::kSignature}}
                                                  : std::vector<std::pair<int, Spoil>>{}));
    BlockHeadVO b = h->Build(s);
    h->now.store(b.BH.Time * 1'000'000'000);
    const size_t payAt = b.Txs.size() - 2;  // the second payment
    ScriptedSigns signs;
    if (!brokenPassed) signs.refused.insert(payAt);
    LogCapture log;
    EXPECT_EQ(h->chain->WitnessChain->SetWitnessBlock(b, &signs), brokenPassed);
    EXPECT_EQ(signs.told, 1);
    ASSERT_EQ(signs.admitted.size(), b.Txs.size());
    std::vector<size_t> want;
    for (size_t i = 0; i < b.Txs.size() && (brokenPassed || i <= payAt); ++i) {
      if (!signs.admitted[i]) want.push_back(i);
    }
    EXPECT_EQ(signs.asked, want);
    const std::string line = "Illegal transaction 333 " + utils::HexEncode(b.Txs[payAt]->GetHash());
    EXPECT_EQ(log.Text().find(line) != std::string::npos, !brokenPassed) << log.Text();
  }
}

TEST(ImportPlanSigns, AnImportRefusesAsTheCheckInPlace) {
  constexpr int kPays = 40;
  struct Row {
    const char* name;
    std::vector<std::pair<int, Spoil>> faults;
    int first;  // the payment the check in place refuses first; -1: none
  };
  const std::vector<Row> rows{
      {"a sound block", {}, -1},
      {"a bad signature first", {{0, Spoil::kSignature}}, 0},
      {"a bad signature in the middle", {{20, Spoil::kSignature}}, 20},
      {"a bad signature last", {{kPays - 1, Spoil::kSignature}}, kPays - 1},
      {"a zero amount before a bad signature", {{10, Spoil::kZeroAmount}, {30, Spoil::kSignature}}, 10},
      {"a bad signature before a zero amount", {{11, Spoil::kSignature}, {29, Spoil::kZeroAmount}}, 11},
      {"two bad signatures", {{3, Spoil::kSignature}, {37, Spoil::kSignature}}, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    HarnessOptions o;
    o.users = kPays;
    auto h = Started(o);
    auto txs = Payments(*h, kPays, r.faults);
    auto s = h->Next(txs);
    BlockHeadVO b = h->Build(s);
    h->now.store(b.BH.Time * 1'000'000'000);
    // The check in place, without a plan, on the same chain: a refusal
    // leaves the schedule as it was.
    std::string inPlace;
    if (r.first >= 0) {
      LogCapture log;
      EXPECT_FALSE(h->chain->WitnessChain->SetWitnessBlock(b));
      const std::string& text = log.Text();
      const size_t at = text.find("Illegal transaction 333");
      ASSERT_NE(at, std::string::npos) << text;
      inPlace = text.substr(at, text.find('\n', at) - at);
      // The line names the transaction and its check's text.
      const Status own = txs[r.first]->CheckSign({});
      ASSERT_FALSE(own.has_value());
      EXPECT_NE(inPlace.find(utils::HexEncode(txs[r.first]->GetHash())), std::string::npos) << inPlace;
      EXPECT_NE(inPlace.find(own.error().message()), std::string::npos) << inPlace;
    }
    LogCapture log;
    auto got = h->chain->ImportBlockOther(b);
    if (r.first < 0) {
      ASSERT_TRUE(got.status.has_value()) << got.status.error().message();
      EXPECT_EQ(got.outcome, ImportOutcome::kImported);
      ASSERT_TRUE(s.slot->Block);
      EXPECT_EQ(s.slot->Block->Id, b.BH.Hash);
      continue;
    }
    ASSERT_FALSE(got.status.has_value());
    EXPECT_EQ(got.status.error(), kErrSetWitnessBlock);
    EXPECT_EQ(got.outcome, ImportOutcome::kRefused);
    EXPECT_EQ(s.slot->Block, nullptr);
    const std::string& text = log.Text();
    EXPECT_NE(text.find(inPlace), std::string::npos) << inPlace << "\n" << text;
    // Only the first refusal is told.
    const size_t at = text.find("Illegal transaction 333");
    EXPECT_EQ(text.find("Illegal transaction 333", at + 1), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace chain_test
}  // namespace zelb_chain::mining
