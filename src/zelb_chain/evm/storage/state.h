// The contract machine's host state store: one `StateObject` per address
// (code, code hash, slots, balance, nonce), loaded lazily from the chain's
// state store, changed in memory while a run works, and written back by
// `Commit`. It also derives new contract addresses and reads block hashes
// from the main store.
//
// A store serves one run and belongs to the task that runs it: no locks.
// `Commit` is the exception inside: it writes the changed records on at
// most kCommitWriters pool tasks at once and returns when all are done.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/db/leveldb/leveldb.h"
#include "zelb_chain/evm/vm/storage/storage.h"
#include "zelb_chain/protos/go_protos/state_object.pb.h"

namespace zelb_chain::evm::storage {

using AddressCoin = keystore::v2::coin_address::AddressCoin;
using Int = common::evmutils::Int;
using StateObject = go_protos::StateObject;
using vm::environment::Transaction;

// Two spaces, as the chain has always written it.
inline const utils::Error& ErrContractSuicided = ::utils::ErrorConstant("contract  suicided");

// Commit's writers: one per kRecordsPerWriter changed records (the calling
// task and pool tasks), at most kCommitWriters at once.
inline constexpr size_t kCommitWriters = 10;
inline constexpr size_t kRecordsPerWriter = 2048;

class Storage final : public vm::storage::IExternalStorage {
 public:
  // Over a chain's main and state stores; balances, the contract count and
  // the undo of its writes go through the db package's accessors over the
  // same stores. Null stores read as empty and take no writes.
  explicit Storage(const db::Stores& stores);

  // A store over the stores with the addresses' records already loaded (in
  // list order). Always read from the stores: records are never shared
  // between stores.
  static std::unique_ptr<Storage> NewStorageWithCache(const db::Stores& stores,
                                                      const std::vector<AddressCoin>& addresses);

  void AddBalance(const AddressCoin& address, const Int& value) override;
  bool CanTransfer(const AddressCoin& from, const AddressCoin& to, const Int& amount) override;
  AddressCoin CreateAddress(const AddressCoin& caller, const Transaction& tx, int32_t addrType) override;
  AddressCoin CreateAddressV1(const AddressCoin& caller, const AddressCoin& address, const Transaction& tx,
                              int32_t addrType) override;
  AddressCoin CreateFixedAddress(const AddressCoin& caller, const Int& salt, const Transaction& tx,
                                 int32_t addrType) override;
  AddressCoin CreateFixedAddressV1(const AddressCoin& caller, const AddressCoin& address, const Int& salt,
                                   const Transaction& tx, int32_t addrType, std::string_view hash) override;
  utils::Result<Int> GetBalance(const AddressCoin& address) override;
  utils::Result<Int> GetBlockHash(const Int& block) override;
  utils::Result<std::string> GetCode(const AddressCoin& address) override;
  utils::Result<Int> GetCodeHash(const AddressCoin& address) override;
  utils::Result<Int> GetCodeSize(const AddressCoin& address) override;
  uint32_t GetCurrentBlockVersion() override { return 0; }
  utils::Result<Int> Load(const AddressCoin& address, const std::string& slot) override;
  void SetCode(const AddressCoin& address, std::string_view code) override;
  void Store(const AddressCoin& address, const std::string& slot, const Int& value) override;
  void SubBalance(const AddressCoin& address, const Int& value) override;
  void Suicide(const AddressCoin& address) override;

  // The record this store holds for the address; never loads.
  const StateObject* GetCacheObj(const AddressCoin& address) const;
  // Adds value to a record the store already holds; nothing otherwise.
  void UpdateCacheObjBalance(const AddressCoin& address, const Int& value);
  void Refund(const AddressCoin& address, uint64_t gasLeft) { AddBalance(address, Int::FromUint64(gasLeft)); }

  // Writes every record changed since the last Commit (balance, nonce, the
  // whole record), then lowers the effective contract count by the records
  // destroyed since then. Failures are logged, never returned.
  void Commit();
  // The first store read that failed as a record was loaded (a balance, a
  // nonce, a contract's record): what ran on it rests on values that were
  // never read, and is not to be kept.
  utils::Status ReadStatus() const;

  db::leveldb::LevelDB* MainStore() const { return db_; }
  db::leveldb::LevelDB* StateStore() const { return dbTemp_; }
  // The two stores this store was made over.
  db::Stores Stores() const { return {db_, dbTemp_}; }
  // Address texts of the records Commit would write.
  const std::set<std::string>& Changed() const { return upObj_; }

  // Changed records per Commit writer (kRecordsPerWriter unless set).
  void SetRecordsPerWriter(size_t n) { recordsPerWriter_ = n == 0 ? 1 : n; }

  // Called by a Commit writer before each record it writes, on the
  // writer's task; lets a test see how many writers run at once.
  std::function<void()> writerStartedForTest;

 private:
  StateObject& getObj(const AddressCoin& address);
  uint64_t getNonce(const AddressCoin& address);
  void markChanged(const std::string& text) { upObj_.insert(text); }
  void commitObject(const StateObject& obj, const std::string& text, std::atomic<int64_t>& destroyed,
                    bool countDestroyed);

  db::leveldb::LevelDB* db_ = nullptr;
  db::leveldb::LevelDB* dbTemp_ = nullptr;
  // Address text -> record, every address this store touched; ordered so
  // that everything derived from it comes out in address text order.
  std::map<std::string, StateObject> cacheObj_;
  std::set<std::string> upObj_;
  // Records this store destroyed that no Commit has counted yet.
  std::set<std::string> destroyed_;
  size_t recordsPerWriter_ = kRecordsPerWriter;
  std::optional<utils::Error> readFailed_;
};

// The slot bytes of a word: minimal big-endian, empty for 0.
std::string SlotBytes(const Int& v);

}  // namespace zelb_chain::evm::storage
