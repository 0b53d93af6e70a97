/*
 * Keeps the accounts that a run touches in a cache over the store, and writes the changed ones
 * back together in Commit. The getters and setters work on an account's cache entry, which entry
 * loads on first use; setters alter it and mark it changed. A failed read of account state yields
 * a zero or partial value and is remembered, and Commit then refuses to write. Balance, nonce and
 * contract slots have records of their own beside the object record.
 */
#include "zelb_l2/l2_chain/evm/storage/storage.h"

#include <algorithm>
#include <mutex>

#include "keystore/v2/coin_address/address_coin.h"
#include "rive2duraz/engine/log.h"
#include "zelb_l2/l2_chain/config/config.h"
#include "zelb_l2/l2_chain/db/db.h"
#include "zelb_l2/proto/go_protos/stored_state.h"

namespace zelb_l2::l2_chain::evm::storage {
namespace cfg = config;
using rive2duraz::engine::Log;

namespace {

constexpr uint64_t kMaxStoredBalance = 1'000'000'000'000'000'000ULL;

std::string Key(std::string_view prefix, std::string_view a, std::string_view b = {}) {
  std::string k;
  k.reserve(prefix.size() + a.size() + b.size());
  k.append(prefix);
  k.append(a);
  k.append(b);
  return k;
}

// Lowest byte first, as getBalanceFromDB reads it back: 258 becomes 02 01 and six zero bytes.
// Nonces are stored the other way round.
std::string Uint64LE(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// The low 64 bits of a big-endian number of any length.
uint64_t Low64BE(std::string_view b) {
  uint64_t v = 0;
  std::size_t from = b.size() > 8 ? b.size() - 8 : 0;
  for (std::size_t i = from; i < b.size(); ++i) v = v << 8 | static_cast<uint8_t>(b[i]);
  return v;
}

std::string MinimalBE(uint64_t v) { return Int::FromUint64(v).Bytes(); }

// Holds a stripe for a scope, so the early returns in Load release it too. A copy would unlock
// twice, hence no copying.
class StripeLock {
 public:
  explicit StripeLock(std::mutex* m) : m_(*m) { m_.lock(); }
  ~StripeLock() { m_.unlock(); }
  StripeLock(const StripeLock&) = delete;
  StripeLock& operator=(const StripeLock&) = delete;

 private:
  std::mutex& m_;
};

}  // namespace

util::containers::KeyLocker& keylocker() {
  static util::containers::KeyLocker locker(kKeyLockerStripes);
  return locker;
}

// Takes the store pointers as they are now, so both must be set before a Storage is made. Block
// hashes are read from db_, account state from dbTemp_.
Storage::Storage() : db_(db::Database), dbTemp_(db::LevelTempDB) {}

Storage NewStorageWithCache(const AddressCoin& addr) {
  Storage s;
  s.getObj(addr);
  return s;
}

// A missing record is a zero balance and no error; a failed read gives 0 too but is noted, which
// blocks Commit.
uint64_t Storage::getBalanceFromDB(const std::string& addr) {
  auto v = dbTemp_->Find(Key(cfg::DBKEY_addr_value, addr));
  if (!v) {
    noteReadError(v.error());
    return 0;
  }
  if (!*v || (*v)->empty()) return 0;
  // Not a balance: this run's commit would write what it made of 0 over it.
  if ((*v)->size() != 8) {
    noteReadError(ErrBalanceRecord);
    return 0;
  }
  uint64_t b = 0;
  for (int i = 7; i >= 0; --i) b = b << 8 | static_cast<uint8_t>((**v)[i]);
  return b;
}

uint64_t Storage::getNonceFromDB(const std::string& addr) {
  auto v = dbTemp_->Find(Key(cfg::DBKEY_addr_nonce, addr));
  if (!v) {
    noteReadError(v.error());
    return 0;
  }
  return *v ? Low64BE(**v) : 0;
}

// Returns the cached account, loading it when first asked for. Loading does not mark it changed,
// so an account that was just read is not written.
Storage::Cached& Storage::entry(const AddressCoin& addr) {
  const std::string& a = addr.Bytes();
  if (auto it = cacheObj_.find(a); it != cacheObj_.end()) return it->second;
  Cached e;
  e.text = addr.B58String();
  // The locker hands its stripe out only locked.
  e.stripe = &keylocker().Lock(a);
  e.stripe->unlock();
  go_protos::StateObjectL2& obj = e.obj;
  auto rec = dbTemp_->Find(Key(cfg::DBKEY_CONTRACT_OBJECT, a));
  if (!rec) noteReadError(rec.error());
  if (rec && *rec) {
    // What decoded stands; the error keeps this run from committing.
    if (auto st = obj.Unmarshal(**rec); !st) noteReadError(st.error());
    // Slots are fetched one by one through Load, and balance and nonce have their own records, so
    // what the object record says of them is replaced.
    obj.CacheStorage.clear();
    obj.Balance = getBalanceFromDB(a);
    obj.Nonce = getNonceFromDB(a);
    // Remembers whether the store already has the contract as destroyed, so Commit counts a
    // destruction once.
    e.storedSuicide = obj.Suicide;
  } else {
    obj.Address = a;
    obj.Balance = getBalanceFromDB(a);
    obj.Nonce = getNonceFromDB(a);
    // No object record yet: with these set, the first commit that includes the account also deals
    // with its balance and nonce records.
    obj.BalanceChange = true;
    obj.NonceChange = true;
  }
  return cacheObj_.emplace(a, std::move(e)).first->second;
}

void Storage::AddBalance(const AddressCoin& addr, const Int& v) {
  Cached& e = entry(addr);
  e.obj.Balance += v.Uint64();
  e.obj.BalanceChange = true;
  e.changed = true;
}

void Storage::SubBalance(const AddressCoin& addr, const Int& v) {
  Cached& e = entry(addr);
  // Wraps: CanTransfer is the caller's test.
  e.obj.Balance -= v.Uint64();
  e.obj.BalanceChange = true;
  e.changed = true;
}

bool Storage::CanTransfer(const AddressCoin& from, const AddressCoin&, const Int& amount) {
  auto b = GetBalance(from);
  // An equal balance is enough. GetBalance has no failing path, so its result is read without a
  // test.
  return !b->LT(amount);
}

AddressCoin Storage::CreateAddress(const AddressCoin& caller, const Transaction& tx, int32_t addrType) {
  return CreateFixedAddress(caller, nullptr, tx, addrType);
}

// The address is built from the creator and its next nonce, and the nonce moves on in the cache,
// so a second creation in the same run starts from different input.
AddressCoin Storage::CreateAddressV1(const AddressCoin&, const AddressCoin& creator, const Transaction&, int32_t) {
  Cached& e = entry(creator);
  uint64_t n = e.obj.Nonce + 1;
  auto out = keystore::v2::coin_address::BuildAddr_old(config::AddrPre(),
                                                        Key(creator.Bytes(), MinimalBE(n)));
  e.obj.Nonce = n;
  e.obj.NonceChange = true;
  e.changed = true;
  return out;
}

// Built from the caller, the transaction hash and, if given, the salt. No nonce takes part:
// without a salt, the same caller and transaction give the same input again.
AddressCoin Storage::CreateFixedAddress(const AddressCoin& caller, const Int* salt, const Transaction& tx, int32_t) {
  // Called for its effect: it brings the caller into the cache and notes a failed read.
  getObj(caller);
  const std::string& pre = config::AddrPre();
  if (pre.empty()) Log().Info("设置地址前缀");
  std::string data = Key(caller.Bytes(), tx.TxHash);
  if (salt) data.append(salt->Bytes());
  return keystore::v2::coin_address::BuildAddr_old(pre, data);
}

AddressCoin Storage::CreateFixedAddressV1(const AddressCoin&, const AddressCoin& creator, const Int& salt,
                                          const Transaction&, int32_t, std::string_view codeHash) {
  getObj(creator);
  std::string h = common::evmutils::AddressCoinToAddress(creator).Bytes();
  std::string s = salt.Bytes();
  std::string d = common::evmutils::Keccak256ByDatas({std::string_view("\xff", 1), h, s, codeHash});
  return common::evmutils::AddressToAddressCoin(std::string_view(d).substr(12));
}

Result<Int> Storage::GetBalance(const AddressCoin& addr) { return Int::FromUint64(getObj(addr).Balance); }

// The height is keyed as decimal text. An unknown height gives zero, and a failed read goes to the
// caller without being noted, so it does not block Commit.
Result<Int> Storage::GetBlockHash(const Int& height) {
  auto v = db_->Find(Key(cfg::BlockHeight, std::to_string(static_cast<int64_t>(height.Uint64()))));
  if (!v) return utils::Fail(v.error());
  if (!*v || (*v)->empty()) return Int();
  return Int().SetBytes(**v);
}

Result<std::string> Storage::GetCode(const AddressCoin& addr) {
  const auto& o = getObj(addr);
  // GetCodeHash and GetCodeSize have no such test and still answer for a destroyed contract.
  if (o.Suicide) return utils::Fail(ErrContractSuicided);
  return o.GetCode();
}

Result<Int> Storage::GetCodeHash(const AddressCoin& addr) { return Int().SetBytes(getObj(addr).GetCodeHash()); }

Result<Int> Storage::GetCodeSize(const AddressCoin& addr) { return Int::FromUint64(getObj(addr).GetCode().size()); }

Result<Int> Storage::Load(const AddressCoin& addr, const std::string& key) {
  Int answer;
  Cached& e = entry(addr);
  auto& o = e.obj;
  // entry locks the same stripe when it loads an account, so it has to run before this lock; one
  // thread must not take a std::mutex twice.
  StripeLock lock(e.stripe);
  if (auto it = o.CacheStorage.find(key); it != o.CacheStorage.end()) return Int().SetBytes(it->second);
  auto v = dbTemp_->Find(Key(cfg::DBKEY_CONTRACT_DATA_OBJECT, e.text, key));
  if (!v) {
    noteReadError(v.error());
    return answer;
  }
  if (*v && !(*v)->empty()) {
    // The answer is set before the bytes are moved into the cache. A slot without a record is not
    // cached and is looked up again next time.
    answer.SetBytes(**v);
    o.CacheStorage.insert_or_assign(key, std::move(**v));
  }
  return answer;
}

void Storage::SetCode(const AddressCoin& addr, std::string code) {
  Cached& e = entry(addr);
  // Hashed first, since the move below takes the bytes away.
  e.obj.CodeHash = common::evmutils::Keccak256(code);
  e.obj.Code = std::move(code);
  e.changed = true;
}

void Storage::Store(const AddressCoin& addr, const std::string& key, const Int& value) {
  Cached& e = entry(addr);
  StripeLock lock(e.stripe);
  e.obj.CacheStorage.insert_or_assign(key, value.Bytes());
  e.changed = true;
  // Bounded by twice the distinct slots however often one is set again.
  if (e.written.empty() || e.written.back() != key) e.written.push_back(key);
  // The first cleanup comes at 129 entries. If 100 distinct slots remain, settled is 100 and the
  // next comes at 201, so the cost of sorting is spread over many writes.
  if (e.written.size() > 2 * std::max<size_t>(e.settled, 64)) settle(e);
}

// Sets a mark and leaves code, slots and balance in place; GetCode refuses from then on, and
// Commit writes the flag.
void Storage::Suicide(const AddressCoin& addr) {
  Cached& e = entry(addr);
  e.obj.Suicide = true;
  e.changed = true;
}

const go_protos::StateObjectL2* Storage::GetCacheObj(const AddressCoin& addr) const {
  auto it = cacheObj_.find(addr.Bytes());
  return it == cacheObj_.end() ? nullptr : &it->second.obj;
}

// Unlike AddBalance it does not load: an account that is not cached is left alone.
void Storage::UpdateCacheObjBalance(const AddressCoin& addr, const Int& v) {
  auto it = cacheObj_.find(addr.Bytes());
  if (it == cacheObj_.end()) return;
  // The low 64 bits of the 256-bit sum.
  it->second.obj.Balance += v.Uint64();
  it->second.obj.BalanceChange = true;
  it->second.changed = true;
}

void Storage::settle(Cached& e) {
  // Slots written in ascending order (arrays, counters) need no sort.
  if (!std::is_sorted(e.written.begin(), e.written.end())) std::sort(e.written.begin(), e.written.end());
  e.written.erase(std::unique(e.written.begin(), e.written.end()), e.written.end());
  e.settled = e.written.size();
}

Status Storage::Commit() {
  // After a failed read the cache may hold zeros that are not the stored values, and writing would
  // put them over the real ones.
  if (readErr_) return utils::Fail(*readErr_);
  auto batch = dbTemp_->NewBatch();
  db::leveldb::BatchHold hold(*batch);
  std::vector<Cached*> destroyed;
  for (auto& [a, e] : cacheObj_) {
    if (!e.changed) continue;
    const go_protos::StateObjectL2& obj = e.obj;
    settle(e);
    // Both in ascending key order: one walk.
    auto v = obj.CacheStorage.begin();
    for (const auto& slot : e.written) {
      while (v != obj.CacheStorage.end() && v->first < slot) ++v;
      if (v == obj.CacheStorage.end() || v->first != slot) break;  // Store fills both: never here
      batch->Put(Key(cfg::DBKEY_CONTRACT_DATA_OBJECT, e.text, slot), v->second);
    }
    go_protos::StateObjectL2 copy = go_protos::CopyWithoutCacheStorage(obj);
    if (copy.BalanceChange) {
      if (copy.Balance <= kMaxStoredBalance) {
        batch->Put(Key(cfg::DBKEY_addr_value, a), Uint64LE(copy.Balance));
      } else {
        // Kept as peers' stores have it: the old balance record stays and
        // the marker is set.
        Log().Info("大余额:{}", copy.Balance);
        Log().Error("setNotSpendBalance failed,err: 大余额");
        batch->Put(Key(cfg::DBKEY_addr_value_big, a), {});
      }
    }
    if (copy.NonceChange) batch->Put(Key(cfg::DBKEY_addr_nonce, a), MinimalBE(copy.Nonce));
    batch->Put(Key(cfg::DBKEY_CONTRACT_OBJECT, a), copy.Marshal());
    if (copy.Suicide && !e.storedSuicide) destroyed.push_back(&e);
  }
  if (auto st = batch->Write(); !st) {
    Log().Error("Storage.commitObject 失败{}", st.error().message());
    return st;
  }
  // Set after the write has succeeded, so that a commit repeated after a failure still counts
  // these contracts and one repeated after success does not.
  for (Cached* e : destroyed) e->storedSuicide = true;
  // The state is written: the commit stands. A count that cannot be changed
  // stays as stored, and the commit is not reported as failed, so that a
  // caller does not undo or redo state that is already written.
  if (destroyed.empty()) return {};
  if (auto st = db::DecContractCount(destroyed.size()); !st) {
    Log().Error("Storage.commitObject 更新合约数量失败{}", st.error().message());
  }
  return {};
}

}  // namespace zelb_l2::l2_chain::evm::storage
