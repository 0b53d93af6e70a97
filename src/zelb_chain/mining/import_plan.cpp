#include "zelb_chain/mining/import_plan.h"

#include <algorithm>
#include <atomic>
#include <latch>
#include <typeinfo>
#include <utility>

#include "utils/codec.h"
#include "utils/sync.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/pool/import_reads.h"
#include "zelb_chain/mining/tx/spread.h"
#include "zelb_chain/mining/token/token.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/tx/tx_pay.h"

namespace zelb_chain::mining {

namespace cfg = zelb_chain::config;

// The signature checks of a block's payments, in runs taken in order from
// one cursor by the pool's helpers and by the asking thread, which does a
// run not yet begun rather than wait for one under way. A plain payment's
// check reads only the transaction, so any thread gives the same outcome.
class SignsAhead : public std::enable_shared_from_this<SignsAhead> {
 public:
  // A few checks a run: a refusal stops the work soon after, and the
  // threads end close together.
  static constexpr size_t kRun = 8;

  SignsAhead(std::vector<TxItr*> items, const TxContext& ctx, unsigned helpers)
      : items_(std::move(items)),
        ctx_(ctx),
        results_(items_.size()),
        runs_((items_.size() + kRun - 1) / kRun),
        ready_(std::make_unique<utils::Latch[]>(runs_)),
        memo_(ChainSignMemoScope::Open()),
        helpers_(helpers),
        helpersLeft_(helpers) {}

  // Once, right after it is made.
  void StartHelpers() {
    for (unsigned h = 0; h < helpers_; ++h) {
      try {
        utils::RunGuarded([self = shared_from_this()] {
          struct Done {
            std::latch& l;
            ~Done() { l.count_down(); }
          } signal{self->helpersLeft_};
          // Checks the asking thread would answer from the memory answer
          // from it here too.
          std::optional<ChainSignMemoScope> memo;
          if (self->memo_) memo.emplace();
          while (self->RunNext()) {
          }
        });
      } catch (...) {
        // Not started: the asking thread does its share.
        helpersLeft_.count_down();
      }
    }
  }

  // Item k's outcome; none when its check threw ahead (the asker checks it
  // again, so that it throws there as without the plan).
  const std::optional<Status>& Of(size_t k) {
    utils::Latch& ready = ready_[k / kRun];
    while (!ready.IsSet()) {
      if (!RunNext()) {
        (void)ready.Wait();
        break;
      }
    }
    return results_[k];
  }

  // No run begins after this; returns once every helper has ended.
  void Stop() noexcept {
    stop_.store(true);
    helpersLeft_.wait();
  }

 private:
  // Does the next run not yet begun; false when none is left.
  bool RunNext() {
    if (stop_.load(std::memory_order_relaxed)) return false;
    const size_t r = next_.fetch_add(1);
    if (r >= runs_) return false;
    const size_t end = std::min(items_.size(), (r + 1) * kRun);
    for (size_t k = r * kRun; k < end; ++k) {
      try {
        results_[k] = items_[k]->CheckSign(ctx_);
      } catch (...) {
        // Left empty: the asker checks it itself.
      }
    }
    (void)ready_[r].Set();
    return true;
  }

  const std::vector<TxItr*> items_;
  const TxContext ctx_;
  // Each written by the run's thread before its latch is set.
  std::vector<std::optional<Status>> results_;
  const size_t runs_;
  std::unique_ptr<utils::Latch[]> ready_;
  const bool memo_;
  const unsigned helpers_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::latch helpersLeft_;
};

namespace {
constexpr uint32_t kSignedHere = UINT32_MAX;
}  // namespace

ImportPlan::ImportPlan(Scope scope) {
  if (scope != Scope::kImport) return;
  // The pool's removals free a block's worth of small objects: that starts
  // once the stores' write-out has made its own allocations.
  releases_.emplace();
  // The counted transactions' removal from the pool runs beside the rest,
  // inside that hold.
  aside_ = std::make_unique<ImportAside>();
  // The checks, the reward and the count each read the preceding blocks.
  loads_.emplace();
}

ImportPlan::ImportPlan(std::shared_ptr<ImportReads> reads) : reads_(std::move(reads)) {}

ImportPlan::~ImportPlan() {
  // No read, check or count outlives the import, also one refused before
  // its check.
  if (signs_) signs_->Stop();
  if (attached_) JoinCountAhead(*attached_);
  if (reads_) reads_->Join();
}

void ImportPlan::ReadAhead(const db::Stores& stores, const std::vector<TxItrPtr>& txs, bool ledger) {
  if (reads_) reads_->Join();
  reads_ = ImportReads::Start(stores, txs, ledger);
}

// ---- the check

void ImportPlan::fillEarlier(std::span<const std::shared_ptr<const std::vector<TxItrPtr>>> earlier,
                             std::span<const uint64_t> heights, size_t ids) {
  seen_ = internal::IdSet(ids);
  earlierSpent_.clear();
  earlierKeys_.clear();
  for (size_t b = 0; b < earlier.size(); ++b) {
    for (const auto& t : *earlier[b]) {
      seen_.Insert(t->GetHash());
      ForEachCoinCharge(*t, heights[b], [&](std::string_view a, uint64_t amount, ChargeRole role) {
        if (amount == 0) return;
        auto it = earlierSpent_.find(a);
        if (it == earlierSpent_.end()) {
          // The payer's bytes live with the transaction; others are copied.
          std::string_view key = role == ChargeRole::kOther ? std::string_view(earlierKeys_.emplace_back(a)) : a;
          it = earlierSpent_.emplace(key, 0).first;
        }
        if (__builtin_add_overflow(it->second, amount, &it->second)) it->second = UINT64_MAX;
      });
    }
  }
}

void ImportPlan::BeginCheck(const std::vector<TxItrPtr>& txs,
                            std::span<const std::shared_ptr<const std::vector<TxItrPtr>>> earlier,
                            std::span<const uint64_t> heights, ChainView view) {
  txs_ = &txs;
  view_ = std::move(view);
  earlier_.assign(earlier.begin(), earlier.end());
  size_t ids = txs.size();
  for (const auto& list : earlier) ids += list->size();
  // The earlier blocks' ids and charges go in beside the wait for the
  // reads; a set the other thread left unfinished (out of memory) is filled
  // here instead.
  bool filled = false;
  internal::HereAndAside([&] { ahead_ = reads_ ? reads_->Take(txs) : nullptr; },
                         [&] {
                           fillEarlier(earlier, heights, ids);
                           filled = true;
                         });
  if (!filled) fillEarlier(earlier, heights, ids);
  // Families a store usually holds nothing of are looked at once, not per
  // transaction; a store that cannot tell is read per key.
  const db::Stores& stores = view_.Stores;
  bigMarks_ = ahead_ ? ahead_->bigMarks : !stores.state || db::StateMayHold(stores, cfg::DBKEY_addr_value_big);
  rewardsFrozen_ = ahead_ ? ahead_->rewardsFrozen : db::StateMayHold(stores, cfg::DBKEY_community_reward);
  // Coin locked by open orders is not spendable; the balances read ahead
  // leave it in, so it is taken off when the main store may hold any.
  coinLocks_ = ahead_ && stores.main && stores.main->MayHoldPrefix(cfg::DBKEY_token_addr_frozen_value).value_or(true);
  // The counted markers and the senders' nonces of the whole block in two
  // batched reads; when one fails, each transaction reads its own, so the
  // first failing transaction still decides.
  countedRead_ = std::unexpected(db::kErrStoreNotOpen);
  noncesRead_ = std::unexpected(db::kErrStoreNotOpen);
  nonceAt_ = 0;
  if (ahead_) {
    countedRead_ = std::move(ahead_->counted);
    noncesRead_ = std::move(ahead_->nonces);
  } else if (stores.state) {
    std::vector<std::string_view> keys;
    keys.reserve(txs.size());
    for (const auto& tx : txs) keys.push_back(tx->GetHash());
    countedRead_ = db::GetStateFamily(stores, cfg::DBKEY_tx_blockhash, keys);
    keys.clear();
    for (const auto& tx : txs) {
      if (NoncedTx(*tx)) keys.push_back(tx->GetVin()[0].GetPukToAddr().Bytes());
    }
    noncesRead_ = db::GetStateFamily(stores, cfg::DBKEY_addr_nonce, keys);
  }
}

Status ImportPlan::EachTx(const std::function<Status(size_t)>& each) const {
  const std::vector<TxItrPtr>& txs = *txs_;
  for (size_t i = 0; i < txs.size(); ++i) {
    internal::PrefetchTxsAhead(txs, i);
    // The outputs' sum is a charge.
    if (i + 4 < txs.size() && txs[i + 4]) internal::PrefetchLines(txs[i + 4]->GetVout().data());
    if (auto s = each(i); !s) return s;
  }
  return {};
}

uint64_t ImportPlan::SpentBefore(std::string_view addr) const {
  auto e = earlierSpent_.find(addr);
  return e == earlierSpent_.end() ? 0 : e->second;
}

Result<bool> ImportPlan::Counted(size_t i) {
  if (countedRead_) return (*countedRead_)[i].has_value();
  db::leveldb::LevelDB* state = view_.Stores.state;
  if (!state) return false;
  auto one = state->Get(db::leveldb::JoinedKey{cfg::DBKEY_tx_blockhash, (*txs_)[i]->GetHash()});
  if (!one) return std::unexpected(one.error());
  return one->has_value();
}

Result<db::BigInt> ImportPlan::StoredNonce(size_t i) {
  if (!noncesRead_) return db::GetAddrNonce(view_.Stores, (*txs_)[i]->GetVin()[0].GetPukToAddr().Bytes());
  if (const auto& v = (*noncesRead_)[nonceAt_++]) return db::BytesToBig(*v);
  return db::BigInt(0);
}

uint64_t ImportPlan::Spendable(size_t i, ChargeRole role, std::string_view addr) {
  uint32_t read = ImportValues::kNone;
  if (ahead_ && role != ChargeRole::kOther) read = role == ChargeRole::kPayer ? ahead_->payer[i] : ahead_->payee[i];
  // A balance read ahead counts until the store is written.
  if (read != ImportValues::kNone && reads_->Unchanged()) {
    const uint64_t spendable = ahead_->spendable[read];
    return coinLocks_ ? SpendableOf(spendable, CoinLocked(view_.Stores, AddressCoin(std::string(addr)))) : spendable;
  }
  return GetSpendableByAddrOther(view_, AddressCoin(std::string(addr)), rewardsFrozen_);
}

Result<ImportPlan::Signs> ImportPlan::CountedSigns() {
  if (ahead_) return Signs{ahead_->signIds, ahead_->signs};
  ownSigns_.emplace(*txs_);
  const std::vector<std::string_view>& keys = ownSigns_->Keys();
  ownSignValues_.assign(keys.size(), std::nullopt);
  if (!keys.empty() && view_.Stores.state) {
    auto read = db::GetStateFamily(view_.Stores, cfg::DBKEY_sign_counted, keys);
    if (!read) return std::unexpected(read.error());
    ownSignValues_ = std::move(*read);
  }
  return Signs{*ownSigns_, ownSignValues_};
}

// ---- the witness check's signatures

void ImportPlan::WillAsk(const std::vector<TxItrPtr>& txs, std::span<const char> admitted, const TxContext& ctx) {
  if (signs_) signs_->Stop();
  signs_.reset();
  signTxs_ = &txs;
  signCtx_ = &ctx;
  signAt_.assign(txs.size(), kSignedHere);
  std::vector<TxItr*> items;
  for (size_t i = 0; i < txs.size() && i < admitted.size(); ++i) {
    if (admitted[i] || !txs[i]) continue;
    const TxItr& t = *txs[i];
    // Other classes' checks may read more than the transaction.
    if (typeid(t) != typeid(Tx_Pay)) continue;
    signAt_[i] = static_cast<uint32_t>(items.size());
    items.push_back(txs[i].get());
  }
  const size_t runs = (items.size() + SignsAhead::kRun - 1) / SignsAhead::kRun;
  const unsigned threads = static_cast<unsigned>(std::min<size_t>(ChainCpuCount(), runs));
  if (threads < 2) {
    signAt_.assign(txs.size(), kSignedHere);
    return;
  }
  signs_ = std::make_shared<SignsAhead>(std::move(items), ctx, threads - 1);
  signs_->StartHelpers();
}

Status ImportPlan::SignOf(size_t i) {
  const TxItrPtr& tx = (*signTxs_)[i];
  if (signs_ && signAt_[i] != kSignedHere) {
    if (const auto& ahead = signs_->Of(signAt_[i])) return *ahead;
  }
  return tx->CheckSign(*signCtx_);
}

// ---- the attached block and counting

void ImportPlan::KeepOn(Block& b, const BlockHeadVO& imported) {
  const std::vector<std::string>& ids = imported.BH.Tx;
  if (!cfg::Settings().EnableCache || imported.BH.Hash != b.Id || imported.Txs.size() != ids.size()) return;
  auto kept = std::make_shared<std::vector<TxItrPtr>>(ids.size());
  bool any = false;
  for (size_t i = 0; i < ids.size(); ++i) {
    // The objects and both ids' bytes are likely misses: asked for ahead.
    if (i + 8 < ids.size() && imported.Txs[i + 8]) internal::PrefetchLines(imported.Txs[i + 8].get());
    if (i + 4 < ids.size() && imported.Txs[i + 4]) {
      internal::PrefetchLines(imported.Txs[i + 4]->GetHash().data());
      internal::PrefetchLines(ids[i + 4].data());
    }
    const TxItrPtr& tx = imported.Txs[i];
    if (!tx || tx->GetHash() != ids[i]) return;
    const TxItr& t = *tx;
    // A plain payment is what its record decodes to; other classes gather
    // state while counted (a contract's bloom) and are read as stored.
    if (typeid(t) != typeid(Tx_Pay)) continue;
    (*kept)[i] = tx;
    any = true;
  }
  if (!any) return;
  const bool whole = std::all_of(kept->begin(), kept->end(), [](const TxItrPtr& t) { return t != nullptr; });
  auto ahead = CollectCountAhead(kept, imported.BH.Height);
  b.KeepList(std::move(kept), whole, std::move(ahead));
}

void ImportPlan::Keep(Block& b, const BlockHeadVO& imported) {
  KeepOn(b, imported);
  attached_ = b.KeptCountAhead();
}

// The collection checks itself that it lines up with the block.
CountAhead* ImportPlan::CountAheadFor(const BlockHeadVO& /*bhvo*/) const { return counting_.get(); }

void ImportPlan::RemoveCounted(TransactionManager& pool, std::vector<TxItrPtr> txs, uint64_t height,
                               const std::function<void()>& counted) {
  if (!aside_) {
    pool.DelTx(txs);
    counted();
    pool.CleanIxOvertime(height);
    return;
  }
  // The markers go out with the import's write; the pool's part runs
  // beside the rest of the import, the overtime cleaning after it.
  pool.DelTxMarkers(txs);
  counted();
  aside_->Push([p = &pool, txs = std::move(txs), height] {
    p->DelTxPending(txs);
    p->CleanIxOvertime(height);
  });
}

void ImportPlan::Settle() {
  if (aside_) aside_->Join();
}

}  // namespace zelb_chain::mining
