// An in-memory external store for the L2 machine's tests and fuzz target:
// the 17 operations over plain maps, with counters and injected failures.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"
#include "zelb_l2/l2_chain/evm/vm/storage/storage.h"

namespace zelb_l2::l2_chain::evm::vm::storage::testing {

namespace eu = common::evmutils;

// Maps with an address in their key use its raw Bytes(), not the Base58 text that the frame's
// Storage uses. A test that fills or reads them directly must do the same.
class MemoryStore : public IExternalStorage {
 public:
  std::map<std::string, Int> balances;
  std::map<std::string, std::string> code;
  std::map<std::string, std::map<std::string, Int>> slots;
  // Keyed by the number's decimal String(), so block 300 is under "300", unlike the hex key in
  // Storage's cache.
  std::map<std::string, Int> blockHashes;
  std::set<std::string> suicided;
  uint32_t version = 0;
  // Calls are counted before an injected error is tested, so failed reads count too. GetCodeSize
  // has no counter.
  int loads = 0, codeReads = 0, codeHashReads = 0, blockHashReads = 0, creates = 0;
  // A set error is returned by each matching read until the test resets it. GetCodeHash and
  // GetCodeSize do not look at codeError.
  std::optional<utils::Error> loadError, balanceError, codeError, blockHashError;
  // Slot names in the order Store received them.
  std::vector<std::string> stored;

  void AddBalance(const AddressCoin& a, const Int& v) override { balances[a.Bytes()].Add(v); }
  bool CanTransfer(const AddressCoin& from, const AddressCoin&, const Int& amount) override {
    // Reads the map directly, so balanceError has no effect here. A balance equal to the amount is
    // enough.
    return !Balance(from).LT(amount);
  }
  AddressCoin CreateAddress(const AddressCoin& caller, const Transaction& tx, int32_t t) override {
    return CreateAddressV1(caller, caller, tx, t);
  }
  AddressCoin CreateAddressV1(const AddressCoin&, const AddressCoin& creator, const Transaction&, int32_t) override {
    // The counter goes into the digest, so repeated calls by one creator give different addresses.
    // The transaction and the type play no part.
    const std::string n = std::to_string(++creates);
    return Make(eu::Keccak256ByDatas({creator.Bytes(), n}));
  }
  AddressCoin CreateFixedAddress(const AddressCoin& caller, const Int* salt, const Transaction& tx,
                                 int32_t t) override {
    // A null salt counts as 0.
    return CreateFixedAddressV1(caller, caller, salt ? *salt : Int(), tx, t, "");
  }
  AddressCoin CreateFixedAddressV1(const AddressCoin&, const AddressCoin& creator, const Int& salt,
                                   const Transaction&, int32_t, std::string_view hash) override {
    // No counter goes in, so the same creator, salt and hash give the same address again.
    return Make(eu::Keccak256ByDatas({creator.Bytes(), eu::EVMIntToHashBytes(salt), hash}));
  }
  utils::Result<Int> GetBalance(const AddressCoin& a) override {
    if (balanceError) return utils::Fail(*balanceError);
    return Balance(a);
  }
  utils::Result<Int> GetBlockHash(const Int& n) override {
    ++blockHashReads;
    if (blockHashError) return utils::Fail(*blockHashError);
    auto it = blockHashes.find(n.String());
    // An unknown block reads as 0 and is not an error.
    return it == blockHashes.end() ? Int() : it->second;
  }
  utils::Result<std::string> GetCode(const AddressCoin& a) override {
    ++codeReads;
    if (codeError) return utils::Fail(*codeError);
    auto it = code.find(a.Bytes());
    return it == code.end() ? std::string() : it->second;
  }
  utils::Result<Int> GetCodeHash(const AddressCoin& a) override {
    ++codeHashReads;
    auto it = code.find(a.Bytes());
    // Missing and empty code both give 0, not the digest of the empty string.
    if (it == code.end() || it->second.empty()) return Int();
    return Int::FromBytes(eu::Keccak256(it->second));
  }
  utils::Result<Int> GetCodeSize(const AddressCoin& a) override {
    auto it = code.find(a.Bytes());
    return Int::FromUint64(it == code.end() ? 0 : it->second.size());
  }
  uint32_t GetCurrentBlockVersion() override { return version; }
  utils::Result<Int> Load(const AddressCoin& a, const std::string& slot) override {
    ++loads;
    if (loadError) return utils::Fail(*loadError);
    auto it = slots.find(a.Bytes());
    // A missing address or slot reads as 0 with success, so a caller cannot tell it from a stored
    // 0.
    if (it == slots.end()) return Int();
    auto s = it->second.find(slot);
    return s == it->second.end() ? Int() : s->second;
  }
  void SetCode(const AddressCoin& a, std::string c) override { code[a.Bytes()] = std::move(c); }
  void Store(const AddressCoin& a, const std::string& slot, const Int& v) override {
    // Repeated writes to one slot are listed each time, while the map keeps the last value.
    stored.push_back(slot);
    slots[a.Bytes()][slot] = v;
  }
  // Wraps modulo 2^256 when the balance is too small: 3 - 5 leaves 2^256 - 2.
  void SubBalance(const AddressCoin& a, const Int& v) override { balances[a.Bytes()].Sub(v); }
  // Only notes the address; its code, slots and balance stay in the maps.
  void Suicide(const AddressCoin& a) override { suicided.insert(a.Bytes()); }

  Int Balance(const AddressCoin& a) const {
    auto it = balances.find(a.Bytes());
    return it == balances.end() ? Int() : it->second;
  }

 private:
  // Keeps the last 20 bytes of the 32-byte digest: 12 + 20 = 32.
  static AddressCoin Make(std::string_view digest) { return eu::AddressToAddressCoin(digest.substr(12, 20)); }
};

}  // namespace zelb_l2::l2_chain::evm::vm::storage::testing
