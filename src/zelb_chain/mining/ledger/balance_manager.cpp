#include "zelb_chain/mining/ledger/balance_manager.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <iostream>
#include <latch>
#include <new>
#include <semaphore>
#include <thread>
#include <utility>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/ntp/ntp.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/count_undo.h"
#include "zelb_chain/mining/tx/spread.h"
#include "zelb_chain/mining/tx/tx_decode.h"

namespace zelb_chain::mining {

namespace {

using rive2duraz::engine::Log;
namespace cfg = zelb_chain::config;

const Error& kErrCountCollect = ::utils::ErrorConstant("count balances collect failed");
// Transactions of the classes counted through maps that a block's count
// takes on itself rather than on the pool.
constexpr size_t kLedgerInPlace = 4;

std::string LedgerLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

uint64_t LedgerLoadU64(const ShardedMap<std::string, const uint64_t>& m, const std::string& k) {
  auto p = m.Load(k);
  return p ? *p : 0;
}

std::shared_ptr<const DepositInfo> LedgerLoadDeposit(const ShardedMap<std::string, const DepositInfo>& m,
                                               const AddressCoin& a) {
  return m.Load(a.Bytes());
}

uint64_t LedgerSubFloor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The sender of a transaction: the address of its first input's key.
const AddressCoin* LedgerSender(TxItr& tx) {
  auto& vin = tx.GetVin();
  if (vin.empty()) return nullptr;
  return &vin[0].GetPukToAddr();
}

// The first 24 bytes of an address, zero-padded, as big-endian words:
// ordering by them agrees with the byte order of the addresses, and
// addresses that differ in them (all but look-alikes) are ordered without
// reading them again.
struct LedgerKey {
  uint64_t w0, w1, w2;
  // Word by word: no call per comparison.
  bool operator==(const LedgerKey& o) const { return ((w0 ^ o.w0) | (w1 ^ o.w1) | (w2 ^ o.w2)) == 0; }
  bool operator<(const LedgerKey& o) const {
    if (w0 != o.w0) return w0 < o.w0;
    if (w1 != o.w1) return w1 < o.w1;
    return w2 < o.w2;
  }
};
LedgerKey LedgerKeyOf(const std::string& addr) {
  return {utils::BigEndianHeadAt(addr, 0), utils::BigEndianHeadAt(addr, 8), utils::BigEndianHeadAt(addr, 16)};
}

// A block's changes and nonces as flat lists pointing into the results of
// its transactions: collecting them allocates nothing per change, and one
// sort groups them per address (and frozen height) in key order.
struct LedgerChange {
  LedgerKey key;
  const std::string* addr;
  uint64_t frozenHeight;
  int64_t change;
};
struct LedgerNonce {
  LedgerKey key;
  const std::string* addr;
  const BigNonce* nonce;
};

bool LedgerSame(const std::string* a, const std::string* b) { return a == b || *a == *b; }

// Calls each(first, last) for every address's entries of a list sorted by
// key, in the byte order of the addresses. Entries of one key mostly name
// one address; look-alikes that differ later are put in order first, by
// `before`, which orders by address bytes.
template <class Entry, class Before, class Each>
void LedgerGroups(std::vector<Entry>& list, Before&& before, Each&& each) {
  for (size_t i = 0; i < list.size();) {
    size_t end = i + 1;
    bool mixed = false;
    for (; end < list.size() && list[end].key == list[i].key; ++end) {
      mixed = mixed || !LedgerSame(list[end].addr, list[i].addr);
    }
    if (!mixed) {
      each(i, end);
    } else {
      std::sort(list.begin() + i, list.begin() + end, before);
      for (size_t g = i; g < end;) {
        size_t ge = g + 1;
        while (ge < end && LedgerSame(list[ge].addr, list[g].addr)) ++ge;
        each(g, ge);
        g = ge;
      }
    }
    i = end;
  }
}

struct LedgerCollected final : TxItemSink {
  std::vector<LedgerChange> changes;
  std::vector<LedgerNonce> nonces;
  void Change(const std::string& addr, uint64_t frozenHeight, int64_t change) override {
    changes.push_back({LedgerKeyOf(addr), &addr, frozenHeight, change});
  }
  void Nonce(const std::string& addr, const BigNonce& nonce) override {
    nonces.push_back({LedgerKeyOf(addr), &addr, &nonce});
  }
  void Add(const TxItemCountMap& one) {
    for (const auto& [addr, table] : one.AddItems) {
      for (const auto& [h, change] : table) Change(addr, h, change);
    }
    for (const auto& [addr, nonce] : one.Nonce) Nonce(addr, nonce);
  }
};

// The order the count sums in: per address key, then frozen height.
bool LedgerChangeBefore(const LedgerChange& a, const LedgerChange& b) {
  return a.key == b.key ? a.frozenHeight < b.frozenHeight : a.key < b.key;
}
bool LedgerNonceBefore(const LedgerNonce& a, const LedgerNonce& b) { return a.key < b.key; }

// Puts list in order when its first `from` entries are in order already.
template <class Entry, class Before>
void LedgerSortFrom(std::vector<Entry>& list, size_t from, Before before) {
  if (from == 0) {
    std::sort(list.begin(), list.end(), before);
    return;
  }
  std::sort(list.begin() + from, list.end(), before);
  std::inplace_merge(list.begin(), list.begin() + from, list.end(), before);
}

// Per address of a list sorted by LedgerNonceBefore the larger nonce,
// encoded, keyed by the address.
// The pairs point into the lists: filled in place, never moved.
struct LedgerNonceWrites {
  LedgerNonceWrites() = default;
  LedgerNonceWrites(const LedgerNonceWrites&) = delete;
  LedgerNonceWrites& operator=(const LedgerNonceWrites&) = delete;
  std::string flat;  // the addresses side by side, as the balances' ones
  std::vector<std::string> values;
  std::vector<db::leveldb::KVView> pairs;
};
void LedgerBestNonces(std::vector<LedgerNonce>& nonces, LedgerNonceWrites& out) {
  if (!nonces.empty()) out.flat.reserve(nonces.size() * nonces.front().addr->size());
  std::vector<size_t> ends;
  ends.reserve(nonces.size());
  out.values.reserve(nonces.size());
  LedgerGroups(
      nonces, [](const LedgerNonce& a, const LedgerNonce& b) { return a.addr->compare(*b.addr) < 0; },
      [&](size_t from, size_t to) {
        const BigNonce* nonce = nonces[from].nonce;
        for (size_t i = from + 1; i < to; ++i) {
          if (*nonce < *nonces[i].nonce) nonce = nonces[i].nonce;
        }
        out.flat.append(*nonces[from].addr);
        ends.push_back(out.flat.size());
        out.values.push_back(db::BigToBytes(*nonce));
      });
  out.pairs.reserve(ends.size());
  for (size_t i = 0, from = 0; i < ends.size(); from = ends[i++]) {
    out.pairs.push_back({std::string_view(out.flat.data() + from, ends[i] - from), out.values[i]});
  }
}

}  // namespace

// A block's count collected on the pool ahead of counting it.
class CountAhead {
 public:
  CountAhead(std::shared_ptr<const std::vector<TxItrPtr>> txs, uint64_t height)
      : txs_(std::move(txs)), height_(height), covered_(txs_->size()) {}

  void Collect() {
    for (size_t i = 0; i < txs_->size(); ++i) {
      const TxItrPtr& tx = (*txs_)[i];
      if (tx && tx->CountTxItemsInto(height_, got_)) covered_[i] = 1;
    }
    std::sort(got_.changes.begin(), got_.changes.end(), LedgerChangeBefore);
    std::sort(got_.nonces.begin(), got_.nonces.end(), LedgerNonceBefore);
    LedgerBestNonces(got_.nonces, nonceWrites_);
    ready_ = true;
  }

  // Moves the collection into got when it lines up with the block; the
  // slots it covers are then marked in covered. Once only.
  // The nonce writes stay with the collection.
  bool TakeInto(const BlockHeadVO& bhvo, LedgerCollected& got, std::vector<char>& covered,
                const LedgerNonceWrites*& nonceWrites) {
    const std::vector<TxItrPtr>& mine = *txs_;
    if (bhvo.BH.Height != height_ || bhvo.Txs.size() != mine.size()) return false;
    Join();
    // Taken under the lock: the lists leave with the first count.
    std::lock_guard l(takeMu_);
    if (!ready_ || taken_) return false;
    for (size_t i = 0; i < mine.size(); ++i) {
      if (covered_[i] && mine[i].get() != bhvo.Txs[i].get()) return false;
    }
    taken_ = true;
    got.changes = std::move(got_.changes);
    got.nonces = std::move(got_.nonces);
    covered = std::move(covered_);
    nonceWrites = &nonceWrites_;
    return true;
  }

  void Ended() { done_.count_down(); }
  void Join() { done_.wait(); }

 private:
  std::latch done_{1};
  // Holds the transactions the lists point into.
  const std::shared_ptr<const std::vector<TxItrPtr>> txs_;
  const uint64_t height_;
  std::vector<char> covered_;
  LedgerCollected got_;
  LedgerNonceWrites nonceWrites_;
  bool ready_ = false;  // read after Join
  std::mutex takeMu_;
  bool taken_ = false;  // guarded by takeMu_
};

namespace {

// One block's counting tasks and their results. Each task owns the result
// slot of its transaction, so delivering takes no lock and wakes nobody but
// at every kLedgerWakeEvery-th delivery and the last; the collector takes
// the slots in block order as they fill.
class LedgerRound {
 public:
  static constexpr uint32_t kLedgerWakeEvery = 256;

  LedgerRound(const std::vector<TxItrPtr>& txs, uint64_t height, const db::Stores& stores, std::ptrdiff_t bound)
      : tokens(bound),
        txs_(txs),
        height_(height),
        stores_(stores),
        n_(static_cast<uint32_t>(txs.size())),
        slots_(txs.size()) {}

  // One transaction's task: its changes at the block height, or none for a
  // missing transaction or one that throws (the pool's guard reports it).
  void Count(size_t i) {
    tokens.acquire();
    // Every task delivers exactly one result, even one that fails, so the
    // collector never waits for a lost transaction; the token goes back
    // last, after which the task no longer touches the round.
    struct Deliver {
      LedgerRound& r;
      Slot& s;
      ~Deliver() {
        s.ready.store(true, std::memory_order_release);
        uint32_t d = r.delivered_.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (d == r.n_ || d % kLedgerWakeEvery == 0) r.delivered_.notify_one();
        r.tokens.release();
      }
    } deliver{*this, slots_[i]};
    const auto& tx = txs_[i];
    if (!tx) return;
    if (tx->GetHash().empty()) tx->BuildHash();
    // A read that fails in the transaction's count refuses the block's.
    CountUndo::Join joined(undo_);
    slots_[i].out = tx->CountTxItemsIn(height_, stores_);
  }

  // Hands every result to merge, in block order, once each; returns after
  // the last. The results stay in the round.
  template <class Merge>
  void Collect(Merge&& merge) {
    uint32_t next = 0;
    while (next < n_) {
      uint32_t seen = delivered_.load(std::memory_order_acquire);
      while (next < n_ && slots_[next].ready.load(std::memory_order_acquire)) {
        if (const auto& out = slots_[next].out) merge(*out);
        ++next;
      }
      if (next < n_) delivered_.wait(seen, std::memory_order_acquire);
    }
  }

  // Returns once every task has delivered.
  void WaitDelivered() {
    for (uint32_t d; (d = delivered_.load(std::memory_order_acquire)) < n_;) {
      delivered_.wait(d, std::memory_order_acquire);
    }
  }

  std::counting_semaphore<> tokens;

 private:
  struct Slot {
    std::optional<TxItemCountMap> out;
    std::atomic<bool> ready{false};
  };
  const std::vector<TxItrPtr>& txs_;
  const uint64_t height_;
  const db::Stores stores_;
  // The count's, taken on its thread.
  CountUndo* const undo_ = CountUndo::Current();
  const uint32_t n_;
  std::vector<Slot> slots_;
  std::atomic<uint32_t> delivered_{0};
};

// The block's balance reads of one family, in parts side by side when they
// are many.
Result<std::vector<db::leveldb::Value>> readFamily(const db::Stores& stores, std::string_view family,
                                                  std::span<const std::string_view> keys) {
  // Read in two key ranges side by side when there are many.
  const size_t parts = keys.size() >= 2048 ? 2 : 1;
  std::vector<Result<std::vector<db::leveldb::Value>>> partRead(parts);
  internal::SpreadOverCpus(parts, 1, [&](size_t p) {
    const size_t from = keys.size() * p / parts, to = keys.size() * (p + 1) / parts;
    partRead[p] = db::GetStateFamily(stores, family, keys.subspan(from, to - from));
  });
  if (parts == 1) return std::move(partRead[0]);
  std::vector<db::leveldb::Value> values;
  values.reserve(keys.size());
  for (auto& r : partRead) {
    if (!r) return std::unexpected(r.error());
    for (auto& v : *r) values.push_back(std::move(v));
  }
  return values;
}

}  // namespace

std::shared_ptr<CountAhead> CollectCountAhead(std::shared_ptr<const std::vector<TxItrPtr>> txs, uint64_t height) {
  if (!txs) return nullptr;
  // Without one (no memory for it), the count collects itself.
  try {
    auto ahead = std::make_shared<CountAhead>(std::move(txs), height);
    utils::RunGuarded([ahead] {
      // Ended even when collecting threw: the count then collects itself.
      struct Ended {
        CountAhead& a;
        ~Ended() { a.Ended(); }
      } ended{*ahead};
      ahead->Collect();
    });
    return ahead;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void JoinCountAhead(CountAhead& ahead) { ahead.Join(); }

// ---- TxList ----

void TxList::AddTx(const TxItrPtr& tx) {
  uint64_t spend = tx->GetSpend();
  std::unique_lock lock(lock_);
  txs_.push_back(tx);
  lockNotspendTotal_ += spend;
}

void TxList::DelTx(const TxItrPtr& tx) {
  const std::string& hash = tx->GetHash();
  std::unique_lock lock(lock_);
  auto it = std::find_if(txs_.begin(), txs_.end(), [&](const TxItrPtr& t) { return t->GetHash() == hash; });
  if (it == txs_.end()) return;
  // A class whose spend changed after filing must not wrap the total.
  lockNotspendTotal_ = LedgerSubFloor(lockNotspendTotal_, (*it)->GetSpend());
  txs_.erase(it);
  if (txs_.empty()) std::vector<TxItrPtr>().swap(txs_);
}

size_t TxList::GetLen() const {
  std::shared_lock lock(lock_);
  return txs_.size();
}

std::pair<uint64_t, uint64_t> TxList::GetLockTotal() const {
  std::shared_lock lock(lock_);
  return {lockNotspendTotal_, lockVoteRewardTotal_};
}

std::optional<BigNonce> TxList::LastNonce() {
  std::unique_lock lock(lock_);
  if (txs_.empty()) return std::nullopt;
  auto& vin = txs_.back()->GetVin();
  if (vin.empty()) return std::nullopt;
  return vin[0].Nonce;
}

std::vector<TxItrPtr> TxList::Expired(uint64_t height, int64_t time) {
  std::vector<TxItrPtr> out;
  std::unique_lock lock(lock_);
  for (const auto& tx : txs_) {
    uint64_t l = tx->GetLockHeight();
    bool passed = l <= cfg::Wallet_frozen_time_min ? l <= height : time >= 0 && l <= static_cast<uint64_t>(time);
    if (passed) out.push_back(tx);
  }
  return out;
}

// ---- BalanceManager ----

BalanceManager::BalanceManager(std::shared_ptr<LedgerSteps> steps, LedgerChain chain)
    : steps_(std::move(steps)), chain_(std::move(chain)) {
  assert(steps_ && "a ledger is built with its chain's steps (NewLedgerSteps)");
  if (!chain_.Parts) chain_.Parts = std::make_shared<ChainParts>();
}

int64_t BalanceManager::NtpNow() const {
  if (chain_.GetNtpTime) return chain_.GetNtpTime();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(rive2duraz::ntp::GetNtpTime().time_since_epoch())
      .count();
}

Status BalanceManager::CountBalanceForBlock(BlockHeadVO& bhvo, CountPlan* plan) {
  if (auto st = countBlock(bhvo, plan); !st) return st;
  std::string key(cfg::BlockHeight);
  key += std::to_string(bhvo.BH.Height);
  (void)Stores().main->Set(key, bhvo.BH.Hash);
  return {};
}

Status BalanceManager::countBlock(BlockHeadVO& bhvo, CountPlan* plan) {
  const BlockHead& bh = bhvo.BH;
  // Until the balances are written a failed read can still refuse the
  // block: what was changed of it until then is put back, so that it is
  // counted again from where it started.
  CountUndo undo(Stores());
  auto refuse = [&](const Status& st) {
    undo.Undo();
    countTotal_.fetch_sub(1, std::memory_order_acq_rel);
    Log().Error("count block stopped height:{} {}", bh.Height, st.error().message());
    return st;
  };
  Step(1);
  uint64_t total = countTotal_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (bh.Height == total) {
    Log().Info("count block group:{} height:{} total:{} {}", bh.GroupHeight, bh.Height, total,
               utils::HexEncode(bh.Hash));
  } else {
    Log().Error("count block group:{} height:{} total:{} Unequal", bh.GroupHeight, bh.Height, total);
  }
  Step(2);
  SaveTxToBlockHead(bhvo);
  Step(3);
  // Ascending class order: classes 38 to 40 touch the same orders and locks,
  // so every node must count them alike.
  Status counted;
  ForEachTransactionCtrl([&](uint64_t, TxController& c) {
    if (counted) counted = c.CountBalance(&otherDeposit, bhvo, Stores(), TxRules());
  });
  if (!counted) return refuse(counted);
  Step(4);
  if (auto st = steps_->distributeReward(*this, bhvo); !st) return refuse(st);
  Step(5);
  if (auto st = steps_->countDepositAndVote(*this, bhvo); !st) return refuse(st);
  Step(6);
  if (auto st = steps_->countCommunityVoteReward(*this, bhvo); !st) return refuse(st);
  Step(7);
  // Not put back on a refusal: the recount removes the same locks again.
  CleanCacheTx(bhvo);
  Step(8);
  int64_t start = NtpNow();
  if (auto st = CountBalancesNew(bhvo, plan); !st) {
    // Marking the block counted would lose its balance changes for good:
    // stop here, so that it is counted again.
    return refuse(st);
  }
  // A transaction's count that could not read (its own error path is none).
  if (auto st = undo.Refused(); !st) return refuse(st);
  if (NtpNow() - start > int64_t{1'000'000'000}) Log().Info("countBalancesNew time too long");
  // The undo stays open through the release of frozen amounts: a read that
  // fails in any step below refuses the block as one in the steps above
  // does, so that no step is left counted twice or not at all.
  Step(9);
  steps_->CountContract(*this, bhvo);
  if (auto st = undo.Refused(); !st) return refuse(st);
  Step(10);
  steps_->countNFT(*this, bhvo);
  if (auto st = undo.Refused(); !st) return refuse(st);
  Step(11);
  steps_->CountMultTx(*this, bhvo);
  if (auto st = undo.Refused(); !st) return refuse(st);
  Step(12);
  steps_->countDepositFreeGas(*this, bhvo);
  if (auto st = undo.Refused(); !st) return refuse(st);
  Step(13);
  countTxHistory(bhvo);
  if (auto st = undo.Refused(); !st) return refuse(st);
  Step(14);
  if (auto st = Unfrozen(bh.Height > 0 ? bh.Height - 1 : 0, bh.Time); !st) return refuse(st);
  if (auto st = undo.Refused(); !st) return refuse(st);
  undo.Keep();
  // The order book's upkeep and matching read no store and change only
  // what the count already holds.
  Step(15);
  steps_->handlePool(*this);
  steps_->Matching(*this);
  return {};
}

void BalanceManager::SaveTxToBlockHead(BlockHeadVO& bhvo) {
  if (bhvo.BH.Hash.empty()) bhvo.BH.BuildBlockHash();
  std::vector<db::leveldb::KVView> pairs;
  pairs.reserve(bhvo.Txs.size());
  for (const auto& tx : bhvo.Txs) {
    if (!tx) continue;
    if (tx->GetHash().empty()) tx->BuildHash();
    pairs.push_back({tx->GetHash(), bhvo.BH.Hash});
  }
  (void)Stores().state->SetJoined(cfg::DBKEY_tx_blockhash, pairs);
}

void BalanceManager::CleanCacheTx(const BlockHeadVO& bhvo) {
  if (bhvo.BH.Height == 1) return;
  // Mostly nothing is locked: no look-up per transaction then.
  if (cacheTxlock.Size() == 0) return;
  for (const auto& tx : bhvo.Txs) {
    if (tx && tx->Class() != cfg::Wallet_tx_type_mining) DelLockTx(tx);
  }
}

void BalanceManager::countTxAveGasLocked(uint64_t gas) {
  if (txAveGas_.Index >= txAveGas_.AllGas.size()) txAveGas_.Index = 0;
  txAveGas_.AllGas[txAveGas_.Index] = gas;
  ++txAveGas_.Index;
}

void BalanceManager::countTxAveGas(uint64_t gas) {
  std::unique_lock lock(gasMu_);
  countTxAveGasLocked(gas);
}

void BalanceManager::countTxAveGasOfGases(const std::vector<uint64_t>& gases) {
  // One lock for the block: the ring takes its gases in block order.
  std::unique_lock lock(gasMu_);
  for (uint64_t g : gases) countTxAveGasLocked(g);
}

TxAveGas BalanceManager::GetTxAveGas() const {
  std::shared_lock lock(gasMu_);
  return txAveGas_;
}

void BalanceManager::SetTxAveGas(const TxAveGas& g) {
  std::unique_lock lock(gasMu_);
  txAveGas_ = g;
}

void BalanceManager::AdoptSnapshot(BalanceManager& from) {
  if (&from == this) return;
  depositWitness.Swap(from.depositWitness);
  depositCommunity.Swap(from.depositCommunity);
  depositLight.Swap(from.depositLight);
  depositVote.Swap(from.depositVote);
  witnessVote.Swap(from.witnessVote);
  communityVote.Swap(from.communityVote);
  otherDeposit.Names.Swap(from.otherDeposit.Names);
  addBlockNum.Swap(from.addBlockNum);
  addBlockReward.Swap(from.addBlockReward);
  blockIndex.Swap(from.blockIndex);
  witnessRatio.Swap(from.witnessRatio);
  witnessRewardPool.Swap(from.witnessRewardPool);
  communityRewardPool.Swap(from.communityRewardPool);
  nameNetRewardPool.Swap(from.nameNetRewardPool);
  witnessMapCommunitys.Swap(from.witnessMapCommunitys);
  communityMapLights.Swap(from.communityMapLights);
  lastVoteOp.Swap(from.lastVoteOp);
  addrReward.Swap(from.addrReward);
  freeGasAddrSet.Swap(from.freeGasAddrSet);
  cacheTxlock.Clear();
  tmpCacheContract.Clear();
  lastDistributeHeight.store(from.lastDistributeHeight.load());
  importBlockHeight.store(0);
  SetCountTotal(from.CountTotal());
  SetNodeWitness(from.GetDepositIn());
  SetTxAveGas(from.GetTxAveGas());
  lastUnfrozenTime_.reset();
  std::shared_ptr<event::EventBus> old = std::exchange(eventBus_, from.eventBus_);
  if (old && old != eventBus_) old->Close();
}

Status BalanceManager::CountBalancesNew(const BlockHeadVO& bhvo, CountPlan* plan) {
  const uint64_t height = bhvo.BH.Height;
  const size_t n = bhvo.Txs.size();
  LedgerCollected got;
  // The slots collected ahead; their entries lead the lists, in order.
  std::vector<char> covered;
  const LedgerNonceWrites* aheadNonces = nullptr;
  CountAhead* ahead = plan ? plan->CountAheadFor(bhvo) : nullptr;
  if (ahead && !ahead->TakeInto(bhvo, got, covered, aheadNonces)) covered.clear();
  const size_t changesAhead = got.changes.size(), noncesAhead = got.nonces.size();
  got.changes.reserve(std::max(got.changes.size(), 2 * n));
  got.nonces.reserve(std::max(got.nonces.size(), n));
  // Classes that hand their changes straight over are counted here, in
  // place: no task and no maps per transaction. The summing below makes
  // the order of the entries irrelevant.
  std::vector<TxItrPtr> mapped;
  for (size_t i = 0; i < n; ++i) {
    const TxItrPtr& tx = bhvo.Txs[i];
    if (!tx) continue;
    if (tx->GetHash().empty()) tx->BuildHash();
    if (!covered.empty() && covered[i]) continue;
    if (!tx->CountTxItemsInto(height, got)) mapped.push_back(tx);
  }
  // A few others (a block's reward) are counted here too: handing them to
  // the pool costs more than they do, and on busy processors the pool's
  // thread may wait for its turn for milliseconds. A throwing one is
  // reported as the pool's guard reports it, and counts nothing.
  // The lists point into the results: they stay until the end.
  std::vector<TxItemCountMap> inPlace;
  if (mapped.size() <= kLedgerInPlace) {
    inPlace.reserve(mapped.size());
    for (const auto& tx : mapped) {
      try {
        inPlace.push_back(tx->CountTxItemsIn(height, Stores()));
      } catch (...) {
        utils::PrintPanicStack(std::cout);
        continue;
      }
      try {
        got.Add(inPlace.back());
      } catch (...) {
        utils::PrintPanicStack(std::cout);
        Log().Error("count balances collect failed");
        return utils::Fail(kErrCountCollect);
      }
    }
    mapped.clear();
  }
  // The others: one task per transaction, queued as one burst so the pool
  // starts threads only as the work needs them; each task holds a token
  // while it computes, so no more than the bound run at once.
  const std::ptrdiff_t bound = static_cast<std::ptrdiff_t>(6 * ChainCpuCount());
  LedgerRound round(mapped, height, Stores(), bound);
  if (!mapped.empty()) {
    std::latch done(1);
    bool collected = false;
    utils::RunGuarded([&] {
      struct Done {
        std::latch& l;
        ~Done() { l.count_down(); }
      } signal{done};
      round.Collect([&](const TxItemCountMap& one) { got.Add(one); });
      collected = true;
    });
    std::vector<std::function<void()>> tasks;
    tasks.reserve(mapped.size());
    for (size_t i = 0; i < mapped.size(); ++i) tasks.emplace_back([r = &round, i] { r->Count(i); });
    utils::RunGuardedBatch(std::move(tasks));
    done.wait();
    // A collector that failed (out of memory) left the lists short: the
    // tasks still run against this frame, so wait for them before failing.
    if (!collected) round.WaitDelivered();
    // Every task has released its token once the last result is in; take
    // them all back so none still touches this frame.
    for (std::ptrdiff_t i = 0; i < bound; ++i) round.tokens.acquire();
    if (!collected) {
      Log().Error("count balances collect failed");
      return utils::Fail(kErrCountCollect);
    }
  }

  // Per address in key order (ascending reads stay in the store blocks the
  // previous ones read), its changes summed per frozen height.
  auto& changes = got.changes;
  LedgerSortFrom(changes, changesAhead, LedgerChangeBefore);
  std::vector<std::pair<size_t, size_t>> ranges;  // summed changes of keys[i] in changes
  // The addresses side by side in key order, ends[i] closing the i-th: the
  // reads and writes below take them from one stream, not from every
  // transaction's own bytes.
  std::string flat;
  // Addresses mostly share one length: no regrowth copies the stream.
  if (!changes.empty()) flat.reserve(changes.size() * changes.front().addr->size());
  std::vector<size_t> ends;
  ends.reserve(changes.size());
  size_t out = 0;
  LedgerGroups(
      changes,
      [](const LedgerChange& a, const LedgerChange& b) {
        int c = a.addr->compare(*b.addr);
        return c < 0 || (c == 0 && a.frozenHeight < b.frozenHeight);
      },
      [&](size_t from, size_t to) {
        const std::string* addr = changes[from].addr;
        const size_t first = out;
        for (size_t i = from; i < to;) {
          LedgerChange sum = changes[i++];
          for (; i < to && changes[i].frozenHeight == sum.frozenHeight; ++i) {
            // Two's-complement sum: counting never traps on a hostile block.
            sum.change =
                static_cast<int64_t>(static_cast<uint64_t>(sum.change) + static_cast<uint64_t>(changes[i].change));
          }
          changes[out++] = sum;
        }
        flat.append(*addr);
        ends.push_back(flat.size());
        ranges.emplace_back(first, out);
      });
  std::vector<std::string_view> keys;  // the addresses, read under DBKEY_addr_value
  keys.reserve(ends.size());
  for (size_t i = 0, from = 0; i < ends.size(); from = ends[i++]) {
    keys.emplace_back(flat.data() + from, ends[i] - from);
  }
  std::map<std::string, std::vector<FrozenValue>> frozen;
  std::vector<std::pair<std::string_view, uint64_t>> balances;
  balances.reserve(keys.size());
  if (!keys.empty()) {
    auto read = readFamily(Stores(), cfg::DBKEY_addr_value, keys);
    if (!read) {
      // Changes written onto balances that were not read would wipe them;
      // nothing of the block is written, so that it can be counted again.
      Log().Error("count balances read failed: {}", read.error().message());
      return utils::Fail(read.error());
    }
    std::vector<db::leveldb::Value> values = std::move(*read);
    const auto* stored = &values;
    for (size_t i = 0; i < keys.size(); ++i) {
      __int128 delta = 0;
      bool touched = false;
      for (size_t j = ranges[i].first; j < ranges[i].second; ++j) {
        const uint64_t fh = changes[j].frozenHeight;
        const int64_t change = changes[j].change;
        if (height < fh) {
          std::string addr(keys[i]);
          frozen[addr].push_back(FrozenValue{.Addr = addr, .Value = change, .FrozenHeight = fh});
        } else if (change != 0) {
          delta += change;
          touched = true;
        }
      }
      if (!touched) continue;
      const auto& v = (*stored)[i];
      __int128 next = static_cast<__int128>(v ? utils::BytesToUint64(*v) : 0) + delta;
      if (next < 0) {
        Log().Error("balance underflow {}", AddressCoin(std::string(keys[i])).B58String());
        next = 0;
      } else if (next > static_cast<__int128>(UINT64_MAX)) {
        next = UINT64_MAX;
      }
      balances.emplace_back(keys[i], static_cast<uint64_t>(next));
    }
  }
  if (auto st = db::SetNotSpendBalanceList(Stores(), balances); !st) {
    Log().Error("count balances write failed: {}", st.error().message());
    return st;
  }
  if (auto st = handleFrozenHeightBalance(Stores(), frozen); !st) return st;
  // In block order, whatever order the tasks ended in, so every node keeps
  // the same ring; once nothing can refuse the count.
  std::vector<uint64_t> gases;
  for (const auto& tx : bhvo.Txs) {
    if (tx && tx->Class() == cfg::Wallet_tx_type_pay) gases.push_back(tx->GetGas());
  }
  CountUndo::WhenKept([this, gases = std::move(gases)] { countTxAveGasOfGases(gases); });
  // Per address the larger nonce wins.
  auto& nonces = got.nonces;
  LedgerSortFrom(nonces, noncesAhead, LedgerNonceBefore);
  // The ahead's writes hold when the block added no nonce of its own.
  LedgerNonceWrites own;
  const LedgerNonceWrites* writes = &own;
  if (aheadNonces && noncesAhead == nonces.size()) {
    writes = aheadNonces;
  } else {
    LedgerBestNonces(nonces, own);
  }
  for (const auto& e : db::SetAddrNonceBytes(Stores(), writes->pairs)) Log().Error("SetAddrNonce error:{}", e.message());
  return {};
}

void BalanceManager::countTxHistory(const BlockHeadVO& bhvo) {
  uint64_t gas = 0;
  for (const auto& tx : bhvo.Txs) {
    if (!tx) continue;
    if (tx->GetHash().empty()) tx->BuildHash();
    tx->CountTxHistory(bhvo.BH.Height, TxRules());
    gas += tx->GetGas();
  }
  uint64_t reward = cfg::ClacRewardForBlockHeightFun(bhvo.BH.Height);
  uint64_t sum = gas + reward;
  addMinerData(bhvo.BH.Witness, sum, bhvo.BH.Hash);
  if (bhvo.BH.Height == 1) {
    NoteEntry(witnessRewardPool, bhvo.BH.Witness.Bytes());
    witnessRewardPool.Compute(bhvo.BH.Witness.Bytes(), [&](const std::shared_ptr<const BigInt>& cur) {
      return std::make_shared<const BigInt>((cur ? *cur : BigInt(0)) + sum);
    });
  }
}

void BalanceManager::addMinerData(const AddressCoin& witness, uint64_t reward, const std::string& blockHash) {
  const std::string t = witness.B58String();
  NoteEntry(addBlockNum, t);
  NoteEntry(addBlockReward, t);
  addBlockNum.Store(t, std::make_shared<const uint64_t>(LedgerLoadU64(addBlockNum, t) + 1));
  addBlockReward.Store(t, std::make_shared<const uint64_t>(LedgerLoadU64(addBlockReward, t) + reward));
  (void)addMinerTxToDb(witness, blockHash);
}

Status BalanceManager::addMinerTxToDb(const AddressCoin& witness, const std::string& blockHash) {
  const std::string l = LedgerLower(witness.B58String());
  uint64_t index = LedgerLoadU64(blockIndex, l) + 1;
  NoteEntry(blockIndex, l);
  blockIndex.Store(l, std::make_shared<const uint64_t>(index));
  auto r = Stores().state->HSet(db::HistoryRecordKey(cfg::Miner_history_tx, l), utils::Uint64ToBytes(index),
                                 blockHash);
  if (!r) return utils::Fail(r.error());
  return {};
}

std::pair<uint64_t, TxItem> BalanceManager::BuildPayVinNew(const std::optional<AddressCoin>& src, uint64_t amount) {
  if (src && !src->Bytes().empty()) {
    uint64_t value = std::get<0>(GetBalanceForAddrSelf(*src));
    return {value, TxItem{.Addr = *src, .Value = value, .Name = {}}};
  }
  std::vector<std::shared_ptr<keystore::adapter::AddressInfo>> all;
  if (chain_.Keystore) all = chain_.Keystore->GetAddrAll();
  uint64_t value = 0;
  TxItem item;
  for (const auto& info : all) {
    if (!info) continue;
    uint64_t spendable = std::get<0>(GetBalanceForAddrSelf(info->Addr));
    value = LedgerSubFloor(spendable, FindLockTotalByAddr(info->Addr).first);
    item = TxItem{.Addr = info->Addr, .Value = value, .Name = {}};
    if (spendable >= amount && value >= amount) return {value, item};
  }
  return {value, item};
}

std::vector<std::string> BalanceManager::SetCacheContract(const std::vector<std::string>& add,
                                                          const std::vector<std::string>& del) {
  for (const auto& a : add) tmpCacheContract.Store(a, std::make_shared<const bool>(true));
  for (const auto& d : del) tmpCacheContract.Delete(d);
  std::vector<std::string> out;
  for (auto& [k, v] : tmpCacheContract.Entries()) out.push_back(k);
  return out;
}

std::shared_ptr<const TxItem> BalanceManager::GetDepositIn() const {
  std::lock_guard lock(nodeWitnessMu_);
  return nodeWitness_;
}

std::optional<uint64_t> BalanceManager::OwnDepositIn() const {
  auto own = GetDepositIn();
  if (!own) return std::nullopt;
  return own->Value;
}

std::optional<uint64_t> BalanceManager::CommunityDeposit(const std::string& addr) const {
  auto rec = depositCommunity.Load(addr);
  if (!rec) return std::nullopt;
  return rec->Value;
}

std::optional<std::pair<AddressCoin, uint64_t>> BalanceManager::LightVote(const std::string& addr) const {
  auto rec = depositVote.Load(addr);
  if (!rec) return std::nullopt;
  return std::pair(rec->WitnessAddr, rec->Value);
}

std::optional<size_t> BalanceManager::CommunityLights(const std::string& addr) const {
  auto lights = communityMapLights.Load(addr);
  if (!lights) return std::nullopt;
  return lights->size();
}

std::optional<uint64_t> BalanceManager::LightDeposit(const std::string& addr) const {
  auto rec = depositLight.Load(addr);
  if (!rec) return std::nullopt;
  return rec->Value;
}

std::optional<uint64_t> BalanceManager::LastVoteOp(const std::string& addr) const {
  auto last = lastVoteOp.Load(addr);
  if (!last) return std::nullopt;
  return *last;
}

void BalanceManager::SetNodeWitness(std::shared_ptr<const TxItem> item) {
  if (CountUndo* undo = CountUndo::Current()) {
    undo->Note([this, was = GetDepositIn()] {
      std::lock_guard lock(nodeWitnessMu_);
      nodeWitness_ = was;
    });
  }
  std::lock_guard lock(nodeWitnessMu_);
  nodeWitness_ = std::move(item);
}

std::shared_ptr<const DepositInfo> BalanceManager::GetDepositWitness(const AddressCoin& a) const {
  return LedgerLoadDeposit(depositWitness, a);
}
std::shared_ptr<const DepositInfo> BalanceManager::GetDepositCommunity(const AddressCoin& a) const {
  return LedgerLoadDeposit(depositCommunity, a);
}
std::shared_ptr<const DepositInfo> BalanceManager::GetDepositLight(const AddressCoin& a) const {
  return LedgerLoadDeposit(depositLight, a);
}
std::shared_ptr<const DepositInfo> BalanceManager::GetDepositVote(const AddressCoin& a) const {
  return LedgerLoadDeposit(depositVote, a);
}

std::vector<DepositInfo> BalanceManager::GetAllLights() const {
  std::vector<DepositInfo> out;
  for (auto& [k, v] : depositLight.Entries()) out.push_back(*v);
  return out;
}

std::pair<uint64_t, uint64_t> BalanceManager::GetAddBlockNum(const std::string& addrText) const {
  return {LedgerLoadU64(addBlockNum, addrText), LedgerLoadU64(addBlockReward, addrText)};
}

uint64_t BalanceManager::GetBlockIndex(std::string_view addrText) const {
  return LedgerLoadU64(blockIndex, LedgerLower(std::string(addrText)));
}

// ---- vote and role maps ----

namespace {

void LedgerAppend(ShardedMap<std::string, const BalanceManager::Addresses>& m, const AddressCoin& key,
            const AddressCoin& v) {
  NoteEntry(m, key.Bytes());
  auto cur = m.Load(key.Bytes());
  auto next = std::make_shared<BalanceManager::Addresses>(cur ? *cur : BalanceManager::Addresses{});
  next->push_back(v);
  m.Store(key.Bytes(), std::move(next));
}

void LedgerRemoveAll(ShardedMap<std::string, const BalanceManager::Addresses>& m, const AddressCoin& key,
               const AddressCoin& v) {
  auto cur = m.Load(key.Bytes());
  if (!cur) return;
  NoteEntry(m, key.Bytes());
  auto next = std::make_shared<BalanceManager::Addresses>();
  for (const auto& a : *cur) {
    if (a.Bytes() != v.Bytes()) next->push_back(a);
  }
  m.Store(key.Bytes(), std::move(next));
}

uint64_t LedgerUpdateVote(ShardedMap<std::string, const uint64_t>& m, const AddressCoin& a, uint64_t v, bool isAdd) {
  NoteEntry(m, a.Bytes());
  auto cur = m.Load(a.Bytes());
  // An address without a total starts from v either way; callers subtract
  // only what they added, and a wrap would rank a witness first.
  uint64_t next = !cur ? v : isAdd ? *cur + v : LedgerSubFloor(*cur, v);
  m.Store(a.Bytes(), std::make_shared<const uint64_t>(next));
  return next;
}

}  // namespace

void BalanceManager::setWitnessMapCommunitys(const AddressCoin& w, const AddressCoin& c) {
  LedgerAppend(witnessMapCommunitys, w, c);
}
void BalanceManager::setCommunityMapLights(const AddressCoin& c, const AddressCoin& l) {
  LedgerAppend(communityMapLights, c, l);
}
void BalanceManager::removeWitnessMapCommunitys(const AddressCoin& w, const AddressCoin& c) {
  LedgerRemoveAll(witnessMapCommunitys, w, c);
}
void BalanceManager::removeCommunityMapLights(const AddressCoin& c, const AddressCoin& l) {
  LedgerRemoveAll(communityMapLights, c, l);
}

void BalanceManager::updateCommunityVote(const AddressCoin& c, uint64_t v, bool isAdd) {
  LedgerUpdateVote(communityVote, c, v, isAdd);
}

void BalanceManager::updateWitnessVote(const AddressCoin& w, uint64_t v, bool isAdd) {
  if (CountUndo* undo = CountUndo::Current(); undo && chain_.SetWitnessVoteNum) {
    undo->Note([this, w, was = LedgerLoadU64(witnessVote, w.Bytes())] { chain_.SetWitnessVoteNum(w, was); });
  }
  uint64_t next = LedgerUpdateVote(witnessVote, w, v, isAdd);
  if (chain_.SetWitnessVoteNum) chain_.SetWitnessVoteNum(w, next);
}

uint16_t BalanceManager::GetDepositRate(const AddressCoin& a) const {
  auto p = witnessRatio.Load(a.Bytes());
  return p ? *p : 0;
}
uint64_t BalanceManager::GetWitnessVote(const AddressCoin& a) const { return LedgerLoadU64(witnessVote, a.Bytes()); }
uint64_t BalanceManager::GetCommunityVote(const AddressCoin& a) const { return LedgerLoadU64(communityVote, a.Bytes()); }
uint64_t BalanceManager::GetLastVoteOp(const AddressCoin& a) const { return LedgerLoadU64(lastVoteOp, a.Bytes()); }
BigInt BalanceManager::GetAddrReward(const AddressCoin& a) const {
  auto p = addrReward.Load(a.Bytes());
  return p ? *p : BigInt(0);
}

void BalanceManager::countRewardContract(TxItr& tx) {
  if (tx.Class() != cfg::Wallet_tx_type_contract) return;
  auto& vin = tx.GetVin();
  auto& vout = tx.GetVout();
  if (vin.empty() || vout.empty()) return;
  auto reward = chain_.RewardContract ? chain_.RewardContract() : std::nullopt;
  if (!reward || vout[0].Address.Bytes() != reward->Bytes()) return;
  std::string payload = tx.GetPayload();
  if (payload.size() < 4) return;
  if (utils::HexEncode(std::string_view(payload).substr(0, 4)) != "4afe2f80") return;
  // setRate(uint8): one 32-byte word whose value fits 8 bits.
  if (payload.size() < 36) return;
  std::string_view word = std::string_view(payload).substr(4, 32);
  if (word.find_first_not_of('\0') < 31) return;
  NoteEntry(witnessRatio, vin[0].GetPukToAddr().Bytes());
  witnessRatio.Store(vin[0].GetPukToAddr().Bytes(), std::make_shared<const uint16_t>(uint8_t(word[31])));
}

// ---- lock lists ----

BigNonce BalanceManager::FindNonce(const AddressCoin& a) {
  BigNonce nonce = 0;
  if (auto list = cacheTxlock.Load(a.Bytes())) {
    if (auto n = list->LastNonce()) nonce = *n;
  }
  if (nonce == 0) {
    auto stored = db::GetAddrNonce(Stores(), a.Bytes());
    if (!stored) {
      Log().Info("GetAddrNonce error:{}", stored.error().message());
      nonce = 0;
    } else {
      nonce = *stored;
    }
  }
  return nonce;
}

void BalanceManager::AddLockTx(const TxItrPtr& tx) {
  const AddressCoin* s = tx ? LedgerSender(*tx) : nullptr;
  if (!s) return;
  // Under the key's shard lock, so a concurrent removal of an emptied list
  // cannot orphan the list this transaction joins.
  cacheTxlock.Compute(s->Bytes(), [&](std::shared_ptr<TxList> cur) {
    if (!cur) cur = std::make_shared<TxList>();
    cur->AddTx(tx);
    return cur;
  });
}

void BalanceManager::DelLockTx(const TxItrPtr& tx) {
  const AddressCoin* s = tx ? LedgerSender(*tx) : nullptr;
  if (!s) return;
  cacheTxlock.Compute(s->Bytes(), [&](std::shared_ptr<TxList> cur) -> std::shared_ptr<TxList> {
    if (!cur) return nullptr;
    cur->DelTx(tx);
    return cur->GetLen() == 0 ? nullptr : cur;
  });
}

std::pair<uint64_t, uint64_t> BalanceManager::FindLockTotalByAddr(const AddressCoin& a) const {
  auto list = cacheTxlock.Load(a.Bytes());
  return list ? list->GetLockTotal() : std::pair<uint64_t, uint64_t>{0, 0};
}

void BalanceManager::UnlockByHeight(uint64_t height, int64_t time) {
  std::vector<TxItrPtr> expired;
  for (auto& [k, list] : cacheTxlock.Entries()) {
    auto e = list->Expired(height, time);
    expired.insert(expired.end(), e.begin(), e.end());
  }
  for (const auto& tx : expired) DelLockTx(tx);
}

Status BalanceManager::Unfrozen(uint64_t height, int64_t time) {
  // A release that cannot be read is an error: the schedule of a height is
  // visited by one block only, so skipping it would keep its amounts
  // frozen for good.
  if (auto st = unFrozenHeight(Stores(), height); !st) return st;
  // Amounts frozen until a second: every second since the previous block up
  // to this block's time.
  std::optional<int64_t> prev = chain_.PrevBlockTime ? chain_.PrevBlockTime() : lastUnfrozenTime_;
  if (!prev) prev = lastUnfrozenTime_;
  if (prev && time > *prev) {
    for (int64_t s = std::max<int64_t>(*prev + 1, int64_t(cfg::Wallet_frozen_time_min)); s <= time; ++s) {
      if (auto st = unFrozenHeight(Stores(), static_cast<uint64_t>(s)); !st) return st;
    }
  }
  if (!lastUnfrozenTime_ || time > *lastUnfrozenTime_) {
    NoteValue(lastUnfrozenTime_);
    lastUnfrozenTime_ = time;
  }
  // Not put back on a refusal: the recount removes the same locks again.
  UnlockByHeight(height, time);
  return {};
}

// ---- state side ----

std::tuple<uint64_t, uint64_t, uint64_t> BalanceManager::GetBalanceForAddrSelf(const AddressCoin& a) const {
  if (!Stores().state) return {0, 0, 0};
  uint64_t s = db::GetNotSpendBalance(Stores(), a.Bytes()).second;
  uint64_t f = db::GetAddrFrozenValue(Stores(), a.Bytes());
  auto [l, r] = FindLockTotalByAddr(a);
  uint64_t p = chain_.getTokenFrozenBalance ? chain_.getTokenFrozenBalance({}, a) : 0;
  uint64_t t = chain_.GetTokenLockedBalance ? db::BigLow64(chain_.GetTokenLockedBalance({}, a)) : 0;
  // Without a floor an overspend would pass the import and pool checks.
  uint64_t spendable = LedgerSubFloor(LedgerSubFloor(LedgerSubFloor(s, l), p), t);
  uint64_t frozen = LedgerSubFloor(f + p, r);
  return {spendable, frozen, l + r + t};
}

std::tuple<uint64_t, uint64_t, uint64_t> BalanceManager::GetTokenNotSpendAndLockedBalance(
    std::string_view token, const AddressCoin& a) const {
  uint64_t p = chain_.getTokenFrozenBalance ? chain_.getTokenFrozenBalance(token, a) : 0;
  uint64_t t = chain_.GetTokenLockedBalance ? db::BigLow64(chain_.GetTokenLockedBalance(token, a)) : 0;
  uint64_t s = Stores().state ? db::BigLow64(db::getTokenNotSpendBalance(Stores(), token, a.Bytes())) : 0;
  unsigned __int128 held = static_cast<unsigned __int128>(p) + t;
  uint64_t spendable = s >= held ? static_cast<uint64_t>(s - held) : 0;
  return {spendable, p, t};
}

}  // namespace zelb_chain::mining
