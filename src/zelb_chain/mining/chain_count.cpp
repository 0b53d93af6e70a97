// Counting confirmed blocks into the ledger and the upkeep after each
// imported block: pruning competing chains, the blacklist count, the
// free-gas reset, the random seed, the snapshot condition; and the block
// link's loads and next-block links.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_map>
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
#include "zelb_chain/mining/tx/tx_cache.h"
#include "zelb_chain/mining/tx/tx_load.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/tx/tx_pay.h"
#include "zelb_chain/mining/witness/witness_backup.h"

namespace zelb_chain::mining {

namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

std::string HeadKey(std::string_view id) {
  std::string key(cfg::DBKEY_BlockHead);
  key.append(id);
  return key;
}

// The outermost open BlockTxsScope's lists on this thread, by block id.
struct LoadedBlockTxs {
  std::unordered_map<std::string, std::shared_ptr<const std::vector<TxItrPtr>>> byId;
};
thread_local LoadedBlockTxs* loadedInScope = nullptr;

}  // namespace

BlockTxsScope::BlockTxsScope() {
  if (loadedInScope) return;
  loadedInScope = new LoadedBlockTxs();
  outermost_ = true;
}

BlockTxsScope::~BlockTxsScope() {
  if (!outermost_) return;
  std::shared_ptr<LoadedBlockTxs> lists(loadedInScope);
  loadedInScope = nullptr;
  // Often the last holders of a counted block's transactions: their release
  // need not hold up the build or import ending here.
  if (!lists->byId.empty()) utils::RunGuarded([held = std::move(lists)] {});
}

// ---- the block link

Result<std::shared_ptr<const BlockHead>> Block::loadHead() const {
  if (!Schedule) return std::unexpected(db::kErrStoreNotOpen);
  TxCache& cache = Schedule->Cache();
  const std::string key = HeadKey(Id);
  if (auto cached = cache.FindBlockHeadCache(key)) return cached;
  auto rec = db::LoadBlockHeadByHash(Schedule->Stores(), Id);
  if (!rec) return std::unexpected(rec.error());
  auto head = std::make_shared<const BlockHead>(BlockHeadFromProto(std::move(*rec)));
  cache.AddBlockHeadCache(key, head);
  return head;
}

Result<BlockHead> Block::Load() const {
  auto head = loadHead();
  if (!head) return std::unexpected(head.error());
  return **head;
}

Result<BlockHeadVO> Block::LoadTxs() const {
  auto head = loadHead();
  if (!head) return std::unexpected(head.error());
  auto txs = loadTxsOf(**head);
  if (!txs) return std::unexpected(txs.error());
  BlockHeadVO out;
  out.BH = **head;
  out.Txs = **txs;
  return out;
}

Result<std::vector<TxItrPtr>> Block::LoadTxList() const {
  auto txs = SharedTxList();
  if (!txs) return std::unexpected(txs.error());
  return **txs;
}

Result<std::shared_ptr<const std::vector<TxItrPtr>>> Block::SharedTxList() const {
  auto head = loadHead();
  if (!head) return std::unexpected(head.error());
  return loadTxsOf(**head);
}

Result<std::shared_ptr<const std::vector<TxItrPtr>>> Block::loadTxsOf(const BlockHead& head) const {
  const std::vector<std::string>& ids = head.Tx;
  // Only with the cache on: without it every load reads the store anew.
  LoadedBlockTxs* scope = cfg::Settings().EnableCache ? loadedInScope : nullptr;
  if (scope) {
    if (auto it = scope->byId.find(Id); it != scope->byId.end() && it->second->size() == ids.size()) {
      return it->second;
    }
  }
  std::shared_ptr<const std::vector<TxItrPtr>> kept;
  bool whole = false;
  if (cfg::Settings().EnableCache) {
    std::lock_guard l(keptMu_);
    kept = kept_;
    whole = keptWhole_;
  }
  if (kept && kept->size() != ids.size()) kept.reset();
  std::shared_ptr<const std::vector<TxItrPtr>> shared;
  if (kept && whole) {
    // Every transaction kept: the kept list is the list.
    shared = std::move(kept);
  } else {
    // loadHead found the schedule.
    TxCache& cache = Schedule->Cache();
    const db::Stores& stores = Schedule->Stores();
    auto out = std::make_shared<std::vector<TxItrPtr>>();
    out->reserve(ids.size());
    std::string key;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (kept && (*kept)[i]) {
        out->push_back((*kept)[i]);
        continue;
      }
      const std::string& id = ids[i];
      key.assign(cfg::DBKEY_Block_tx);
      key.append(id);
      // A hit is cached already: only a transaction read from the store is
      // added.
      if (cfg::Settings().EnableCache) {
        if (auto hit = cache.FindTxInCache(key)) {
          out->push_back(std::move(hit));
          continue;
        }
      }
      auto tx = LoadStoredTx(stores, id, key);
      if (!tx) return std::unexpected(tx.error());
      if (cfg::Settings().EnableCache) cache.AddTxInCache(key, *tx);
      out->push_back(std::move(*tx));
    }
    shared = std::move(out);
  }
  if (scope) scope->byId.insert_or_assign(Id, shared);
  return shared;
}

void Block::KeepTxs(const BlockHeadVO& imported) { ImportPlan::KeepOn(*this, imported); }

void Block::KeepList(std::shared_ptr<const std::vector<TxItrPtr>> kept, bool whole, std::shared_ptr<CountAhead> ahead) {
  std::lock_guard l(keptMu_);
  kept_ = std::move(kept);
  keptWhole_ = whole;
  ahead_ = std::move(ahead);
}

void Block::DropKeptTxs() {
  std::shared_ptr<const std::vector<TxItrPtr>> dropped;
  std::shared_ptr<CountAhead> ahead;
  std::lock_guard l(keptMu_);
  dropped.swap(kept_);
  keptWhole_ = false;
  ahead.swap(ahead_);
}

Status Block::VisitTxs(const std::function<void(const TxItrPtr&)>& each) const {
  // The shared list: a whole kept list as it is, without a copy.
  auto loaded = SharedTxList();
  if (!loaded) return std::unexpected(loaded.error());
  for (const auto& tx : **loaded) each(tx);
  return {};
}

std::shared_ptr<CountAhead> Block::KeptCountAhead() const {
  std::lock_guard l(keptMu_);
  return ahead_;
}

Status Block::FlashNextblockhash() const {
  if (!Schedule) return std::unexpected(db::kErrStoreNotOpen);
  TxCache& cache = Schedule->Cache();
  db::leveldb::LevelDB* store = Schedule->Stores().main;
  const std::string key = HeadKey(Id);
  // A head holds every id of its block: a cached one is copied once, the
  // copy encoded lending its ids and then put in the cached one's place.
  BlockHeadPtr from = cache.FindBlockHeadCache(key);
  Result<BlockHead> head = from ? Result<BlockHead>(*from) : Load();
  if (!head) return std::unexpected(head.error());
  head->Nextblockhash = NextBlock ? NextBlock->Id : std::string();
  auto bs = head->ProtoLendingIds();
  if (!bs) return std::unexpected(bs.error());
  const bool noNext = head->Nextblockhash.empty();
  cache.FlashBlockHeadCacheFrom(key, std::make_shared<const BlockHead>(std::move(*head)), from);
  // Often the last holder of the replaced head: freed on the pool.
  if (from) utils::ReleaseOnPool(std::move(from));
  if (noNext) Log().Error("save block nextblockhash nil {}", *bs);
  if (!store) return std::unexpected(db::kErrStoreNotOpen);
  if (auto s = store->SetValue(key, std::move(*bs)); !s) return s;
  (void)store->Commit({key});
  return {};
}

// ---- counting

void ImportAside::Push(std::function<void()> f) {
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
  plan->CountingWith(nullptr);
  if (auto& s = counted; !s) {
    // The ledger wrote nothing of it: the block stays uncounted.
    Log().Error("count block {} failed: {}", b->Height, s.error().message());
    return;
  }
  if (auto s = CountSigns(Stores(), bhvo.Txs, b->Height, GetCurrentBlock()); !s) {
    Log().Error("count block {} signatures failed: {}", b->Height, s.error().message());
  }
  WitnessBackup->CountWitness(bhvo.Txs);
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
  const size_t need = group->Witness.size() / 2 + 1;
  if (chain->Blocks.size() <= need) return;
  const std::vector<Block*> blocks(chain->Blocks.begin(), chain->Blocks.end() - 1);
  for (Block* b : blocks) countOne(b, plan);
}

// ---- upkeep

void Chain::cleanFork() {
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
  for (size_t i = 0; i + 1 < confirmed.size(); ++i) {
    for (auto& slot : confirmed[i]->Witness) confirmed[i]->DropBlock(*slot);
  }
}

void Chain::CountBlackListNumber() {
  const std::string hash = GetCurrentBlockHash();
  if (hash.empty()) return;
  Witness* c = WitnessChain->FindPreWitnessForBlock(hash);
  if (!c) return;
  for (WitnessSmallGroup* g = c->Group; g; g = g->PreGroup) {
    if (g->Witness.empty() || g->Witness.front()->CheckIsMining) break;
    if (!g->BlockGroup || !g->IsCount.load()) continue;
    for (auto& slot : g->Witness) {
      slot->CheckIsMining = true;
      bool made = false;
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
    if (distance < cfg::Settings().SnapshotMinInterval * 10) return false;
  }
  WitnessSmallGroup* cur = WitnessChain->GetCurrGroup();
  if (!cur || !cur->PreGroup || !cur->PreGroup->BlockGroup) return false;
  return cur->PreGroup->BlockGroup->Blocks.size() == cur->PreGroup->Witness.size();
}

Status Chain::FixChainForkForSnapshot(uint64_t) {
  db::leveldb::LevelDB* main = Stores().main;
  if (!main) return std::unexpected(db::kErrStoreNotOpen);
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
  return static_cast<uint64_t>(n & db::BigInt(UINT64_MAX));
}

uint64_t Chain::GetAccountHistoryBalanceCount(std::string_view addrText) const {
  // The history keys accounts by the lower-cased text.
  return GetBalanceHistory().AccountCount(addrText);
}

}  // namespace zelb_chain::mining
