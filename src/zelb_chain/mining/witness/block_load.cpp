// A block's loads: its head and transactions from the caches and the
// stores of its schedule, the list kept from its import until it is
// counted, and the head's next-block link.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rive2duraz/engine/log.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/tx/tx_cache.h"
#include "zelb_chain/mining/tx/tx_load.h"
#include "zelb_chain/mining/witness/witness_chain.h"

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

}  // namespace zelb_chain::mining
