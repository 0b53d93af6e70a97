// The swap pool of a chain: the offers admitted from the network with what
// is left of each (its surplus), the receiver records counted for each, and
// the reservations the open offers hold in the pending table. Offers and the
// ids of their counted receiver records are stored in the state store, so
// that the pool and its reservations are rebuilt at start (`Initialize`).
//
// TransactionSwapManager is safe to share between threads: admission runs in
// the swap check workers, several at once (its checks serialised by the
// package-wide admission lock), counting in the ledger's thread. `locker`
// guards the pool and the promoter table; the admission lock is taken
// before it, never inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelb_chain/mining/cache/cache.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/token/tx_swap.h"
#include "zelb_chain/mining/tx/tx_cache.h"
#include "utils/thread_annotations.h"

namespace zelb_chain::mining {

class UnpackedTransaction;

inline constexpr uint32_t CheckSwap_Surplus = 1;
inline constexpr uint32_t CheckSwap_Lockheight = 2;

// Receiver ids are 40 bytes; a stored list is cut into pieces of that size,
// the last one shorter when the length is no multiple of it.
std::vector<std::string> CutSwapTxRecord(std::string_view value);
// The offer's stored linked ids (a read error counts as none), each loaded
// from the main store (through the chain's transaction cache, when given);
// ids that do not load as swap records are left out.
std::vector<std::shared_ptr<TxSwap>> LoadLinkedSwaps(const db::Stores& stores, TxCache* cache,
                                                     std::string_view offerId);
// The same for counting: a failed read of the ids or of a record is an
// error.
Result<std::vector<std::shared_ptr<TxSwap>>> ReadLinkedSwaps(const db::Stores& stores, TxCache* cache,
                                                             std::string_view offerId);

struct SwapTransaction {
  std::shared_ptr<TxSwap> Tx;
  std::vector<std::shared_ptr<TxSwap>> Linked;  // in counting order
  BigInt Surplus;                               // may fall below zero
  // What the entry holds in the pending table for its promoter: set when
  // reserved, lowered to the surplus as deals are counted, given back in
  // full when the entry leaves or is replaced.
  BigInt Reserved = 0;

  bool isSurplus() const { return Surplus > 0; }
  // {"tx", "linked", "surplus"}.
  std::string GetVOJSON() const;
};

// What the pool reads of its chain. Unset: height 0, no reservations.
struct SwapPoolChain {
  std::function<uint64_t()> CurrentHeight;
  UnpackedTransaction* Pending = nullptr;
  // The chain's duplicate cache, which its pending pool shares; the swap
  // pool's own unless given.
  std::shared_ptr<cache::Cache> Duplicates;
  // The chain's stores: the offers and their records.
  db::Stores Stores;
  // What the classes' checks read of the chain; unset: a chain without its
  // registries.
  const TxContext* Tx = nullptr;
  // The chain's transaction cache; none: the records are read from the store.
  TxCache* Cache = nullptr;
};

class TransactionSwapManager {
 public:
  explicit TransactionSwapManager(SwapPoolChain chain = {});
  // The chain's stores opened again (Chain::SetStores).
  void SetStores(const db::Stores& stores) { chain_.Stores = stores; }
  TxCache* TxCaches() const { return chain_.Cache; }
  TransactionSwapManager(const TransactionSwapManager&) = delete;
  TransactionSwapManager& operator=(const TransactionSwapManager&) = delete;

  // Admits an offer received from the network, checked at the step given:
  // the checks in their fixed order, then its reservation and its entry.
  // An offer already cached or with stored linked ids is a copy.
  Status AddTx(const std::shared_ptr<TxSwap>& tx, Swap_Step step);
  // Puts the offer in, replacing an entry of its id: nothing linked, the
  // surplus back to AmountOut, nothing reserved (the replaced entry's
  // reservation is given back).
  bool AddTxSignal(const std::shared_ptr<TxSwap>& tx);
  // Rebuilds the pool from the stored offers whose lock height has not
  // passed, with their linked records, then the open offers' reservations;
  // every stored offer goes into the duplicate cache.
  void Initialize();
  cache::Cache& Duplicates() { return *chain_.Duplicates; }

  std::vector<SwapTransaction> GetSwapPool(Swap_Step step) const;
  // Step 0: the pooled offer of the id; any other step: none.
  std::shared_ptr<TxSwap> GetSwapTx(std::string_view id, Swap_Step step) const;
  std::optional<SwapTransaction> GetSwapSwapTransaction(std::string_view id) const;

  // A counted receiver record applied to its offer.
  void UpdateSwapPoolStatus(const std::string& offerId, const std::shared_ptr<TxSwap>& rec);
  // A block's counted receiver records, in block order, in two parts, so
  // that a refused count changes neither the pool nor the stored ids.
  // StoreDeals reads each offer's stored linked records and appends the
  // block's ids to the stored lists (on the counting thread, where a
  // refused count puts them back); a failed read is returned. ApplyDeals
  // then changes the pool as UpdateSwapPoolStatus of each record would,
  // once the count holds.
  struct Deals {
    std::vector<std::pair<std::string, std::shared_ptr<TxSwap>>> recs;  // offer id, record
    std::unordered_map<std::string, std::vector<std::shared_ptr<TxSwap>>> linked;  // stored before the block
  };
  Result<Deals> StoreDeals(const std::vector<std::shared_ptr<TxSwap>>& recs);
  void ApplyDeals(const Deals& deals);
  // Makes an entry from the receiver record when the offer is not pooled.
  void InitSwap(const std::string& offerId, const TxSwap& rec);
  // Removes the offer when a condition holds; takes the write lock.
  void CheckAndDeltx(const std::string& offerId, uint32_t bits);
  // Every pooled offer past its lock height leaves, under one write lock.
  void SweepExpired();

  Status StoreSwapTxRecord(const std::string& offerId, std::string_view receiverId);
  Result<std::vector<std::string>> LoadSwapTxRecord(std::string_view offerId) const;

  // The destination amounts of the pending table's receiver records of the
  // offer, but the record `exceptId`.
  BigInt PendingDealt(std::string_view offerId, std::string_view exceptId) const;
  // Offers put in since the manager was made.
  int64_t Count() const { return count.load(std::memory_order_relaxed); }

 private:
  uint64_t Height() const { return chain_.CurrentHeight ? chain_.CurrentHeight() : 0; }
  void addLinked(const std::string& offerId, const std::vector<std::shared_ptr<TxSwap>>& recs);
  // InitSwap with the linked records given (read when needed).
  void InitSwapWith(const std::string& offerId, const TxSwap& rec,
                    const std::function<std::vector<std::shared_ptr<TxSwap>>()>& linked);
  // The record's share taken from its pooled offer, which goes once used up.
  void Settle(const std::string& offerId, const std::shared_ptr<TxSwap>& rec);
  // The caller holds the write lock.
  void CheckAndDeltxLocked(const std::string& offerId, uint32_t bits) REQUIRES(locker);
  // The caller holds the write lock. Gives back the entry's reservation.
  void delTx(const std::string& offerId) REQUIRES(locker);
  // Puts the entry in and reserves `reserve` for it, under one write lock.
  void Put(const std::shared_ptr<TxSwap>& tx, const BigInt& reserve);
  // The caller holds the write lock.
  void ReserveLocked(SwapTransaction& e, const BigInt& amount) REQUIRES(locker);
  void ReleaseLocked(SwapTransaction& e, const BigInt& amount) REQUIRES(locker);
  Status Check(const std::shared_ptr<TxSwap>& tx, Swap_Step step, const std::string& id);

  SwapPoolChain chain_;
  mutable utils::SharedMutex locker;
  std::unordered_map<std::string, SwapTransaction> swapTxPool GUARDED_BY(locker);
  std::unordered_map<std::string, std::shared_ptr<TxSwap>> promoterPool GUARDED_BY(locker);
  std::atomic<int64_t> count{0};
};

// The swap check loop's target: an offer handed to the manager at step 0.
std::function<void(const SwapCheckItemPtr&)> SwapCheckTarget(TransactionSwapManager& mgr);

}  // namespace zelb_chain::mining
