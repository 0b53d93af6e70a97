// The pending pool of a chain: admission (a fixed sequence of refusals,
// limiter tokens, the duplicate cache, staging), the checking step that
// moves staged transactions into the pending table or holds them while
// their nonce leaves a gap (when the sender's balance covers them, within
// caps), the pool checks, removal, expiry and the choice of transactions
// for a new block.
//
// TransactionManager is safe to share between threads: admission runs from
// any task, the checking step in one task of its own, removal and packing
// from the counting and block-building tasks. Locks, in the order one
// admission takes them: the limiter lock (inside AddTxLimit/DelTxLimit),
// the check gate's lock, then addtxlock, inside which tempTxLock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "utils/string_hash.h"
#include "utils/sync.h"
#include "utils/thread_annotations.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/pool/chain_query.h"
#include "zelb_chain/mining/tx/free_gas.h"
#include "zelb_chain/mining/gate/tx_admission.h"
#include "zelb_chain/mining/gate/tx_check.h"
#include "zelb_chain/mining/gate/unpacked_tx.h"

namespace zelb_chain::mining {

class Tx_reward;
struct VmRun;

inline const Error& kErrDisableTx = ::utils::ErrorConstant("DisableTx");
inline const Error& kErrAddressFrozen = ::utils::ErrorConstant("address is frozen");
inline const Error& kErrCheckTxExisted = ::utils::ErrorConstant("check tx existed");
inline const Error& kErrTxCountLimited = ::utils::ErrorConstant("tx count limited");
inline const Error& kErrUnpackedTooMore = ::utils::ErrorConstant("unpackedTransaction too more");
inline const Error& kErrNonceTooSmall = ::utils::ErrorConstant("nonce too small");
inline const Error& kErrFreeCountLimit = ::utils::ErrorConstant("free count limit");
// Larger than a block can carry: it could never be packed.
inline const Error& kErrTxTooBig = ::utils::ErrorConstant("tx larger than a block");

// A preceding block of the one being built.
struct PackBlock {
  std::function<Result<std::vector<TxItrPtr>>()> LoadTxs;
  bool isCount = false;
};

struct PackResult {
  std::vector<TxItrPtr> txs;
  std::vector<std::string> ids;
};

// What the pool reads of its chain. Unset entries answer as a chain without
// them would.
struct PoolChain {
  // The ledger (balance locks, spendable balances) and the current height.
  ChainView View;
  // The chain's highest block; 0 or unset: none known yet.
  std::function<uint64_t()> HighestBlock;
  // The ledger's free-gas deposit of an address.
  std::function<std::optional<DepositFreeGasItem>(const AddressCoin&)> FreeGasDeposit;
  // The order book's cached swap orders at or below a height leave.
  std::function<void(uint64_t height)> CleanSwapOrderCache;
  // The gate; the pool's own unless given.
  TxCheck* Gate = nullptr;
  // The chain's duplicate cache, which its swap pool shares; the pool's own
  // unless given.
  std::shared_ptr<cache::Cache> Duplicates;
  // What the transactions' checks read of the chain; unset: a chain without
  // its registries.
  const TxContext* Tx = nullptr;
};

class TransactionManager {
 public:
  explicit TransactionManager(PoolChain chain);
  // The chain's stores opened again (Chain::SetStores).
  void SetStores(const db::Stores& stores) { chain_.View.Stores = stores; }
  // What the classes' checks read of the pool's chain, its contract
  // machine among it.
  const TxContext& TxRules() const { return chain_.Tx ? *chain_.Tx : NoTxContext(); }
  // Stops the checking step; what is staged stays unchecked.
  ~TransactionManager();
  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;

  Status AddTx(const TxItrPtr& tx);
  void AddTxs(const std::vector<TxItrPtr>& txs);
  bool AddTxSignal(const TxItrPtr& tx);
  bool CheckEnableAddTx(TxItr& tx);
  UnpackedTransaction& GetUnpackedTransaction() { return unpackedTransaction; }
  // The check gate admissions wait at while the chain imports.
  TxCheck& Gate() { return gate_; }
  cache::Cache& Duplicates() { return *chain_.Duplicates; }
    bool CheckDomain(TxItr& tx) { return tx.CheckDomain(chain_.View.Stores, TxRules()); }
  void DelTx(const std::vector<TxItrPtr>& txs);
  // DelTx in its two parts, for a counted block whose import goes on
  // meanwhile: the not-imported markers, then the pool's part.
  void DelTxMarkers(const std::vector<TxItrPtr>& txs);
  void DelTxPending(const std::vector<TxItrPtr>& txs);
  void CleanIxOvertime(uint64_t height);

  // The pool checks.
  Result<bool> CheckNonce(const TxItrPtr& tx);
  Status CheckNotspend(const TransactionRatio& tr);
  Status CheckNFT(const TransactionRatio& tr);
  Status CheckContract(const TransactionRatio& tr);
  bool CheckAddrValueBig(const TransactionRatio& tr);

  // Packing.
  PackResult Package(const std::shared_ptr<Tx_reward>& reward, uint64_t height, const std::vector<PackBlock>& blocks,
                     int64_t createTime);
  PackResult Package_Old(const std::shared_ptr<Tx_reward>& reward, uint64_t height,
                         const std::vector<PackBlock>& blocks, int64_t createTime);
  Status checkFreeGasTxCount(const std::vector<TxItrPtr>& list, TxItr& tx);
  // The free-gas transactions of a list that only grows, counted once each
  // across the calls that pass it.
  struct FreeGasCount {
    size_t seen = 0;
    uint64_t free = 0;
  };
  Status checkFreeGasTxCount(const std::vector<TxItrPtr>& list, TxItr& tx, FreeGasCount& counted);
  // The same with tx's CheckTxFreeGas already read.
  Status checkFreeGasTxCount(const std::vector<TxItrPtr>& list, TxItr& tx, FreeGasCount& counted,
                             const Result<bool>& free);

  // Whether the id passed the checking step and is still pending: the
  // pending table holds exactly those (a look through every sender; tests).
  bool CheckedTx(std::string_view id) const;
  // Staged records not yet checked, and records held for a nonce gap.
  size_t StagedCount() const;
  size_t HeldCount() const;
  // The serialised bytes of the held records.
  uint64_t HeldBytes() const;
  bool Held(std::string_view id) const;
  // Blocks until everything staged so far has been checked, held records
  // retried after it included (tests, bench).
  void WaitChecked();
  // What the checking step has done, counted: the senders whose held
  // records it looked at again, and its reads of the state store (nonces,
  // balances, flags, owners).
  struct CheckWork {
    uint64_t sendersRetried = 0;
    uint64_t storeReads = 0;
    CheckWork operator-(const CheckWork& o) const {
      return {sendersRetried - o.sendersRetried, storeReads - o.storeReads};
    }
  };
  CheckWork Work() const;

 private:
  // Appends a record to tempTx and signals the checking step.
  void stage(TransactionRatio tr);
  void loopCheckTxs(std::stop_token stop);
  // The check of one staged record; true when it joined the pending table.
  bool checkTx(const TransactionRatio& tr);
  // False when tx's signature is counted, or another pending or held
  // transaction of its sender has it; one that is due (the next nonce)
  // takes the place of those held.
  bool signFree(const TxItrPtr& tx, bool due);
  void Leave(const TransactionRatio& tr);
  // Holds a record whose nonce leaves a gap when the sender's balance
  // covers it and the caps leave room; else it leaves the pool.
  // removals: removals_ before the record's nonces were read.
  void Hold(const TransactionRatio& tr, uint64_t removals);
  void RetryHeld(const std::string& sender);
  std::optional<TransactionRatio> TakeHeld(std::string_view id);
  std::optional<TransactionRatio> takeHeldLocked(std::string_view id) REQUIRES(heldMu_);
  // CheckNotspend with `held` more of the sender's coin spoken for.
  Status checkSpend(const TransactionRatio& tr, unsigned __int128 held);
  void ReleaseLock(const TxItrPtr& tx);
  // ReleaseLock of each; nothing per transaction while the ledger holds no
  // lock list.
  void ReleaseLocks(const std::vector<TxItrPtr>& txs);
  Status delTxMarkers(const std::vector<TxItrPtr>& txs);
  // markers runs beside the groups' removal of a long list, else after it.
  void delTxPending(const std::vector<TxItrPtr>& txs, const std::function<void()>& markers);
  void removePending(const std::vector<TxItrPtr>& txs, const std::function<void()>& markers);
  // The pending transactions of the list's senders whose nonce is at or
  // below the sender's stored one, or that carry the signature of one of
  // the list's transactions under another id; each once.
  std::vector<TxItrPtr> stalePending(const std::vector<TxItrPtr>& txs);


  PoolChain chain_;
  TxCheck ownGate_;
  TxCheck& gate_;
  UnpackedTransaction unpackedTransaction;

  struct HeldOf {
    std::set<std::string> ids;
    unsigned __int128 spend = 0;  // of the held records
  };
  mutable utils::Mutex heldMu_;
  std::unordered_map<std::string, TransactionRatio> unpackedNonceDiscontinuity GUARDED_BY(heldMu_);
  std::unordered_map<std::string, HeldOf> heldBySender_ GUARDED_BY(heldMu_);
  uint64_t heldBytes_ GUARDED_BY(heldMu_) = 0;
  // Senders with held records whose stored or pending nonce moved since
  // their records were last looked at.
  std::unordered_set<std::string> nonceMoved_ GUARDED_BY(heldMu_);
  // Removals from the pool so far; bumped under heldMu_.
  std::atomic<uint64_t> removals_{0};

  mutable utils::SharedMutex tempTxLock;
  std::vector<TransactionRatio> tempTx GUARDED_BY(tempTxLock);
  utils::BoundedQueue<bool> tempTxsignal{1};

  // Staged and finished counts, for WaitChecked.
  mutable utils::Mutex progressMu_;
  std::condition_variable progressCv_;
  uint64_t staged_ GUARDED_BY(progressMu_) = 0;
  uint64_t finished_ GUARDED_BY(progressMu_) = 0;

  std::atomic<uint64_t> retried_{0};
  std::atomic<uint64_t> reads_{0};

  std::stop_source stop_;
  utils::Latch loopEnded_;
};

}  // namespace zelb_chain::mining
