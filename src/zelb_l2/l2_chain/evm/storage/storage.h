// The L2 contract machine's view of the chain's accounts: balances, nonces,
// code and storage slots of chain addresses, cached while a contract runs
// and written to the state store in one atomic batch by `Commit`. It also
// derives the addresses of new contracts and looks block hashes up.
//
// One store serves one contract run on one thread at a time. `Load` and
// `Store` hold the process-wide stripe of the address while they touch its
// slots, so slot access to one address is serialised across stores.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/error.h"
#include "zelb_l2/l2_chain/db/leveldb/leveldb.h"
#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"
#include "zelb_l2/l2_chain/evm/vm/environment/environment.h"
#include "zelb_l2/proto/go_protos/L2state_object.pb.h"
#include "zelb_l2/util/containers/key_locker.h"

namespace zelb_l2::l2_chain::evm::storage {

using common::evmutils::AddressCoin;
using common::evmutils::Int;
using utils::Error;
using utils::Result;
using utils::Status;
using vm::environment::Transaction;

inline const Error& ErrContractSuicided = ::utils::ErrorConstant("contract suicided");
inline const Error& ErrValueNotFound = ::utils::ErrorConstant("value not find in value map");
// A stored balance that is neither empty nor 8 bytes: a read error.
inline const Error& ErrBalanceRecord = ::utils::ErrorConstant("balance record is not 8 bytes");

// The process-wide stripes of slot access, keyed by raw address bytes.
util::containers::KeyLocker& keylocker();
inline constexpr std::size_t kKeyLockerStripes = 512;

// What the contract interpreter reaches the chain through.
class IExternalStorage {
 public:
  virtual ~IExternalStorage() = default;
  virtual void AddBalance(const AddressCoin& addr, const Int& v) = 0;
  virtual bool CanTransfer(const AddressCoin& from, const AddressCoin& to, const Int& amount) = 0;
  virtual AddressCoin CreateAddress(const AddressCoin& caller, const Transaction& tx, int32_t addrType) = 0;
  virtual AddressCoin CreateAddressV1(const AddressCoin& caller, const AddressCoin& creator, const Transaction& tx,
                                      int32_t addrType) = 0;
  virtual AddressCoin CreateFixedAddress(const AddressCoin& caller, const Int* salt, const Transaction& tx,
                                         int32_t addrType) = 0;
  virtual AddressCoin CreateFixedAddressV1(const AddressCoin& caller, const AddressCoin& creator, const Int& salt,
                                           const Transaction& tx, int32_t addrType, std::string_view codeHash) = 0;
  virtual Result<Int> GetBalance(const AddressCoin& addr) = 0;
  virtual Result<Int> GetBlockHash(const Int& height) = 0;
  virtual Result<std::string> GetCode(const AddressCoin& addr) = 0;
  virtual Result<Int> GetCodeHash(const AddressCoin& addr) = 0;
  virtual Result<Int> GetCodeSize(const AddressCoin& addr) = 0;
  virtual uint32_t GetCurrentBlockVersion() = 0;
  virtual Result<Int> Load(const AddressCoin& addr, const std::string& key) = 0;
  virtual void SetCode(const AddressCoin& addr, std::string code) = 0;
  virtual void Store(const AddressCoin& addr, const std::string& key, const Int& value) = 0;
  virtual void SubBalance(const AddressCoin& addr, const Int& v) = 0;
  virtual void Suicide(const AddressCoin& addr) = 0;
};

class Storage final : public IExternalStorage {
 public:
  // Over the process's main and state stores (db.h), which must be set.
  Storage();

  void AddBalance(const AddressCoin& addr, const Int& v) override;
  bool CanTransfer(const AddressCoin& from, const AddressCoin& to, const Int& amount) override;
  AddressCoin CreateAddress(const AddressCoin& caller, const Transaction& tx, int32_t addrType) override;
  AddressCoin CreateAddressV1(const AddressCoin& caller, const AddressCoin& creator, const Transaction& tx,
                              int32_t addrType) override;
  AddressCoin CreateFixedAddress(const AddressCoin& caller, const Int* salt, const Transaction& tx,
                                 int32_t addrType) override;
  AddressCoin CreateFixedAddressV1(const AddressCoin& caller, const AddressCoin& creator, const Int& salt,
                                   const Transaction& tx, int32_t addrType, std::string_view codeHash) override;
  Result<Int> GetBalance(const AddressCoin& addr) override;
  Result<Int> GetBlockHash(const Int& height) override;
  Result<std::string> GetCode(const AddressCoin& addr) override;
  Result<Int> GetCodeHash(const AddressCoin& addr) override;
  Result<Int> GetCodeSize(const AddressCoin& addr) override;
  uint32_t GetCurrentBlockVersion() override { return 0; }
  Result<Int> Load(const AddressCoin& addr, const std::string& key) override;
  void SetCode(const AddressCoin& addr, std::string code) override;
  void Store(const AddressCoin& addr, const std::string& key, const Int& value) override;
  void SubBalance(const AddressCoin& addr, const Int& v) override;
  void Suicide(const AddressCoin& addr) override;

  // Every changed object, its balance, nonce and written slots, in one
  // batch on the state store; then the live-contract count lowered by the
  // objects destroyed since their stored record (a failure there is logged:
  // the state commit stands). Refuses, writing nothing, once a stored record
  // of this run could not be read or decoded (a fresh object in its place
  // would overwrite the stored code and flags; a balance read as 0 would
  // overwrite the stored one).
  Status Commit();
  // The cached object; never loads.
  const go_protos::StateObjectL2* GetCacheObj(const AddressCoin& addr) const;
  // Only for a cached object: balance += v modulo 2^64.
  void UpdateCacheObjBalance(const AddressCoin& addr, const Int& v);

  // The first read or decode error of a stored record, if any.
  const std::optional<Error>& ReadError() const { return readErr_; }

 private:
  friend Storage NewStorageWithCache(const AddressCoin& addr);

  struct Cached {
    go_protos::StateObjectL2 obj;
    // B58String of the address: its slot records are keyed by it.
    std::string text;
    // The address's stripe of keylocker(), found once: stripes live as
    // long as the locker.
    std::mutex* stripe = nullptr;
    bool changed = false;
    // Slots Store set, with repeats until settled: a sorted set would cost
    // a tree insert per SSTORE.
    std::vector<std::string> written;
    size_t settled = 0;  // written's length when last made unique
    // The stored record (as last read or committed) is destroyed: the
    // live-contract count falls only when that turns true.
    bool storedSuicide = false;
  };

  // The address's entry, loaded on first use.
  Cached& entry(const AddressCoin& addr);
  // Sorted, each slot once.
  static void settle(Cached& e);
  go_protos::StateObjectL2& getObj(const AddressCoin& addr) { return entry(addr).obj; }
  uint64_t getBalanceFromDB(const std::string& addr);
  uint64_t getNonceFromDB(const std::string& addr);
  void noteReadError(const Error& e) {
    if (!readErr_) readErr_ = e;
  }

  db::leveldb::LevelDB* db_;
  db::leveldb::LevelDB* dbTemp_;
  // By raw address bytes, the keys of an object's other records: a run
  // reaches the same few addresses for every slot, and their Base58 text
  // is made once per address.
  std::unordered_map<std::string, Cached> cacheObj_;
  std::optional<Error> readErr_;
};

// A store over the process's handles with the object of addr loaded.
Storage NewStorageWithCache(const AddressCoin& addr);

}  // namespace zelb_l2::l2_chain::evm::storage
