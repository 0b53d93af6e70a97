/*
 * Holds contract accounts in memory while code runs and writes the changed ones to the chain's
 * stores on Commit. getObj loads an account at its first use and caches it under its address text;
 * the setters change that cached object and mark it, and Commit writes the marked ones. Balance
 * and nonce also have records of their own, and on load those win over the values in the account
 * record. A failed read in getObj does not stop the caller: the account goes on with zero or empty
 * values, and ReadStatus reports the first such error.
 */
#include "zelb_chain/evm/storage/state.h"

#include <algorithm>
#include <string>

#include "rive2duraz/engine/log.h"
#include "utils/task_group.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/common/evmutils/tools.h"

namespace zelb_chain::evm::storage {
namespace {

using rive2duraz::engine::Log;
namespace cfg = zelb_chain::config;
namespace evmutils = common::evmutils;

std::string Key(std::string_view prefix, std::string_view rest) {
  std::string k;
  k.reserve(prefix.size() + rest.size());
  k.append(prefix);
  k.append(rest);
  return k;
}

// A balance or count: the stored unsigned 64 bits.
Int Word(uint64_t v) { return Int::FromUint64(v); }

}  // namespace

std::string SlotBytes(const Int& v) { return v.Bytes(); }

// Either store may be null: account reads then see nothing stored, while GetBlockHash reports an
// error.
Storage::Storage(const db::Stores& stores) : db_(stores.main), dbTemp_(stores.state) {}

// Loading has a side effect: an address with no stored record is marked as changed, so a later
// Commit writes it even if nothing else touches it.
std::unique_ptr<Storage> Storage::NewStorageWithCache(const db::Stores& stores,
                                                      const std::vector<AddressCoin>& addresses) {
  auto s = std::make_unique<Storage>(stores);
  for (const auto& a : addresses) s->getObj(a);
  return s;
}

// Keeps the first read error only, and no later good read here clears it. This is how a caller
// tells a zero that was stored from one that stands in for a failed read.
utils::Status Storage::ReadStatus() const {
  if (readFailed_) return utils::Fail(*readFailed_);
  return {};
}

// An absent nonce, a closed store and a failed read all give 0; only the failed read is noted in
// readFailed_.
uint64_t Storage::getNonce(const AddressCoin& address) {
  if (dbTemp_ == nullptr) return 0;
  auto r = dbTemp_->Get(Key(cfg::DBKEY_addr_nonce, address.Bytes()));
  if (!r && !readFailed_) readFailed_ = r.error();
  if (!r || !*r) return 0;
  return Int::FromBytes(**r).Uint64();
}

StateObject& Storage::getObj(const AddressCoin& address) {
  std::string text = address.B58String();
  if (auto it = cacheObj_.find(text); it != cacheObj_.end()) return it->second;

  StateObject obj;
  bool stored = false;
  if (dbTemp_ != nullptr) {
    auto r = dbTemp_->Get(Key(cfg::DBKEY_CONTRACT_OBJECT, address.Bytes()));
    if (!r && !readFailed_) readFailed_ = r.error();
    // An empty record counts as absent, so the account is set up as new below.
    if (r && *r && !(*r)->empty()) {
      // A record that does not decode is used as far as it decoded.
      (void)obj.Unmarshal(**r);
      stored = true;
    }
  }
  auto read = db::ReadNotSpendBalance(Stores(), address.Bytes());
  if (!read && !readFailed_) readFailed_ = read.error();
  const uint64_t balance = read.value_or(0);
  const uint64_t nonce = getNonce(address);
  // The separate balance and nonce records replace whatever the account record decoded to. No
  // change flag is raised here, since these values are already stored.
  if (stored) {
    obj.Balance = balance;
    obj.Nonce = nonce;
  } else {
    // A new account raises both flags, so Commit writes its balance and nonce records along with
    // the object.
    obj.Address = address.Bytes();
    obj.Balance = balance;
    obj.BalanceChange = true;
    obj.Nonce = nonce;
    obj.NonceChange = true;
    markChanged(text);
  }
  // The text is moved into the map here, so markChanged has to run before this.
  return cacheObj_.emplace(std::move(text), std::move(obj)).first->second;
}

// Goes through getObj, so crediting an unknown address creates its account.
void Storage::AddBalance(const AddressCoin& address, const Int& value) {
  StateObject& o = getObj(address);
  Int w = Word(o.Balance);
  w.Add(value);
  o.Balance = w.Uint64();
  o.BalanceChange = true;
  markChanged(address.B58String());
}

void Storage::SubBalance(const AddressCoin& address, const Int& value) {
  StateObject& o = getObj(address);
  Int w = Word(o.Balance);
  // Callers test CanTransfer first; a larger debit empties the balance
  // rather than wrapping it to nearly 2^64.
  if (w.LT(value)) {
    // A balance of 5 debited by 8 ends at 0.
    w = Int();
  } else {
    w.Sub(value);
  }
  // Nothing is cut off here: the result is never above the 64-bit balance it started from.
  o.Balance = w.Uint64();
  o.BalanceChange = true;
  markChanged(address.B58String());
}

// Adds to an account only if it is already cached. Any other needs no change, because getObj will
// read its balance from the store at first use.
void Storage::UpdateCacheObjBalance(const AddressCoin& address, const Int& value) {
  auto it = cacheObj_.find(address.B58String());
  if (it == cacheObj_.end()) return;
  Int w = Word(it->second.Balance);
  w.Add(value);
  it->second.Balance = w.Uint64();
  it->second.BalanceChange = true;
  markChanged(it->first);
}

// An amount equal to the balance passes. The receiver plays no part.
bool Storage::CanTransfer(const AddressCoin& from, const AddressCoin&, const Int& amount) {
  return !Word(getObj(from).Balance).LT(amount);
}

// With the salt fixed at zero, the address depends only on the caller, the transaction hash and
// the chain prefix.
AddressCoin Storage::CreateAddress(const AddressCoin& caller, const Transaction& tx, int32_t addrType) {
  return CreateFixedAddress(caller, Int(), tx, addrType);
}

// The creator is the second address; the caller is ignored. With a nonce of 4 it hashes the
// creator's bytes with 5 and stores 5, so the next call hashes different data.
AddressCoin Storage::CreateAddressV1(const AddressCoin&, const AddressCoin& address, const Transaction&, int32_t) {
  StateObject& o = getObj(address);
  const uint64_t n = o.Nonce + 1;
  const std::string data = Key(address.Bytes(), Int::FromUint64(n).Bytes());
  AddressCoin out = keystore::v2::coin_address::BuildAddr_old(cfg::AddrPre(), data);
  o.Nonce = n;
  o.NonceChange = true;
  markChanged(address.B58String());
  return out;
}

// Neither reads nor moves a nonce: the same caller, transaction hash, salt and prefix give the
// same address again.
AddressCoin Storage::CreateFixedAddress(const AddressCoin& caller, const Int& salt, const Transaction& tx, int32_t) {
  if (cfg::AddrPre().empty()) Log().Info("设置地址前缀");
  std::string data = caller.Bytes();
  data.append(tx.TxHash);
  data.append(salt.Bytes());
  return keystore::v2::coin_address::BuildAddr_old(cfg::AddrPre(), data);
}

AddressCoin Storage::CreateFixedAddressV1(const AddressCoin&, const AddressCoin& address, const Int& salt,
                                          const Transaction&, int32_t, std::string_view hash) {
  // Sets the "IM" default when the prefix is empty.
  const evmutils::Address a20 = evmutils::AddressCoinToAddress(address);
  const std::string saltBytes = salt.Bytes();
  const std::string a20Bytes = a20.Bytes();
  // Hashes the byte 0xff, the creator's machine address, the salt and the given hash, in that
  // order. The explicit length 1 makes the view exactly one byte.
  const std::string digest = evmutils::Keccak256ByDatas({std::string_view("\xff", 1), a20Bytes, saltBytes, hash});
  // The digest has 32 bytes; skipping 12 leaves the last 20 as the address.
  return evmutils::AddressToAddressCoin(std::string_view(digest).substr(12, 20));
}

utils::Result<Int> Storage::GetBalance(const AddressCoin& address) { return Word(getObj(address).Balance); }

// The key ends in the block number as decimal text, so block 5 ends in "5". A block with no record
// answers zero, not an error.
utils::Result<Int> Storage::GetBlockHash(const Int& block) {
  if (db_ == nullptr) return utils::Fail(db::kErrStoreNotOpen);
  auto r = db_->Get(Key(cfg::BlockHeight, std::to_string(block.Int64())));
  if (!r) return utils::Fail(r.error());
  if (!*r || (*r)->empty()) return Int();
  return Int::FromBytes(**r);
}

// A destroyed contract fails here, while GetCodeHash and GetCodeSize still answer from the cached
// object.
utils::Result<std::string> Storage::GetCode(const AddressCoin& address) {
  const StateObject& o = getObj(address);
  if (o.Suicide) return utils::Fail(ErrContractSuicided);
  return o.GetCode();
}

utils::Result<Int> Storage::GetCodeHash(const AddressCoin& address) { return Int::FromBytes(getObj(address).GetCodeHash()); }

utils::Result<Int> Storage::GetCodeSize(const AddressCoin& address) {
  return Int::FromUint64(getObj(address).GetCode().size());
}

// Slots come from the account object alone, with no store read per slot; one that was never set
// reads as zero.
utils::Result<Int> Storage::Load(const AddressCoin& address, const std::string& slot) {
  const StateObject& o = getObj(address);
  auto it = o.CacheStorage.find(slot);
  if (it == o.CacheStorage.end()) return Int();
  return Int::FromBytes(it->second);
}

// Code and hash are replaced together so that neither describes the other's old value.
void Storage::SetCode(const AddressCoin& address, std::string_view code) {
  StateObject& o = getObj(address);
  o.Code = std::string(code);
  o.CodeHash = evmutils::Keccak256(code);
  markChanged(address.B58String());
}

void Storage::Store(const AddressCoin& address, const std::string& slot, const Int& value) {
  StateObject& o = getObj(address);
  o.CacheStorage[slot] = SlotBytes(value);
  markChanged(address.B58String());
}

void Storage::Suicide(const AddressCoin& address) {
  StateObject& o = getObj(address);
  std::string text = address.B58String();
  // Must be tested before the flag is set: only an account not yet flagged enters destroyed_, so a
  // repeated call does not lower the contract count twice.
  if (!o.Suicide) destroyed_.insert(text);
  o.Suicide = true;
  markChanged(text);
}

// Never loads: null means the account has not been used through this object.
const StateObject* Storage::GetCacheObj(const AddressCoin& address) const {
  auto it = cacheObj_.find(address.B58String());
  return it == cacheObj_.end() ? nullptr : &it->second;
}

// May run on several tasks at once, so it only reads the object and adds to an atomic. A failed
// account record write is logged and the other records still go on.
void Storage::commitObject(const StateObject& obj, const std::string& text, std::atomic<int64_t>& destroyed,
                           bool countDestroyed) {
  if (writerStartedForTest) writerStartedForTest();
  if (obj.BalanceChange) (void)db::SetNotSpendBalance(Stores(), obj.GetAddress(), obj.Balance);
  if (obj.NonceChange && dbTemp_ != nullptr) {
    (void)dbTemp_->Set(Key(cfg::DBKEY_addr_nonce, obj.GetAddress()), Int::FromUint64(obj.Nonce).Bytes());
  }
  // Encoding a record in memory cannot fail; "编码失败" has nothing to report.
  std::string encoded = obj.Marshal();
  if (dbTemp_ == nullptr) {
    Log().Error("保存账户对象失败{} {}", db::kErrStoreNotOpen.message(), text);
  } else if (auto st = dbTemp_->SetValue(Key(cfg::DBKEY_CONTRACT_OBJECT, obj.GetAddress()), std::move(encoded));
             !st) {
    Log().Error("保存账户对象失败{} {}", st.error().message(), text);
  }
  if (obj.Suicide && countDestroyed) destroyed.fetch_add(1, std::memory_order_relaxed);
}

void Storage::Commit() {
  // Gathered before any writer starts, so the writers need not look into the maps. The pointers
  // lead into cacheObj_, which must not change until all shares are done.
  struct Job {
    const StateObject* obj;
    const std::string* text;
    bool countDestroyed;
  };
  std::vector<Job> jobs;
  jobs.reserve(upObj_.size());
  for (const std::string& text : upObj_) {
    auto it = cacheObj_.find(text);
    if (it == cacheObj_.end()) continue;
    jobs.push_back({&it->second, &it->first, destroyed_.contains(text)});
  }
  // Each writer writes one share of the records. The stores' overlay takes
  // one lock per write, so writers beside each other mostly wait for it: a
  // writer is worth adding only for a large share. The calling task writes
  // the first share itself rather than wait idle for a pool task.
  std::atomic<int64_t> destroyed{0};
  // Rounds up, then keeps at least one writer. If recordsPerWriter_ were 100, 250 jobs would give
  // (250 + 99) / 100 = 3 writers, before the cap.
  const size_t writers = std::clamp<size_t>((jobs.size() + recordsPerWriter_ - 1) / recordsPerWriter_, 1,
                                            kCommitWriters);
  auto share = [this, &jobs, &destroyed, writers](size_t w) {
    // Each writer steps by the number of writers: of three, writer 1 takes jobs 1, 4, 7 and so on,
    // so no job is written twice.
    for (size_t i = w; i < jobs.size(); i += writers) {
      commitObject(*jobs[i].obj, *jobs[i].text, destroyed, jobs[i].countDestroyed);
    }
  };
  // The writers' writes are noted by the undo of a count, if one is open.
  const db::UndoToken undo = db::CurrentUndo(Stores());
  utils::TaskGroup group;
  for (size_t w = 1; w < writers; ++w) {
    group.Go([&share, &undo, w] {
      // Lives until the share is finished, so it covers all of that task's writes.
      db::JoinUndo join(undo);
      share(w);
    });
  }
  try {
    share(0);
  } catch (...) {
    group.Wait();  // the other shares read jobs
    // Leaving here keeps upObj_ and destroyed_ as they were, so the accounts stay marked.
    throw;
  }
  // Past this wait the count is complete, which is why the writers can add to it with relaxed
  // order.
  group.Wait();
  // The object keeps its Suicide flag, but without this entry a later Commit does not count it
  // again.
  for (const std::string& text : upObj_) destroyed_.erase(text);
  upObj_.clear();
  if (auto st = db::DecContractCount(Stores(), db::BigInt(destroyed.load())); !st) {
    Log().Error("更新合约数量失败{}", st.error().message());
  }
}

}  // namespace zelb_chain::evm::storage
