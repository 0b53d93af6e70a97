// The pending transaction table: per sender address the transactions that
// wait for a block, in admission order, with their totals; and per token and
// address the token amounts that pending token payments, swaps and new
// orders hold frozen.
//
// UnpackedTransaction and TransactionsRatio are safe to share between
// threads. A sender's group is created and removed under its key's shard
// lock, so two first additions of one sender land in one group, and an
// addition never joins a group that a removal is dropping. Frozen amounts
// change under one lock of the token table.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "utils/codec.h"
#include "utils/string_hash.h"
#include "zelb_chain/db/big.h"
#include "zelb_chain/mining/ledger/sharded_map.h"
#include "zelb_chain/mining/tx/tx_base.h"

namespace zelb_chain::mining {

// At most this many pending transactions, and this many bytes of them, per
// sender.
inline constexpr uint64_t kPendingPerSender = 64;
inline constexpr uint64_t kPendingBytesPerSender = 2'097'152;

struct TransactionRatio {
  TxItrPtr tx;
  uint64_t size = 0;
  uint64_t gas = 0;
  db::BigInt Ratio;
  uint64_t spend = 0;
  uint64_t spendLock = 0;
  uint64_t gasUsed = 0;
  // The serialisation the admission checked, signatures included: a
  // block's transaction of the same id is the checked one only with these
  // very bytes. Compared in full, which costs less than hashing them again;
  // shared, as the records are copied often.
  std::shared_ptr<const std::string> checkedBytes;
};

// Builds the record the pool stages for a transaction.
TransactionRatio MakeTransactionRatio(const TxItrPtr& tx);

class TransactionsRatio {
 public:
  int64_t TrsLen() const;
  std::vector<TransactionRatio> GetTrs() const;
  // What packing reads of each transaction, in order; lighter than GetTrs.
  struct Packable {
    TxItrPtr tx;
    uint64_t size = 0;
    uint64_t gasUsed = 0;
  };
  std::vector<Packable> GetPackable() const;
  // The same into out (cleared first): one buffer serves every group.
  void GetPackable(std::vector<Packable>& out) const;
  // The transactions whose lock height is at most height, in order;
  // lowestLeft is lowered to the least lock height of the others.
  std::vector<TxItrPtr> LockedUpTo(uint64_t height, uint64_t& lowestLeft) const;
  bool FindTxByHash(std::string_view id) const;
  // Appends the transactions whose first input's nonce is at most n.
  void NoncesUpTo(const BigNonce& n, std::vector<TxItrPtr>& out) const;
  // Whether the first transaction of the id was admitted with exactly these
  // bytes (its serialisation, then what it signs outside it).
  bool FindCheckedTx(std::string_view id, std::string_view serialized, std::string_view outside = {}) const;
  BigNonce GetNonce() const;
  // Removes the first transaction with the id; true when one was there.
  bool DelTx(std::string_view id);

  struct Totals {
    uint64_t size = 0, gas = 0, spend = 0, tokenspend = 0, spendLock = 0, gasUsed = 0;
    db::BigInt Ratio;
  };
  Totals GetTotals() const;

 private:
  friend class UnpackedTransaction;
  // DelTx with lock held for writing; the record removed is moved to out
  // when given. same: the caller's object of the id, if it may be here.
  bool delLocked(std::string_view id, TransactionRatio* out = nullptr, const TxItr* same = nullptr);
  mutable std::shared_mutex lock;
  std::vector<TransactionRatio> trs;  // guarded by lock
  Totals totals_;                     // guarded by lock
};

// What a token class tells the table about the amounts it freezes.
struct TokenPayFreeze {  // class 11
  std::string TokenId;
  AddressCoin Addr;  // the first token input
  std::vector<uint64_t> Values;  // every token output
};
struct SwapFreeze {  // class 37
  bool HasReceiver = false;
  AddressCoin Receiver;  // the first input
  AddressCoin Promoter;  // built from PukPromoter
  std::string TokenTxidIn, TokenTxidOut;
  db::BigInt AmountDeal, AmountOut;
};
struct NewOrderFreeze {  // class 38
  bool Buy = false;
  AddressCoin Addr;  // of TokenVin
  std::string TokenAID, TokenBID;
  db::BigInt TokenAAmount, TokenBAmount;
};
using TokenFreeze = std::variant<TokenPayFreeze, SwapFreeze, NewOrderFreeze>;

// Implemented by the token classes (11, 37, 38).
class TokenFrozenTx {
 public:
  virtual ~TokenFrozenTx() = default;
  virtual TokenFreeze FrozenTokens() const = 0;
};

struct AddrToken {
  std::string TokenId;
  AddressCoin Addr;
  db::BigInt Value;
};

// Sorts pointers to (key, value) entries ascending by key, as std::string's
// operator< orders them. Each key's first bytes are held beside its pointer
// as two big-endian words, so most comparisons read no entry and call no
// memcmp.
template <class Entry>
void SortByKeyBytes(std::vector<const Entry*>& all) {
  struct Keyed {
    uint64_t hi, lo;  // bytes 0-7 and 8-15, zero-padded
    const Entry* e;
  };
  std::vector<Keyed> keyed(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // Longer keys live apart from their entries: each a likely miss.
    if (i + 8 < all.size()) __builtin_prefetch(all[i + 8]->first.data());
    const std::string& k = all[i]->first;
    keyed[i] = Keyed{utils::BigEndianHeadAt(k, 0), utils::BigEndianHeadAt(k, 8), all[i]};
  }
  // Heads that differ order as the whole keys do; equal heads (padding
  // included) leave it to the whole keys.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return a.e->first < b.e->first;
  });
  for (size_t i = 0; i < all.size(); ++i) all[i] = keyed[i].e;
}

class UnpackedTransaction {
 public:
  // What the table calls when a transaction is refused or leaves it.
  struct Hooks {
    std::function<void(const TxItrPtr&)> DelLockTx;
    std::function<void(const TxItrPtr&)> DelTxLimit;
    // The transactions that left, in one call: their duplicate-cache
    // entries (keyed by CacheKey) and limiter tokens go back.
    std::function<void(const std::vector<TxItrPtr>&)> DelCacheTxsAndLimit;
    // Drops the order book's cached swap orders at or below the height.
    std::function<void(uint64_t height)> CleanSwapOrderCache;
  };

  UnpackedTransaction() = default;
  explicit UnpackedTransaction(Hooks hooks) : hooks_(std::move(hooks)) {}
  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // False when the sender's group is full (count or bytes): the ledger lock
  // and the limiter tokens are given back.
  bool AddTx(const TransactionRatio& tr);
  void DelTx(const TxItrPtr& tx);
  // DelTx of each; what left gives back its cache entries and limiter
  // tokens in one hook call, in list order. A long list is taken out of
  // the groups in two shares of senders side by side (each sender's
  // transactions in list order), and `aside`, when given, runs beside
  // them.
  void DelTxs(const std::vector<TxItrPtr>& txs, const std::function<void()>& aside = {});
  // From this many transactions on, DelTxs works in two shares.
  static constexpr size_t kSharedRemoval = 1024;
  std::vector<std::string> CleanOverTimeTx(uint64_t height);

  BigNonce FindAddrNonce(const AddressCoin& a) const;
  std::pair<uint64_t, uint64_t> FindAddrSpend(const AddressCoin& a) const;
  // Every group, in no fixed order.
  std::vector<std::shared_ptr<TransactionsRatio>> FindTx() const;
  // Every group, ascending by sender address bytes, without copying the
  // addresses.
  std::vector<std::shared_ptr<TransactionsRatio>> GroupsInAddressOrder() const;
  std::shared_ptr<TransactionsRatio> Group(const AddressCoin& a) const { return addrs.Load(a.Bytes()); }
  bool ExistTxByAddrTxid(TxItr& tx) const;
  // As ExistTxByAddrTxid, and the pending one was admitted with exactly
  // these bytes (the transaction's serialisation).
  bool ExistCheckedTx(TxItr& tx, std::string_view serialized) const;
  // ExistCheckedTx(*txs[i], serialized[i]) into out[i] for each i, in
  // batches: the shards are held once per batch and each step's memory of
  // the batch is asked for before the step, as the look-ups are independent.
  void ExistCheckedTxs(std::span<const TxItrPtr> txs, std::span<const std::string> serialized,
                       std::span<char> out) const;
  uint64_t getTokenFrozenBalance(std::string_view token, const AddressCoin& a) const;
  std::optional<db::BigInt> TokenFrozen(std::string_view token, const AddressCoin& a) const;

  void addTx4TokenPay(TxItr& tx);
  // Adds v to the reservation of a token (empty: the coin) at an address.
  void AddTokenFrozen(std::string_view token, const AddressCoin& a, const db::BigInt& v);
  // Gives back v of that reservation, compared in full; the entry goes when
  // v is not below it.
  void ReleaseTokenFrozen(std::string_view token, const AddressCoin& a, const db::BigInt& v);
  void delTx4TokenPay(TxItr& tx);

  // The duplicate-cache key of a transaction: DBKEY_Block_tx ‖ id.
  static std::string CacheKey(TxItr& tx);

 private:
  void AddFrozenLocked(std::string_view token, const AddressCoin& a, const db::BigInt& v);
  // Subtracts x when smaller than the recorded amount, else removes it;
  // low64 compares the recorded amount's low 64 bits with x.
  void ReleaseFrozenLocked(std::string_view token, const AddressCoin& a, const db::BigInt& x, bool low64);
  // Removes a transaction found in a group; the group's entry goes when it
  // becomes empty.
  // What removals took out, to be freed off the caller's thread.
  struct Dropped {
    std::vector<TransactionRatio> records;
    std::vector<std::shared_ptr<TransactionsRatio>> groups;
  };
  bool RemoveFromGroup(const std::string& sender, std::string_view id, Dropped* dropped = nullptr,
                       const TxItr* same = nullptr);

  Hooks hooks_;
  // Sender addresses end in their check digest and one length byte: the
  // tail serves as the hash, with no pass over the bytes.
  ShardedMap<std::string, TransactionsRatio, utils::DigestTailHash> addrs;
  // No pending transaction's lock height is below it: lowered by each
  // addition under its shard's lock, set by the over-time sweep while it
  // holds every shard, so a sweep below it has nothing to do.
  std::atomic<uint64_t> lowestLock_{UINT64_MAX};
  mutable std::mutex tokenMu_;
  std::unordered_map<std::string, AddrToken> addrsToken;  // guarded by tokenMu_
};

}  // namespace zelb_chain::mining
