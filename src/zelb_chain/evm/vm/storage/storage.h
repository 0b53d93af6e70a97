// A frame's door to contract state: reads and writes go to the host store
// at once; code, code size, code hash and block hash reads are cached for
// the frame's lifetime (never invalidated); and what the frame did (slots,
// balance changes, logs, destructions, internal transfers) is recorded in a
// ResultCache that is merged into the caller when the frame succeeds.
//
// Addresses are keyed by their text form; slots and block numbers by the
// lower-case hex of their minimal big-endian bytes ("" for 0, "0100" for
// 256).
//
// A wrapper belongs to the one task that runs its frame: no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/v2/coin_address/address_coin.h"
#include "utils/error.h"
#include "zelb_chain/evm/common/evmutils/evm_int256.h"
#include "zelb_chain/evm/vm/environment/environment.h"

namespace zelb_chain::evm::vm::storage {

using AddressCoin = keystore::v2::coin_address::AddressCoin;
using Int = common::evmutils::Int;
using environment::Context;
using environment::Transaction;

// The host's contract state.
class IExternalStorage {
 public:
  virtual ~IExternalStorage() = default;
  virtual void AddBalance(const AddressCoin& address, const Int& value) = 0;
  virtual bool CanTransfer(const AddressCoin& from, const AddressCoin& to, const Int& amount) = 0;
  virtual AddressCoin CreateAddress(const AddressCoin& caller, const Transaction& tx, int32_t addrType) = 0;
  virtual AddressCoin CreateAddressV1(const AddressCoin& caller, const AddressCoin& address, const Transaction& tx,
                                      int32_t addrType) = 0;
  virtual AddressCoin CreateFixedAddress(const AddressCoin& caller, const Int& salt, const Transaction& tx,
                                         int32_t addrType) = 0;
  virtual AddressCoin CreateFixedAddressV1(const AddressCoin& caller, const AddressCoin& address, const Int& salt,
                                           const Transaction& tx, int32_t addrType, std::string_view hash) = 0;
  virtual utils::Result<Int> GetBalance(const AddressCoin& address) = 0;
  virtual utils::Result<Int> GetBlockHash(const Int& block) = 0;
  virtual utils::Result<std::string> GetCode(const AddressCoin& address) = 0;
  virtual utils::Result<Int> GetCodeHash(const AddressCoin& address) = 0;
  virtual utils::Result<Int> GetCodeSize(const AddressCoin& address) = 0;
  virtual uint32_t GetCurrentBlockVersion() = 0;
  virtual utils::Result<Int> Load(const AddressCoin& address, const std::string& slot) = 0;
  virtual void SetCode(const AddressCoin& address, std::string_view code) = 0;
  virtual void Store(const AddressCoin& address, const std::string& slot, const Int& value) = 0;
  virtual void SubBalance(const AddressCoin& address, const Int& value) = 0;
  virtual void Suicide(const AddressCoin& address) = 0;
};

using Cache = std::map<std::string, Int>;

class CacheUnderAddress {
 public:
  std::optional<Int> Get(const std::string& address, const std::string& slot) const;
  void Set(const std::string& address, const std::string& slot, const Int& value);
  std::map<std::string, Cache>& raw() { return m_; }
  const std::map<std::string, Cache>& raw() const { return m_; }

 private:
  std::map<std::string, Cache> m_;
};

struct BalanceEntry {
  AddressCoin Address;
  Int Balance;
};

struct Log {
  std::vector<std::string> Topics;
  std::string Data;
  environment::Context Context;
  // Emission order across a run's frames, for a machine that numbers its
  // logs (the result cache groups them by address); 0 otherwise.
  uint64_t Seq = 0;
};

struct InternalTx {
  std::string TxHash;
  std::string Contract;
  std::string From;
  std::string To;
  // None when the amount has no number ("<nil>" in the JSON form).
  std::optional<Int> Value;

  // {"txHash","contract","from","to","value"} in that order; value is the
  // decimal text.
  std::string ToJson() const;
};

struct ResultCache {
  CacheUnderAddress CachedData;
  std::map<std::string, BalanceEntry> Balance;
  std::map<std::string, std::vector<storage::Log>> Logs;
  Cache Destructs;
  std::map<std::string, std::vector<storage::InternalTx>> InternalTxs;
};

// Lower-case hex of the minimal big-endian bytes.
std::string SlotKey(const Int& v);

// Address level: the child's slot map replaces the caller's for each address.
void MergeResultCache(const ResultCache& src, ResultCache& dst);
// Slot level: the child's slots are copied one by one.
void MergeResultCache2211(const ResultCache& src, ResultCache& dst);

class Storage {
 public:
  explicit Storage(IExternalStorage* external) : external_(external) {}

  ResultCache& Result() { return result_; }
  IExternalStorage* ExternalStorage() const { return external_; }

  utils::Result<Int> SLoad(const AddressCoin& address, const Int& slot);
  void SStore(const AddressCoin& address, const Int& slot, const Int& value);
  void BalanceModify(const AddressCoin& address, const Int& value, bool neg);
  void SubBalance(const AddressCoin& address, const Int& value);
  void AddBalance(const AddressCoin& address, const Int& value);
  void Transfer(const AddressCoin& from, const AddressCoin& to, const Int& amount);
  bool CanTransfer(const AddressCoin& from, const AddressCoin& to, const Int& amount);
  utils::Result<Int> Balance(const AddressCoin& address);
  void Log(const AddressCoin& address, std::vector<std::string> topics, std::string data, const Context& ctx);
  void Destruct(const AddressCoin& address);
  void InternalTx(const AddressCoin& contract, std::string_view txHash, const AddressCoin& from,
                  const AddressCoin& to, const std::optional<Int>& amount);
  void SetCode(const AddressCoin& address, std::string_view code);
  utils::Result<std::string> GetCode(const AddressCoin& address);
  utils::Result<Int> GetCodeSize(const AddressCoin& address);
  utils::Result<Int> GetCodeHash(const AddressCoin& address);
  void SetCodeSize(const AddressCoin& address, const Int& size);
  void SetCodeHash(const AddressCoin& address, const Int& hash);
  utils::Result<Int> GetBlockHash(const Int& number);
  uint32_t GetCurrentBlockVersion() { return external_->GetCurrentBlockVersion(); }
  AddressCoin CreateAddress(const AddressCoin& caller, const Transaction& tx, int32_t addrType) {
    return external_->CreateAddress(caller, tx, addrType);
  }
  AddressCoin CreateFixedAddress(const AddressCoin& caller, const Int& salt, const Transaction& tx, int32_t addrType) {
    return external_->CreateFixedAddress(caller, salt, tx, addrType);
  }
  AddressCoin CreateAddressV1(const AddressCoin& caller, const AddressCoin& address, const Transaction& tx,
                              int32_t addrType) {
    return external_->CreateAddressV1(caller, address, tx, addrType);
  }
  AddressCoin CreateFixedAddressV1(const AddressCoin& caller, const AddressCoin& address, const Int& salt,
                                   const Transaction& tx, int32_t addrType, std::string_view hash) {
    return external_->CreateFixedAddressV1(caller, address, salt, tx, addrType, hash);
  }

 private:
  ResultCache result_;
  IExternalStorage* external_;
  struct {
    std::map<std::string, std::string> Code;
    std::map<std::string, Int> CodeSize;
    std::map<std::string, Int> CodeHash;
    std::map<std::string, Int> BlockHash;
  } readOnlyCache_;
};

}  // namespace zelb_chain::evm::vm::storage
