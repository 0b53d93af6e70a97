#include "zelb_l2/l2_chain/evm/storage/storage.h"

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

class StripeLock {
 public:
  explicit StripeLock(std::string_view key) : m_(keylocker().Lock(key)) {}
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

Storage::Storage() : db_(db::Database), dbTemp_(db::LevelTempDB) {}

Storage NewStorageWithCache(const AddressCoin& addr) {
  Storage s;
  s.getObj(addr);
  return s;
}

uint64_t Storage::getBalanceFromDB(const std::string& addr) {
  auto v = dbTemp_->Find(Key(cfg::DBKEY_addr_value, addr));
  if (!v) {
    noteReadError(v.error());
    return 0;
  }
  if (!*v || (*v)->size() != 8) return 0;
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

go_protos::StateObjectL2& Storage::getObj(const AddressCoin& addr) {
  std::string t = addr.B58String();
  if (auto it = cacheObj_.find(t); it != cacheObj_.end()) return it->second;
  const std::string& a = addr.Bytes();
  go_protos::StateObjectL2 obj;
  auto rec = dbTemp_->Find(Key(cfg::DBKEY_CONTRACT_OBJECT, a));
  if (!rec) noteReadError(rec.error());
  if (rec && *rec) {
    // What decoded stands; the error keeps this run from committing.
    if (auto st = obj.Unmarshal(**rec); !st) noteReadError(st.error());
    obj.CacheStorage.clear();
    obj.Balance = getBalanceFromDB(a);
    obj.Nonce = getNonceFromDB(a);
    if (obj.Suicide) storedSuicide_.insert(t);
  } else {
    obj.Address = a;
    obj.Balance = getBalanceFromDB(a);
    obj.Nonce = getNonceFromDB(a);
    obj.BalanceChange = true;
    obj.NonceChange = true;
  }
  raw_.emplace(t, a);
  return cacheObj_.emplace(std::move(t), std::move(obj)).first->second;
}

void Storage::AddBalance(const AddressCoin& addr, const Int& v) {
  auto& o = getObj(addr);
  o.Balance += v.Uint64();
  o.BalanceChange = true;
  mark(addr.B58String());
}

void Storage::SubBalance(const AddressCoin& addr, const Int& v) {
  auto& o = getObj(addr);
  // Wraps: CanTransfer is the caller's test.
  o.Balance -= v.Uint64();
  o.BalanceChange = true;
  mark(addr.B58String());
}

bool Storage::CanTransfer(const AddressCoin& from, const AddressCoin&, const Int& amount) {
  auto b = GetBalance(from);
  return !b->LT(amount);
}

AddressCoin Storage::CreateAddress(const AddressCoin& caller, const Transaction& tx, int32_t addrType) {
  return CreateFixedAddress(caller, nullptr, tx, addrType);
}

AddressCoin Storage::CreateAddressV1(const AddressCoin&, const AddressCoin& creator, const Transaction&, int32_t) {
  auto& o = getObj(creator);
  uint64_t n = o.Nonce + 1;
  auto out = keystore::v2::coin_address::BuildAddr_old(common::evmutils::AddrPre(),
                                                        Key(creator.Bytes(), MinimalBE(n)));
  o.Nonce = n;
  o.NonceChange = true;
  mark(creator.B58String());
  return out;
}

AddressCoin Storage::CreateFixedAddress(const AddressCoin& caller, const Int* salt, const Transaction& tx, int32_t) {
  getObj(caller);
  const std::string& pre = common::evmutils::AddrPre();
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

Result<Int> Storage::GetBlockHash(const Int& height) {
  auto v = db_->Find(Key(cfg::BlockHeight, std::to_string(static_cast<int64_t>(height.Uint64()))));
  if (!v) return utils::Fail(v.error());
  if (!*v || (*v)->empty()) return Int();
  return Int().SetBytes(**v);
}

Result<std::string> Storage::GetCode(const AddressCoin& addr) {
  const auto& o = getObj(addr);
  if (o.Suicide) return utils::Fail(ErrContractSuicided);
  return o.GetCode();
}

Result<Int> Storage::GetCodeHash(const AddressCoin& addr) { return Int().SetBytes(getObj(addr).GetCodeHash()); }

Result<Int> Storage::GetCodeSize(const AddressCoin& addr) { return Int::FromUint64(getObj(addr).GetCode().size()); }

Result<Int> Storage::Load(const AddressCoin& addr, const std::string& key) {
  Int answer;
  auto& o = getObj(addr);
  StripeLock lock(addr.Bytes());
  if (auto it = o.CacheStorage.find(key); it != o.CacheStorage.end()) return Int().SetBytes(it->second);
  auto v = dbTemp_->Find(Key(cfg::DBKEY_CONTRACT_DATA_OBJECT, addr.B58String(), key));
  if (!v) {
    noteReadError(v.error());
    return answer;
  }
  if (*v && !(*v)->empty()) {
    answer.SetBytes(**v);
    o.CacheStorage.insert_or_assign(key, std::move(**v));
  }
  return answer;
}

void Storage::SetCode(const AddressCoin& addr, std::string code) {
  auto& o = getObj(addr);
  o.CodeHash = common::evmutils::Keccak256(code);
  o.Code = std::move(code);
  mark(addr.B58String());
}

void Storage::Store(const AddressCoin& addr, const std::string& key, const Int& value) {
  auto& o = getObj(addr);
  std::string t = addr.B58String();
  StripeLock lock(addr.Bytes());
  o.CacheStorage.insert_or_assign(key, value.Bytes());
  mark(t);
  upDataTag_[t].insert(key);
}

void Storage::Suicide(const AddressCoin& addr) {
  auto& o = getObj(addr);
  o.Suicide = true;
  mark(addr.B58String());
}

const go_protos::StateObjectL2* Storage::GetCacheObj(const AddressCoin& addr) const {
  auto it = cacheObj_.find(addr.B58String());
  return it == cacheObj_.end() ? nullptr : &it->second;
}

void Storage::UpdateCacheObjBalance(const AddressCoin& addr, const Int& v) {
  std::string t = addr.B58String();
  auto it = cacheObj_.find(t);
  if (it == cacheObj_.end()) return;
  // The low 64 bits of the 256-bit sum.
  it->second.Balance += v.Uint64();
  it->second.BalanceChange = true;
  mark(t);
}

Status Storage::Commit() {
  if (readErr_) return utils::Fail(*readErr_);
  auto batch = dbTemp_->NewBatch();
  std::vector<std::string> destroyed;
  for (const auto& [t, obj] : cacheObj_) {
    if (!upObj_.contains(t)) continue;
    const std::string& a = raw_.at(t);
    if (auto tags = upDataTag_.find(t); tags != upDataTag_.end()) {
      for (const auto& slot : tags->second) {
        auto v = obj.CacheStorage.find(slot);
        if (v == obj.CacheStorage.end()) break;  // Store fills both: never here
        batch->Put(Key(cfg::DBKEY_CONTRACT_DATA_OBJECT, t, slot), v->second);
      }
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
    if (copy.Suicide && !storedSuicide_.contains(t)) destroyed.push_back(t);
  }
  if (auto st = batch->Write(); !st) {
    Log().Error("Storage.commitObject 失败{}", st.error().message());
    return st;
  }
  if (auto st = db::DecContractCount(destroyed.size()); !st) {
    Log().Error("Storage.commitObject 更新合约数量失败{}", st.error().message());
    return st;
  }
  for (auto& t : destroyed) storedSuicide_.insert(std::move(t));
  return {};
}

}  // namespace zelb_l2::l2_chain::evm::storage
