// A frame's door to the L2 chain's contract state. Reads and writes go to
// the external store (the chain's contract state store) at once; code, code
// size, code hash and block hashes are cached for the frame's lifetime; and
// what the frame did (slots read and written, balance records, logs,
// destructions) is kept in a ResultCache that its caller merges after a
// successful child.
//
// Addresses are keyed by their Base58 text; slots and block numbers by the
// lower-case hex of their minimal big-endian bytes ("" for 0, "0100" for
// 256), which is also the slot name the external store receives.
//
// A wrapper belongs to the one task that runs its frame: no locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "zelb_chain/evm/vm/storage/storage.h"
#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"
#include "zelb_l2/l2_chain/evm/storage/storage.h"
#include "zelb_l2/l2_chain/evm/vm/environment/environment.h"

namespace zelb_l2::l2_chain::evm::vm::storage {

using common::evmutils::AddressCoin;
using common::evmutils::Int;
using environment::Context;
using environment::Transaction;
using ::zelb_l2::l2_chain::evm::storage::IExternalStorage;
using ::zelb_chain::evm::vm::storage::Cache;
using ::zelb_chain::evm::vm::storage::CacheUnderAddress;
using ::zelb_chain::evm::vm::storage::Log;
using ::zelb_chain::evm::vm::storage::SlotKey;

// A balance record. Kept exactly as wraps * 2^256 + low, so BalanceModify's
// net change is neither reduced nor bounded below by 0.
struct BalanceRecord {
  AddressCoin Address;
  Int low;
  int64_t wraps = 0;

  void Add(const Int& v);
  void Sub(const Int& v);
  bool Negative() const { return wraps < 0; }
  // The value reduced modulo 2^256.
  const Int& Reduced() const { return low; }
  // Signed decimal text of the exact value.
  std::string Text() const;
  // Sets the record to v, already reduced.
  void Assign(const Int& v) {
    low = v;
    wraps = 0;
  }
};

struct ResultCache {
  CacheUnderAddress CachedData;
  std::map<std::string, BalanceRecord> Balance;
  std::map<std::string, std::vector<Log>> Logs;
  // The destroyed contract's 20-byte core as a word.
  Cache Destructs;
};

// Per address the child's whole slot map replaces the caller's.
void MergeResultCache(const ResultCache& src, ResultCache& to);
// Slot by slot: the child's slots win, the caller's others stay.
void MergeResultCache2211(const ResultCache& src, ResultCache& to);

// The 20 bytes after the L2 prefix as a word; 0 for a shorter address.
Int AddressCore(const AddressCoin& a);

class Storage {
 public:
  explicit Storage(IExternalStorage* external) : external_(external) {}

  ResultCache& Result() { return result_; }
  const ResultCache& Result() const { return result_; }
  IExternalStorage* ExternalStorage() const { return external_; }

  // The cached slot, else the external one; cached unless the block
  // version is 220.
  utils::Result<Int> SLoad(const AddressCoin& address, const Int& slot);
  void SStore(const AddressCoin& address, const Int& slot, const Int& value);
  void BalanceModify(const AddressCoin& address, const Int& value, bool negative);
  void Log(const AddressCoin& address, std::vector<std::string> topics, std::string data, const Context& ctx);
  void Destruct(const AddressCoin& address);
  utils::Result<Int> Balance(const AddressCoin& address) { return external_->GetBalance(address); }
  void SetCode(const AddressCoin& address, std::string code);
  utils::Result<std::string> GetCode(const AddressCoin& address);
  void SetCodeSize(const AddressCoin& address, const Int& size);
  utils::Result<Int> GetCodeSize(const AddressCoin& address);
  void SetCodeHash(const AddressCoin& address, const Int& hash);
  utils::Result<Int> GetCodeHash(const AddressCoin& address);
  utils::Result<Int> GetBlockHash(const Int& number);
  uint32_t GetCurrentBlockVersion() { return external_->GetCurrentBlockVersion(); }
  AddressCoin CreateAddress(const AddressCoin& caller, const Transaction& tx, int32_t addrType) {
    return external_->CreateAddress(caller, tx, addrType);
  }
  AddressCoin CreateFixedAddress(const AddressCoin& caller, const Int* salt, const Transaction& tx,
                                 int32_t addrType) {
    return external_->CreateFixedAddress(caller, salt, tx, addrType);
  }
  AddressCoin CreateAddressV1(const AddressCoin& caller, const AddressCoin& creator, const Transaction& tx,
                              int32_t addrType) {
    return external_->CreateAddressV1(caller, creator, tx, addrType);
  }
  AddressCoin CreateFixedAddressV1(const AddressCoin& caller, const AddressCoin& creator, const Int& salt,
                                   const Transaction& tx, int32_t addrType, std::string_view hash) {
    return external_->CreateFixedAddressV1(caller, creator, salt, tx, addrType, hash);
  }
  bool CanTransfer(const AddressCoin& from, const AddressCoin& to, const Int& amount) {
    return external_->CanTransfer(from, to, amount);
  }
  // Does not test the balance: the caller asks CanTransfer first.
  void Transfer(const AddressCoin& from, const AddressCoin& to, const Int& amount);
  // The record becomes the external balance -/+ value mod 2^256.
  void SubBalance(const AddressCoin& address, const Int& value);
  void AddBalance(const AddressCoin& address, const Int& value);

  const std::map<std::string, std::string>& CachedCode() const { return codeCache_; }

 private:
  ResultCache result_;
  IExternalStorage* external_;
  common::evmutils::AddressTexts texts_;
  std::map<std::string, std::string> codeCache_;
  Cache codeSizeCache_;
  Cache codeHashCache_;
  Cache blockHashCache_;
};

}  // namespace zelb_l2::l2_chain::evm::vm::storage
