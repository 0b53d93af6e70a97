/*
 * Keeps the pending transactions in groups by sender, taken from the first input, with running
 * totals for each group and a separate table of the token amounts they freeze. AddTx puts a record
 * into its group and then adds its freeze; DelTxs and CleanOverTimeTx take records out, release
 * the freezes and tell the hooks about what really left. Changes to a group made through the table
 * hold its shard first and the group's own lock second. Look-ups take a shared pointer or hold the
 * shards, so a group stays alive while it is read. The token table has its own mutex, taken after
 * the shard and group locks are released.
 */
#include "zelb_chain/mining/gate/unpacked_tx.h"

#include <algorithm>
#include <array>
#include <functional>

#include "utils/hash.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;

// Null means no inputs and so no sender: AddTx then refuses the transaction, look-ups answer false
// and removals skip it.
const std::string* SenderKey(TxItr& tx) {
  auto& vin = tx.GetVin();
  if (vin.empty()) return nullptr;
  return &vin[0].GetPukToAddr().Bytes();
}

// Gas per byte scaled by 100,000,000, so that integer division keeps a fraction: gas 1000 over 250
// bytes gives 400,000,000, and gas 1 over 3 bytes gives 33,333,333. The product is formed in
// BigInt because it may exceed 64 bits. Size 0 gives 0 instead of a division by zero.
db::BigInt RatioOf(uint64_t gas, uint64_t size) {
  if (size == 0) return 0;
  return db::BigInt(gas) * 100'000'000 / size;
}

std::string TokenKey(std::string_view token, const AddressCoin& a) {
  std::string k(cfg::DBKEY_token_addr_frozen_value);
  k.append(token);
  k.append(a.Bytes());
  return k;
}

uint64_t Low64(const db::BigInt& v) { return static_cast<uint64_t>(v & db::BigInt(UINT64_MAX)); }

// The classes whose frozen tokens the table keeps: the others need no cast.
bool FreezesTokens(uint64_t c) {
  return c == cfg::Wallet_tx_type_token_payment || c == cfg::Wallet_tx_type_swap ||
         c == cfg::Wallet_tx_type_token_new_order;
}

// Whether the record was admitted with exactly serialized ‖ outside.
bool AdmittedAs(const TransactionRatio& r, std::string_view serialized, std::string_view outside) {
  // A record without kept bytes never matches. Otherwise the lengths must add up first: 200
  // serialized and 64 outside bytes can only match a record of 264. Comparing the two parts in
  // place avoids building a joined string.
  if (!r.checkedBytes) return false;
  const std::string_view checked = *r.checkedBytes;
  return checked.size() == serialized.size() + outside.size() && checked.starts_with(serialized) &&
         checked.substr(serialized.size()) == outside;
}

}  // namespace

TransactionRatio MakeTransactionRatio(const TxItrPtr& tx) {
  TransactionRatio tr;
  tr.tx = tx;
  std::string bytes = tx->Serialize();
  // Size is taken before the outside signatures are appended, so size and Ratio count the
  // serialized form alone, while checkedBytes holds both parts for AdmittedAs.
  tr.size = bytes.size();
  bytes.append(tx->SignsOutsideSerialize());
  tr.checkedBytes = std::make_shared<const std::string>(std::move(bytes));
  tr.gas = tx->GetGas();
  tr.Ratio = RatioOf(tr.gas, tr.size);
  tr.spend = tx->GetSpend();
  tr.spendLock = 0;
  tr.gasUsed = tx->GetGasUsed();
  return tr;
}

int64_t TransactionsRatio::TrsLen() const {
  std::shared_lock l(lock);
  return static_cast<int64_t>(trs.size());
}

std::vector<TransactionRatio> TransactionsRatio::GetTrs() const {
  std::shared_lock l(lock);
  return trs;
}

std::vector<TransactionsRatio::Packable> TransactionsRatio::GetPackable() const {
  std::vector<Packable> out;
  GetPackable(out);
  return out;
}

// Clears and refills the caller's vector, so one used again and again keeps its capacity. Only the
// fields listed are copied, which keeps the time under the lock short.
void TransactionsRatio::GetPackable(std::vector<Packable>& out) const {
  out.clear();
  std::shared_lock l(lock);
  out.reserve(trs.size());
  for (const auto& r : trs) out.push_back(Packable{.tx = r.tx, .size = r.size, .gasUsed = r.gasUsed});
}

// Takes lock heights up to and including height. lowestLeft is only ever lowered, so one variable
// can be carried through many groups and must start at UINT64_MAX. At height 100, lock heights 90,
// 100, 130 and 120 return the first two and bring lowestLeft to 120.
std::vector<TxItrPtr> TransactionsRatio::LockedUpTo(uint64_t height, uint64_t& lowestLeft) const {
  std::vector<TxItrPtr> out;
  std::shared_lock l(lock);
  for (const auto& r : trs) {
    const uint64_t lh = r.tx->GetLockHeight();
    if (lh <= height) {
      out.push_back(r.tx);
    } else {
      lowestLeft = std::min(lowestLeft, lh);
    }
  }
  return out;
}

bool TransactionsRatio::FindTxByHash(std::string_view id) const {
  std::shared_lock l(lock);
  return std::any_of(trs.begin(), trs.end(), [&](const TransactionRatio& r) { return r.tx->GetHash() == id; });
}

// An equal id is not enough: the bytes must also equal those the record was admitted with,
// including the signatures outside the serialized form.
bool TransactionsRatio::FindCheckedTx(std::string_view id, std::string_view serialized,
                                      std::string_view outside) const {
  std::shared_lock l(lock);
  auto it = std::find_if(trs.begin(), trs.end(), [&](const TransactionRatio& r) { return r.tx->GetHash() == id; });
  return it != trs.end() && AdmittedAs(*it, serialized, outside);
}

// Gives the nonce of the record added last, which is not necessarily the highest in the group. 0
// stands for an empty group.
BigNonce TransactionsRatio::GetNonce() const {
  std::shared_lock l(lock);
  if (trs.empty() || trs.back().tx->GetVin().empty()) return 0;
  return trs.back().tx->GetVin()[0].Nonce;
}

// Appends to out without clearing it, so results of several groups can be collected in one vector.
void TransactionsRatio::NoncesUpTo(const BigNonce& n, std::vector<TxItrPtr>& out) const {
  std::shared_lock l(lock);
  for (const auto& r : trs) {
    if (!r.tx->GetVin().empty() && r.tx->GetVin()[0].Nonce <= n) out.push_back(r.tx);
  }
}

bool TransactionsRatio::DelTx(std::string_view id) {
  std::unique_lock l(lock);
  return delLocked(id);
}

// The caller must hold the group's lock exclusively. A null same matches no record by pointer,
// since AddTx refuses a null transaction. With out given, the record is moved there and can be
// destroyed after the locks are gone.
bool TransactionsRatio::delLocked(std::string_view id, TransactionRatio* out, const TxItr* same) {
  // The very object has the id: no bytes to compare.
  auto it = std::find_if(trs.begin(), trs.end(),
                         [&](const TransactionRatio& r) { return r.tx.get() == same || r.tx->GetHash() == id; });
  if (it == trs.end()) return false;
  // The totals are lowered while the record is still whole; after the move or the erase its fields
  // may no longer be read.
  totals_.gas -= it->gas;
  totals_.size -= it->size;
  totals_.spend -= it->spend;
  totals_.spendLock -= it->spendLock;
  totals_.gasUsed -= it->gasUsed;
  if (out) *out = std::move(*it);
  trs.erase(it);
  return true;
}

TransactionsRatio::Totals TransactionsRatio::GetTotals() const {
  std::shared_lock l(lock);
  return totals_;
}

std::string UnpackedTransaction::CacheKey(TxItr& tx) {
  std::string k(cfg::DBKEY_Block_tx);
  k.append(tx.GetHash());
  return k;
}

bool UnpackedTransaction::AddTx(const TransactionRatio& tr) {
  const std::string* sender = tr.tx ? SenderKey(*tr.tx) : nullptr;
  if (!sender) return false;
  bool added = false;
  const uint64_t lockHeight = tr.tx->GetLockHeight();
  // Lowers lowestLock_ to this lock height unless it is already as low. A failed exchange reloads
  // low, so the loop also ends when another thread has stored a lower value. It runs inside
  // Compute because CleanOverTimeTx stores its newly found minimum with the shards held; outside,
  // that store could overwrite the lowering and the record would be missed when due.
  auto lowerLock = [&] {
    uint64_t low = lowestLock_.load();
    while (lockHeight < low && !lowestLock_.compare_exchange_weak(low, lockHeight)) {
    }
  };
  addrs.Compute(*sender, [&](std::shared_ptr<TransactionsRatio> cur) {
    if (!cur) {
      lowerLock();
      // A new group needs no lock of its own: nobody else can reach it until Compute has stored
      // it.
      cur = std::make_shared<TransactionsRatio>();
      cur->trs.push_back(tr);
      cur->totals_.size = tr.size;
      cur->totals_.gas = tr.gas;
      cur->totals_.Ratio = tr.Ratio;
      cur->totals_.spend = tr.spend;
      cur->totals_.spendLock = tr.spendLock;
      cur->totals_.gasUsed = tr.gasUsed;
      added = true;
      return cur;
    }
    // The shard lock does not keep out readers that obtained the group earlier through Load, so
    // the group's own lock is needed as well.
    std::unique_lock l(cur->lock);
    // A full group is returned unchanged and added stays false. Reaching the byte limit exactly is
    // still accepted.
    if (cur->trs.size() >= kPendingPerSender || cur->totals_.size + tr.size > kPendingBytesPerSender) return cur;
    lowerLock();
    auto& t = cur->totals_;
    t.gas += tr.gas;
    t.size += tr.size;
    cur->trs.push_back(tr);
    t.spend += tr.spend;
    t.spendLock += tr.spendLock;
    t.gasUsed += tr.gasUsed;
    // Computed from the sums, not averaged over the records: gas 1000 in 250 bytes plus gas 200 in
    // 750 bytes gives 1200 over 1000, which is 120,000,000.
    t.Ratio = RatioOf(t.gas, t.size);
    added = true;
    return cur;
  });
  // A transaction refused for a full group gives back through the hooks what was held for it. The
  // hooks run after Compute. A missing transaction or sender returned earlier, without reaching
  // them.
  if (!added) {
    if (hooks_.DelLockTx) hooks_.DelLockTx(tr.tx);
    if (hooks_.DelTxLimit) hooks_.DelTxLimit(tr.tx);
    return false;
  }
  addTx4TokenPay(*tr.tx);
  return true;
}

// Looks up and removes under the shard lock, so an addition for the same sender cannot slip in
// between finding the group empty and dropping it. Returning null takes the sender out of the
// table. False means that nothing was pending under this id, and the caller must then release
// nothing.
bool UnpackedTransaction::RemoveFromGroup(const std::string& sender, std::string_view id, Dropped* dropped,
                                          const TxItr* same) {
  bool removed = false;
  addrs.Compute(sender, [&](std::shared_ptr<TransactionsRatio> cur) -> std::shared_ptr<TransactionsRatio> {
    if (!cur) return nullptr;
    std::unique_lock l(cur->lock);
    if (dropped) {
      TransactionRatio r;
      removed = cur->delLocked(id, &r, same);
      if (removed) dropped->records.push_back(std::move(r));
    } else {
      removed = cur->delLocked(id, nullptr, same);
    }
    if (!cur->trs.empty()) return cur;
    // Keeping the emptied group here moves its destruction out of the locked section; DelTxs frees
    // it later.
    if (dropped) dropped->groups.push_back(cur);
    return nullptr;
  });
  return removed;
}

void UnpackedTransaction::DelTx(const TxItrPtr& tx) { DelTxs({tx}); }

void UnpackedTransaction::DelTxs(const std::vector<TxItrPtr>& txs, const std::function<void()>& aside) {
  const size_t n = txs.size();
  const size_t shares = n >= kSharedRemoval ? 2 : 1;
  // One char per transaction, not vector<bool>: two shares write neighbouring entries at the same
  // time, and packed bits would share a byte.
  std::vector<char> removed(n, 0);
  std::array<std::shared_ptr<Dropped>, 2> dropped;
  // Each share walks the whole list and takes the senders of its shards:
  // all of one sender's transactions go in one share, in list order.
  auto share = [&](size_t k) {
    auto d = std::make_shared<Dropped>();
    // A block mostly empties the groups of its senders.
    d->records.reserve(n / shares);
    d->groups.reserve(n / shares);
    for (size_t i = 0; i < n; ++i) {
      PrefetchTxsAhead(txs, i);
      const TxItrPtr& tx = txs[i];
      const std::string* sender = tx ? SenderKey(*tx) : nullptr;
      if (!sender) continue;
      // Splits the shards into halves: with 64 shards, indexes 0 to 31 give 0 and 32 to 63 give 1.
      // The two shares therefore never change the same shard.
      if (shares > 1 && addrs.ShardIndex(*sender) * shares / addrs.Shards() != k) continue;
      // Only what was pending here gives back what it held: a transaction
      // of the sender that is not in the group holds nothing of this table.
      removed[i] = RemoveFromGroup(*sender, tx->GetHash(), d.get(), tx.get()) ? 1 : 0;
    }
    dropped[k] = std::move(d);
  };
  // The item after the last share is aside, when given: with two shares, items 0 and 1 remove and
  // item 2 runs aside. It may run beside the removals, so it must not count on their being done.
  // The code below reads removed and dropped, so all the items must have ended by then.
  SpreadOverCpus(shares + (aside ? 1 : 0), 1, [&](size_t i) {
    if (i < shares) {
      share(i);
    } else {
      aside();
    }
  });
  std::vector<TxItrPtr> left;
  left.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // A transaction listed twice is removed once, so its freeze is released once and the hook sees
    // it once.
    if (!removed[i]) continue;
    delTx4TokenPay(*txs[i]);
    left.push_back(txs[i]);
  }
  if (!left.empty() && hooks_.DelCacheTxsAndLimit) hooks_.DelCacheTxsAndLimit(left);
  // A block's worth of records and emptied groups: freed on the pool.
  for (auto& d : dropped) {
    if (d && !d->records.empty()) utils::ReleaseOnPool(std::move(d));
  }
}

std::vector<std::string> UnpackedTransaction::CleanOverTimeTx(uint64_t height) {
  std::vector<std::string> removed;
  // Only the due ones are taken out of the table: most groups have none,
  // and a copy of every entry is a string and a pointer per sender.
  std::vector<std::pair<std::string, TxItrPtr>> due;
  // lowestLock_ is never above the lowest lock height in the table, so a higher value proves that
  // nothing is due: with 120 stored, height 119 skips the scan and 120 runs it. A value that is
  // too low costs one needless scan.
  if (lowestLock_.load() <= height) {
    addrs.ReadAll([&](const auto& all) {
      uint64_t lowest = UINT64_MAX;
      for (const auto* e : all) {
        for (auto& tx : e->second->LockedUpTo(height, lowest)) due.emplace_back(e->first, std::move(tx));
      }
      // The due ones leave below; additions wait for the shards held here.
      lowestLock_.store(lowest);
    });
  }
  std::vector<TxItrPtr> left;
  for (const auto& [sender, tx] : due) {
    // Another thread may have removed the transaction since the scan. Skipping it then keeps its
    // freeze from being released twice.
    if (!RemoveFromGroup(sender, tx->GetHash())) continue;
    delTx4TokenPay(*tx);
    removed.push_back(tx->GetHash());
    left.push_back(tx);
  }
  if (!left.empty() && hooks_.DelCacheTxsAndLimit) hooks_.DelCacheTxsAndLimit(left);
  // Runs on each call, even when no pending transaction was due.
  if (hooks_.CleanSwapOrderCache) hooks_.CleanSwapOrderCache(height);
  return removed;
}

BigNonce UnpackedTransaction::FindAddrNonce(const AddressCoin& a) const {
  auto g = addrs.Load(a.Bytes());
  return g ? g->GetNonce() : BigNonce(0);
}

// Both sums come from one copy of the totals, so they belong to the same state of the group. An
// unknown address gives zeros.
std::pair<uint64_t, uint64_t> UnpackedTransaction::FindAddrSpend(const AddressCoin& a) const {
  auto g = addrs.Load(a.Bytes());
  if (!g) return {0, 0};
  auto t = g->GetTotals();
  return {t.spend, t.spendLock};
}

std::vector<std::shared_ptr<TransactionsRatio>> UnpackedTransaction::FindTx() const {
  std::vector<std::shared_ptr<TransactionsRatio>> out;
  for (auto& [k, g] : addrs.Entries()) out.push_back(g);
  return out;
}

// All shards are held for reading while the entries are sorted: no
// address is copied out.
std::vector<std::shared_ptr<TransactionsRatio>> UnpackedTransaction::GroupsInAddressOrder() const {
  std::vector<std::shared_ptr<TransactionsRatio>> out;
  addrs.ReadAll([&](auto& all) {
    SortByKeyBytes(all);
    out.reserve(all.size());
    // Each copy raises a count beside its group, in address order a likely
    // miss: asked for a few groups ahead.
    for (size_t i = 0; i < all.size(); ++i) {
      if (i + 8 < all.size()) __builtin_prefetch(all[i + 8]->second.get());
      out.push_back(all[i]->second);
    }
  });
  return out;
}

// Searches the sender's own group only, which is why the same id under another sender is not
// found. WaitCheck uses this for the pending half of its test.
bool UnpackedTransaction::ExistTxByAddrTxid(TxItr& tx) const {
  const std::string* sender = SenderKey(tx);
  if (!sender) return false;
  auto g = addrs.Load(*sender);
  return g && g->FindTxByHash(tx.GetHash());
}

bool UnpackedTransaction::ExistCheckedTx(TxItr& tx, std::string_view serialized) const {
  const std::string* sender = SenderKey(tx);
  if (!sender) return false;
  auto g = addrs.Load(*sender);
  if (!g) return false;
  return g->FindCheckedTx(tx.GetHash(), serialized, tx.SignsOutsideSerialize());
}

// Gives the answers of ExistCheckedTx for many transactions at once. serialized and out are
// indexed like txs and must be at least as long. A null transaction or one without inputs gets 0.
// Work goes in batches of 32, so 70 transactions run as 32, 32 and 6.
void UnpackedTransaction::ExistCheckedTxs(std::span<const TxItrPtr> txs, std::span<const std::string> serialized,
                                          std::span<char> out) const {
  // Each step of a look-up waits for memory the one before it found; a
  // batch's look-ups are independent, so each step is asked for across the
  // batch before any of them is taken.
  constexpr size_t kBatch = 32;
  auto ahead = [](const void* p, size_t lines) {
    for (size_t o = 0; o < lines * 64; o += 64) __builtin_prefetch(static_cast<const char*>(p) + o);
  };
  for (size_t lo = 0; lo < txs.size(); lo += kBatch) {
    const size_t n = std::min(kBatch, txs.size() - lo);
    std::array<const std::string*, kBatch> senders{};
    for (size_t k = 0; k < n; ++k) {
      const TxItrPtr& tx = txs[lo + k];
      senders[k] = tx ? SenderKey(*tx) : nullptr;
      if (senders[k] && !senders[k]->empty()) __builtin_prefetch(&senders[k]->back());
    }
    addrs.FindMany([&](const auto& find) {
      std::array<TransactionsRatio*, kBatch> groups{};
      for (size_t k = 0; k < n; ++k) {
        groups[k] = senders[k] ? find(*senders[k]) : nullptr;
        if (groups[k]) ahead(groups[k], 2);
      }
      // Each group is held for reading once for the batch (a sender may have
      // several transactions in it). A writer of a group holds its shard's
      // lock too, or no other lock, so holding several groups while every
      // shard is held cannot wait in a circle; they are still taken in one
      // order (by address), so that no two batches take them crosswise.
      std::array<TransactionsRatio*, kBatch> order{};
      size_t distinct = 0;
      for (size_t k = 0; k < n; ++k) {
        TransactionsRatio* g = groups[k];
        if (g && std::find(order.begin(), order.begin() + distinct, g) == order.begin() + distinct) {
          order[distinct++] = g;
        }
      }
      // std::less gives a total order even for pointers to unrelated objects, which the plain
      // operator does not promise.
      std::sort(order.begin(), order.begin() + distinct, std::less<TransactionsRatio*>());
      // These locks last to the end of the lambda, because found points into the groups' vectors
      // and a writer could move or erase the records.
      std::array<std::shared_lock<std::shared_mutex>, kBatch> held;
      for (size_t k = 0; k < distinct; ++k) {
        held[k] = std::shared_lock(order[k]->lock);
        if (!order[k]->trs.empty()) ahead(order[k]->trs.data(), 2);
      }
      // The first record of the id; the caller's very object has it with no
      // bytes to compare.
      std::array<const TransactionRatio*, kBatch> found{};
      for (size_t k = 0; k < n; ++k) {
        if (!groups[k]) continue;
        const TxItr* same = txs[lo + k].get();
        const std::string& id = txs[lo + k]->GetHash();
        for (const TransactionRatio& r : groups[k]->trs) {
          if (r.tx.get() == same || r.tx->GetHash() == id) {
            found[k] = &r;
            break;
          }
        }
        if (found[k] && found[k]->checkedBytes) __builtin_prefetch(found[k]->checkedBytes.get());
      }
      for (size_t k = 0; k < n; ++k) {
        if (found[k] && found[k]->checkedBytes) {
          const std::string& b = *found[k]->checkedBytes;
          // Rounds up to whole 64-byte lines and asks for four at most: 100 bytes take 2 lines,
          // 200 bytes take 4.
          ahead(b.data(), std::min<size_t>(4, (b.size() + 63) / 64));
        }
      }
      for (size_t k = 0; k < n; ++k) {
        out[lo + k] = found[k] && AdmittedAs(*found[k], serialized[lo + k], txs[lo + k]->SignsOutsideSerialize());
      }
    });
  }
}

std::optional<db::BigInt> UnpackedTransaction::TokenFrozen(std::string_view token, const AddressCoin& a) const {
  std::lock_guard l(tokenMu_);
  auto it = addrsToken.find(TokenKey(token, a));
  if (it == addrsToken.end()) return std::nullopt;
  return it->second.Value;
}

// An absent entry counts as 0. A larger amount is cut to its low 64 bits, so 2^64 + 5 reads as 5;
// TokenFrozen gives the full value.
uint64_t UnpackedTransaction::getTokenFrozenBalance(std::string_view token, const AddressCoin& a) const {
  auto v = TokenFrozen(token, a);
  return v ? Low64(*v) : 0;
}

// The caller holds tokenMu_. One try_emplace both finds and creates the entry, and amounts for the
// same token and address add up.
void UnpackedTransaction::AddFrozenLocked(std::string_view token, const AddressCoin& a, const db::BigInt& v) {
  auto [it, fresh] = addrsToken.try_emplace(TokenKey(token, a));
  if (fresh) {
    it->second = AddrToken{std::string(token), a, v};
  } else {
    it->second.Value += v;
  }
}

// The caller holds tokenMu_. An amount that reaches or exceeds what is held erases the entry, so
// no zero or negative balance stays: from 100, releasing 30 leaves 70, and releasing 100 or 130
// removes it. With low64 the comparison uses the low 64 bits of both sides, and only those of x
// are subtracted.
void UnpackedTransaction::ReleaseFrozenLocked(std::string_view token, const AddressCoin& a, const db::BigInt& x,
                                              bool low64) {
  auto it = addrsToken.find(TokenKey(token, a));
  if (it == addrsToken.end()) return;
  bool smaller = low64 ? Low64(x) < Low64(it->second.Value) : x < it->second.Value;
  if (smaller) {
    it->second.Value -= low64 ? db::BigInt(Low64(x)) : x;
  } else {
    addrsToken.erase(it);
  }
}

void UnpackedTransaction::AddTokenFrozen(std::string_view token, const AddressCoin& a, const db::BigInt& v) {
  std::lock_guard l(tokenMu_);
  AddFrozenLocked(token, a, v);
}

void UnpackedTransaction::ReleaseTokenFrozen(std::string_view token, const AddressCoin& a, const db::BigInt& v) {
  // A negative amount would raise the balance when subtracted, so it is ignored, as zero is.
  if (v <= 0) return;
  std::lock_guard l(tokenMu_);
  ReleaseFrozenLocked(token, a, v, false);
}

// The class is tested first to spare other transactions the cast. If the cast fails or the variant
// holds another kind than the class expects, nothing is frozen. delTx4TokenPay must pick the same
// token and address in each case, or the amount would stay frozen.
void UnpackedTransaction::addTx4TokenPay(TxItr& tx) {
  const uint64_t c = tx.Class();
  if (!FreezesTokens(c)) return;
  auto* t = dynamic_cast<TokenFrozenTx*>(&tx);
  if (!t) return;
  TokenFreeze f = t->FrozenTokens();
  std::lock_guard l(tokenMu_);
  if (c == cfg::Wallet_tx_type_token_payment) {
    if (auto* p = std::get_if<TokenPayFreeze>(&f)) {
      // Sums all outputs into one entry: values 5 and 7 freeze 12 of the token for the paying
      // address. BigInt keeps the sum from wrapping.
      db::BigInt sum = 0;
      for (uint64_t v : p->Values) sum += v;
      AddFrozenLocked(p->TokenId, p->Addr, sum);
    }
  } else if (c == cfg::Wallet_tx_type_swap) {
    if (auto* s = std::get_if<SwapFreeze>(&f)) {
      // With a receiver the transaction freezes what the receiver gives, AmountDeal of
      // TokenTxidIn; without one it is the open offer and freezes the promoter's AmountOut of
      // TokenTxidOut.
      if (s->HasReceiver) {
        AddFrozenLocked(s->TokenTxidIn, s->Receiver, s->AmountDeal);
      } else {
        AddFrozenLocked(s->TokenTxidOut, s->Promoter, s->AmountOut);
      }
    }
  } else if (c == cfg::Wallet_tx_type_token_new_order) {
    if (auto* o = std::get_if<NewOrderFreeze>(&f)) {
      // A buyer pays with token B and a seller gives token A, so only that side is frozen.
      if (o->Buy) {
        AddFrozenLocked(o->TokenBID, o->Addr, o->TokenBAmount);
      } else {
        AddFrozenLocked(o->TokenAID, o->Addr, o->TokenAAmount);
      }
    }
  }
}

// The counterpart of addTx4TokenPay. It is called only for transactions RemoveFromGroup really
// took out, since a second release would eat into what the address's other pending transactions
// hold.
void UnpackedTransaction::delTx4TokenPay(TxItr& tx) {
  const uint64_t c = tx.Class();
  if (!FreezesTokens(c)) return;
  auto* t = dynamic_cast<TokenFrozenTx*>(&tx);
  if (!t) return;
  TokenFreeze f = t->FrozenTokens();
  std::lock_guard l(tokenMu_);
  if (c == cfg::Wallet_tx_type_token_payment) {
    if (auto* p = std::get_if<TokenPayFreeze>(&f)) {
      uint64_t sum = 0;
      for (uint64_t v : p->Values) sum += v;  // wraps, as the release compares 64 bits
      ReleaseFrozenLocked(p->TokenId, p->Addr, sum, true);
    }
  } else if (c == cfg::Wallet_tx_type_swap) {
    if (auto* s = std::get_if<SwapFreeze>(&f)) {
      if (s->HasReceiver) {
        // Only the receiver's side: what the offer holds for its promoter is
        // the swap pool's, which lowers it as deals are counted.
        ReleaseFrozenLocked(s->TokenTxidIn, s->Receiver, s->AmountDeal, true);
      } else {
        ReleaseFrozenLocked(s->TokenTxidOut, s->Promoter, s->AmountOut, true);
      }
    }
  } else if (c == cfg::Wallet_tx_type_token_new_order) {
    if (auto* o = std::get_if<NewOrderFreeze>(&f)) {
      // Orders are released by their full amounts, unlike payments and swaps, which go by the low
      // 64 bits.
      if (o->Buy) {
        ReleaseFrozenLocked(o->TokenBID, o->Addr, o->TokenBAmount, false);
      } else {
        ReleaseFrozenLocked(o->TokenAID, o->Addr, o->TokenAAmount, false);
      }
    }
  }
}

}  // namespace zelb_chain::mining
