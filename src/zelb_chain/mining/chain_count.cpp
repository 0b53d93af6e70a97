// Counting confirmed blocks into the ledger and the upkeep after each
// imported block: pruning competing chains, the blacklist count, the
// free-gas reset, the random seed, the snapshot condition; and a block's
// keep of its imported list.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "utils/hash.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/import_plan.h"
#include "zelb_chain/mining/pool/sign_replay.h"
#include "zelb_chain/mining/snapshot/snapshot.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/tx/tx_pay.h"
#include "zelb_chain/mining/witness/witness_backup.h"

namespace zelb_chain::mining {

namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

}  // namespace

// ---- the block link: the keep goes through the import plan, which is the
// chain's; the loads are the schedule's (witness/block_load.cpp).

void Block::KeepTxs(const BlockHeadVO& imported) { ImportPlan::KeepOn(*this, imported); }

// ---- counting

void ImportAside::Push(std::function<void()> f) {
  // At most one drain task is active, so items run in push order and never overlap. Testing and
  // setting the flag under the push's lock means an active drain finds the new item, or one is
  // started.
  std::lock_guard l(mu_);
  queue_.push_back(std::move(f));
  if (draining_) return;
  draining_ = true;
  group_.Go([this] { drain(); });
}

void ImportAside::drain() {
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard l(mu_);
      if (queue_.empty()) {
        // Cleared under the lock that saw the queue empty. If the lock were released in between, a
        // push could still see draining_ true, start no task and strand its item.
        draining_ = false;
        return;
      }
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    // One that throws is reported as the pool reports it; the next still run.
    try {
      f();
    } catch (...) {
      utils::PrintPanicStack(std::cout);
    }
  }
}

void ImportAside::Join() { group_.Wait(); }

void Chain::countOne(Block* b, ImportPlan* plan) {
  // Skips the genesis block at height 1, and keeps a block from being counted twice.
  if (b->isCount.load() || b->Height == 1) return;
  auto loaded = b->LoadTxs();
  if (!loaded) return;
  BlockHeadVO& bhvo = *loaded;
  ExcludeTxs(bhvo);
  if (b->PreBlock) (void)b->PreBlock->FlashNextblockhash();
  // Counting alone (no import) still takes what was collected ahead.
  std::optional<ImportPlan> own;
  if (!plan) plan = &own.emplace(ImportPlan::Scope::kCount);
  plan->CountingWith(b->KeptCountAhead());
  auto counted = Balance->CountBalanceForBlock(bhvo, plan);
  // Cleared before the failure return too, since the caller's plan may go on to the next block and
  // must not keep this one's collected count.
  plan->CountingWith(nullptr);
  if (auto& s = counted; !s) {
    // The ledger wrote nothing of it: the block stays uncounted.
    Log().Error("count block {} failed: {}", b->Height, s.error().message());
    return;
  }
  // A failure here is only logged: the ledger has already taken the block, so it still becomes
  // current and counted.
  if (auto s = CountSigns(Stores(), bhvo.Txs, b->Height, GetCurrentBlock()); !s) {
    Log().Error("count block {} signatures failed: {}", b->Height, s.error().message());
  }
  WitnessBackup->CountWitness(bhvo.Txs);
  // Hands over the transaction list, so the signature and witness counts above must read it first.
  plan->RemoveCounted(*TransactionManager, std::move(bhvo.Txs), b->Height,
                      [&] { SetCurrentBlock(b->Height, b->Id); });
  b->isCount.store(true);
  b->DropKeptTxs();
}

void Chain::CountBlock(WitnessSmallGroup* group, ImportPlan* plan) {
  if (!group) return;
  std::unique_lock lock(countBlockLock_);
  if (!group->BlockGroup || group->IsCount.load()) return;
  // A copy: counting may not change the chain, but the list must not move
  // under the walk if it did.
  const std::vector<Block*> blocks = group->BlockGroup->Blocks;
  for (Block* b : blocks) countOne(b, plan);
  group->IsCount.store(true);
}

void Chain::CountBlockCustom(WitnessSmallGroup* group, Group* chain, ImportPlan* plan) {
  if (!group || !chain) return;
  std::unique_lock lock(countBlockLock_);
  // Half the slots and one more: 21 slots give 11. A chain of 11 counts nothing; one of 12 counts
  // its first 11 and leaves the last.
  const size_t need = group->Witness.size() / 2 + 1;
  if (chain->Blocks.size() <= need) return;
  const std::vector<Block*> blocks(chain->Blocks.begin(), chain->Blocks.end() - 1);
  // The group's own IsCount stays false, so CountBlock can still visit it; blocks counted here are
  // then skipped.
  for (Block* b : blocks) countOne(b, plan);
}

// ---- upkeep

void Chain::cleanFork() {
  // Prunes among the groups after the one holding the current block. A group is listed when
  // CheckBlockGroup accepts it and its chain builds on none already listed, so two entries mean
  // competing chains.
  const std::string hash = GetCurrentBlockHash();
  if (hash.empty()) return;
  Witness* c = WitnessChain->FindPreWitnessForBlock(hash);
  if (!c || !c->Group) return;
  std::vector<WitnessSmallGroup*> confirmed;
  for (WitnessSmallGroup* x = c->Group->NextGroup.get(); x; x = x->NextGroup.get()) {
    auto [ok, chain] = x->CheckBlockGroup(nullptr);
    if (!ok || !chain || chain->Blocks.empty()) continue;
    const std::string pre = chain->Blocks.front()->PreBlockID;
    bool continues = false;
    for (WitnessSmallGroup* y : confirmed) {
      if (y->CheckBlockGroup(&pre).first) {
        continues = true;
        break;
      }
    }
    if (!continues) confirmed.push_back(x);
  }
  if (confirmed.size() < 2) return;
  // The last entry stays and each earlier one loses all its blocks. With groups 3 and 5 listed,
  // group 3 is emptied.
  for (size_t i = 0; i + 1 < confirmed.size(); ++i) {
    for (auto& slot : confirmed[i]->Witness) confirmed[i]->DropBlock(*slot);
  }
}

void Chain::CountBlackListNumber() {
  const std::string hash = GetCurrentBlockHash();
  if (hash.empty()) return;
  Witness* c = WitnessChain->FindPreWitnessForBlock(hash);
  if (!c) return;
  // Walks back from the current block's group to the first one already judged; the mark on its
  // first slot stands for the whole group.
  for (WitnessSmallGroup* g = c->Group; g; g = g->PreGroup) {
    if (g->Witness.empty() || g->Witness.front()->CheckIsMining) break;
    if (!g->BlockGroup || !g->IsCount.load()) continue;
    for (auto& slot : g->Witness) {
      slot->CheckIsMining = true;
      bool made = false;
      // A slot counts as made only if its block is in the group's chosen chain; a block left out
      // of it is a miss, like an empty slot.
      if (slot->Block) {
        for (Block* b : g->BlockGroup->Blocks) {
          if (b->Id == slot->Block->Id) {
            made = true;
            break;
          }
        }
      }
      if (made) {
        WitnessBackup->SubBlackList(slot->Addr);
      } else {
        WitnessBackup->AddBlackList(slot->Addr);
      }
    }
  }
}

void Chain::ResetDepositFreeGasCount() {
  const uint64_t interval = cfg::ResetFreeGasLimitCountInterval;
  // The zero test comes first because % by zero is undefined. Height 0 is a multiple too and
  // resets.
  if (interval == 0 || GetCurrentBlock() % interval != 0) return;
  for (auto& [addr, entry] : Balance->freeGasAddrSet.Entries()) {
    if (entry) entry->Reset(cfg::DepositFreeGasLimitCount);
  }
}

std::pair<Witness*, Block*> Chain::GetLastBlock() const {
  WitnessSmallGroup* g = WitnessChain->LastGroup();
  while (g && !g->BlockGroup) g = g->PreGroup;
  if (!g || g->BlockGroup->Blocks.empty()) return {nullptr, nullptr};
  Block* b = g->BlockGroup->Blocks.back();
  return {b->Witness, b};
}

std::string Chain::HashRandom() {
  auto [slot, last] = GetLastBlock();
  std::string ids;
  uint64_t stepped = 0;
  if (last) {
    Log().Info("lastblock:{}", last->Height);
    Block* b = last;
    // Newest first. stepped serves only the log: with a count of 100 and a newest height of 104 it
    // ends at 5, and for a lone block it stays 0.
    for (uint64_t n = 0; b && n < cfg::Mining_block_hash_count; ++n) {
      ids.append(b->Id);
      if (!b->PreBlock) break;
      stepped = b->Height;
      b = b->PreBlock;
    }
  }
  std::string seed = utils::Hash_SHA3_256(ids);
  Log().Info("DebugH HashRandom: {}-{} {}", last ? last->Height : 0, stepped, utils::HexEncode(seed));
  return seed;
}

bool Chain::SnapshotExtraCondition() {
  if (!SyncBlockFinish()) {
    const uint64_t distance = GetCurrentBlock() - snapshot::Height(Stores());  // unsigned on purpose
    // A snapshot above the current height passes: 9 less 100 wraps to a number near 2^64.
    if (distance < cfg::Settings().SnapshotMinInterval * 10) return false;
  }
  WitnessSmallGroup* cur = WitnessChain->GetCurrGroup();
  if (!cur || !cur->PreGroup || !cur->PreGroup->BlockGroup) return false;
  // Each slot of the previous group must have its block in the chosen chain: three slots with two
  // blocks fail.
  return cur->PreGroup->BlockGroup->Blocks.size() == cur->PreGroup->Witness.size();
}

Status Chain::FixChainForkForSnapshot(uint64_t) {
  db::leveldb::LevelDB* main = Stores().main;
  if (!main) return std::unexpected(db::kErrStoreNotOpen);
  // The height argument is not used. Pending records under these three prefixes are written out;
  // others stay pending.
  return main->CommitPrekSnap({std::string(cfg::DBKEY_snapshot_height), std::string(cfg::DBKEY_BlockHead),
                               std::string(cfg::DBKEY_Block_tx)});
}

// ---- history getters

std::vector<HistoryItem> Chain::GetHistoryBalance(const std::optional<db::BigInt>& start, uint64_t count) const {
  return GetBalanceHistory().Get(start, count);
}

std::vector<HistoryItem> Chain::GetHistoryBalanceDesc(uint64_t start, uint64_t count) const {
  return GetBalanceHistory().GetDesc(start, count);
}

uint64_t Chain::GetHistoryBalanceCount() const {
  const db::BigInt n = GetBalanceHistory().GenerateMaxId();
  if (n.is_zero()) return 0;
  // Keeps the low 64 bits, so a maximum id of 2^64 + 5 reports 5.
  return static_cast<uint64_t>(n & db::BigInt(UINT64_MAX));
}

uint64_t Chain::GetAccountHistoryBalanceCount(std::string_view addrText) const {
  // The history keys accounts by the lower-cased text.
  return GetBalanceHistory().AccountCount(addrText);
}

}  // namespace zelb_chain::mining
