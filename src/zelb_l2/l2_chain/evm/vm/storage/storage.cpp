/*
 * Carries out a frame's state accesses against two places: the external store, which receives
 * writes at once, and the frame's own result and caches, which answer later reads. Slot and code
 * reads look in the frame's maps first, so a frame sees its own writes there. Balance reads always
 * go to the external store, and the balance records serve only the result. When a child frame
 * succeeds, one of two merges folds its result into the caller's; they differ only in how slots
 * are joined.
 */
#include "zelb_l2/l2_chain/evm/vm/storage/storage.h"

#include <atomic>

#include "zelb_chain/evm/common/evmutils/int_big.h"
#include "zelb_l2/l2_chain/evm/vm/errors.h"

namespace zelb_l2::l2_chain::evm::vm::storage {

namespace eu = ::zelb_chain::evm::common::evmutils;

void BalanceRecord::Add(const Int& v) {
  low.Add(v);
  // The sum wrapped exactly when it is smaller than v: 2^256 - 1 plus 2 leaves 1, and 1 < 2. The
  // test must follow the addition.
  if (low.LT(v)) ++wraps;
}

void BalanceRecord::Sub(const Int& v) {
  // The borrow must be tested before low changes: 0 - 5 sets wraps to -1 and low to 2^256 - 5,
  // which Text joins again as -5.
  if (low.LT(v)) --wraps;
  low.Sub(v);
}

std::string BalanceRecord::Text() const {
  eu::BigInt x = eu::ToBig(low);
  x += eu::BigInt(wraps) << 256;
  return x.str();
}

namespace {

void MergeRest(const ResultCache& src, ResultCache& to) {
  for (const auto& [k, b] : src.Balance) {
    auto it = to.Balance.find(k);
    if (it == to.Balance.end()) {
      to.Balance.emplace(k, b);
    } else {
      // Only the low parts are added and Assign clears wraps, so records of -1 and 3 merge to 2. A
      // record the caller lacks is copied above with its wraps, and so may stay negative.
      Int sum = it->second.low;
      sum.Add(b.low);
      it->second.Assign(sum);
    }
  }
  for (const auto& [k, logs] : src.Logs) {
    auto& list = to.Logs[k];
    list.insert(list.end(), logs.begin(), logs.end());
  }
  for (const auto& [k, v] : src.Destructs) to.Destructs[k] = v;
}

}  // namespace

void MergeResultCache(const ResultCache& src, ResultCache& to) {
  // If the caller holds slots 01 and 02 and the child only 01, then 02 leaves the cache and its
  // next SLoad asks the external store.
  for (const auto& [addr, slots] : src.CachedData.raw()) to.CachedData.raw()[addr] = slots;
  MergeRest(src, to);
}

void MergeResultCache2211(const ResultCache& src, ResultCache& to) {
  for (const auto& [addr, slots] : src.CachedData.raw()) {
    auto& mine = to.CachedData.raw()[addr];
    for (const auto& [slot, v] : slots) mine[slot] = v;
  }
  MergeRest(src, to);
}

Int AddressCore(const AddressCoin& a) {
  const std::string& pre = config::AddrPre();
  const std::string& b = a.Bytes();
  // A shorter address would give substr fewer than 20 bytes, or a start past its end, which
  // throws.
  if (b.size() < pre.size() + 20) return Int();
  return Int::FromBytes(std::string_view(b).substr(pre.size(), 20));
}

utils::Result<Int> Storage::SLoad(const AddressCoin& address, const Int& slot) {
  if (external_ == nullptr) return utils::Fail(ErrStorageNotInitialized);
  const std::string& a = texts_.Of(address);
  std::string s = SlotKey(slot);
  // SStore fills this cache at version 220 as well, so a written slot is found here even when
  // reads are not cached.
  if (auto v = result_.CachedData.Get(a, s)) return *v;
  auto v = external_->Load(address, s);
  if (!v) return utils::Fail("no such data in the storage: " + v.error().message());
  if (external_->GetCurrentBlockVersion() != 220) result_.CachedData.Set(a, s, *v);
  return *v;
}

void Storage::SStore(const AddressCoin& address, const Int& slot, const Int& value) {
  std::string s = SlotKey(slot);
  result_.CachedData.Set(texts_.Of(address), s, value);
  external_->Store(address, s, value);
}

void Storage::BalanceModify(const AddressCoin& address, const Int& value, bool negative) {
  // try_emplace keeps an existing record, so changes add up from 0: -5 and then +7 give 2.
  auto [it, _] = result_.Balance.try_emplace(texts_.Of(address), BalanceRecord{.Address = address});
  if (negative) {
    it->second.Sub(value);
    external_->SubBalance(address, value);
  } else {
    it->second.Add(value);
    external_->AddBalance(address, value);
  }
}

void Storage::SubBalance(const AddressCoin& address, const Int& value) {
  // The L2 store never fails the read; a failing one counts as 0.
  Int now = external_->GetBalance(address).value_or(Int());
  // The balance must be read before the external write, or value would count twice. The new record
  // replaces any net change that BalanceModify had gathered.
  now.Sub(value);
  result_.Balance.insert_or_assign(texts_.Of(address), BalanceRecord{.Address = address, .low = now});
  external_->SubBalance(address, value);
}

void Storage::AddBalance(const AddressCoin& address, const Int& value) {
  Int now = external_->GetBalance(address).value_or(Int());
  now.Add(value);
  result_.Balance.insert_or_assign(texts_.Of(address), BalanceRecord{.Address = address, .low = now});
  external_->AddBalance(address, value);
}

void Storage::Transfer(const AddressCoin& from, const AddressCoin& to, const Int& amount) {
  SubBalance(from, amount);
  // Runs second so that it reads the balance SubBalance has written: a transfer of 4 from an
  // address to itself ends at 10 - 4 + 4 = 10.
  AddBalance(to, amount);
}

void Storage::Log(const AddressCoin& address, std::vector<std::string> topics, std::string data, const Context& ctx) {
  // One counter for the process: a run's frames share a thread, so its
  // logs are numbered in the order they were emitted.
  static std::atomic<uint64_t> next{1};
  result_.Logs[texts_.Of(address)].push_back(
      storage::Log{std::move(topics), std::move(data), ctx, next.fetch_add(1, std::memory_order_relaxed)});
}

void Storage::Destruct(const AddressCoin& address) {
  result_.Destructs[texts_.Of(address)] = AddressCore(address);
  external_->Suicide(address);
}

void Storage::SetCode(const AddressCoin& address, std::string code) {
  // The cache takes its copy before code is moved away. The size and hash caches are left as they
  // are.
  codeCache_[texts_.Of(address)] = code;
  external_->SetCode(address, std::move(code));
}

utils::Result<std::string> Storage::GetCode(const AddressCoin& address) {
  const std::string& a = texts_.Of(address);
  if (auto it = codeCache_.find(a); it != codeCache_.end()) return it->second;
  auto r = external_->GetCode(address);
  // Empty code is a success and is cached; an error is not, so the next call asks again.
  if (r) codeCache_.emplace(a, *r);
  return r;
}

namespace {

// Calls load only on a miss and stores only a success. A value of 0 is cached like any other.
template <typename F>
utils::Result<Int> Cached(Cache& cache, const std::string& key, F&& load) {
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  utils::Result<Int> r = load();
  if (r) cache.emplace(key, *r);
  return r;
}

}  // namespace

void Storage::SetCodeSize(const AddressCoin& address, const Int& size) { codeSizeCache_[texts_.Of(address)] = size; }

utils::Result<Int> Storage::GetCodeSize(const AddressCoin& address) {
  return Cached(codeSizeCache_, texts_.Of(address), [&] { return external_->GetCodeSize(address); });
}

void Storage::SetCodeHash(const AddressCoin& address, const Int& hash) { codeHashCache_[texts_.Of(address)] = hash; }

utils::Result<Int> Storage::GetCodeHash(const AddressCoin& address) {
  return Cached(codeHashCache_, texts_.Of(address), [&] { return external_->GetCodeHash(address); });
}

utils::Result<Int> Storage::GetBlockHash(const Int& number) {
  return Cached(blockHashCache_, SlotKey(number), [&] { return external_->GetBlockHash(number); });
}

}  // namespace zelb_l2::l2_chain::evm::vm::storage
