// A key store for tests that holds nothing: every call succeeds with an empty
// answer or finds nothing. Test fakes derive from it and override only the
// calls their tests look at.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keystore/adapter/keystore_interface.h"

namespace keystore::adapter::testutil {

// Overrides every pure virtual call of the interface, so it can be created as it is. A call added
// to the interface needs an answer here too, or neither this class nor a fake that leaves the call
// out can be instantiated. It has no data members, so no call affects a later one.
class StubKeystore : public KeystoreInterface {
 public:
  // The Result holds a value, but both keys in it are empty strings, not the 64 and 32 bytes of a
  // real pair.
  utils::Result<NetKeys> CreateNetAddr(std::string_view, std::string_view) override { return NetKeys{}; }
  utils::Result<std::string> ExportMnemonic(std::string_view) override { return std::string(); }
  std::optional<AddressInfo> FindAddress(const AddressCoin&) override { return std::nullopt; }
  std::optional<AddressInfo> FindPuk(std::string_view) override { return std::nullopt; }
  std::vector<std::shared_ptr<AddressInfo>> GetAddr() override { return {}; }
  std::vector<std::shared_ptr<AddressInfo>> GetAddrAll() override { return {}; }
  // Null stands for no coinbase, so the code under test must check the pointer before reading
  // through it.
  std::shared_ptr<AddressInfo> GetCoinbase() override { return nullptr; }
  // A default status is a success, so a fake meant to show a pair that could not be unlocked has
  // to set status itself.
  DHKeyPairResult GetDHKeyPair() override { return {}; }
  std::string GetFilePath() override { return {}; }
  utils::Result<KeysByAddr> GetKeyByAddr(const AddressCoin&, std::string_view) override { return KeysByAddr{}; }
  utils::Result<KeysByAddr> GetKeyByPuk(std::string_view, std::string_view) override { return KeysByAddr{}; }
  utils::Result<NetKeys> GetNetAddr(std::string_view) override { return NetKeys{}; }
  utils::Result<AddressCoin> GetNewAddr(std::string_view, std::string_view) override { return AddressCoin(); }
  utils::Result<AddressCoin> GetNewAddrByName(std::string_view, std::string_view, std::string_view) override {
    return AddressCoin();
  }
  std::optional<std::string> GetPukByAddr(const AddressCoin&) override { return std::nullopt; }
  utils::Result<int> ImportMnemonic(std::string_view, std::string_view, std::string_view, std::string_view,
                                    std::string_view) override {
    return 0;
  }
  utils::Status ResetWalletPassword(std::string_view, std::string_view) override { return {}; }
  // A success that holds false: has_value() is true while the answer is false, so a test must look
  // at both.
  utils::Result<bool> UpdateAddrPwd(std::string_view, std::string_view, std::string_view) override { return false; }
  utils::Result<bool> UpdateNetAddrPwd(std::string_view, std::string_view) override { return false; }
  utils::Result<bool> UpdatePwd(std::string_view, std::string_view) override { return false; }
};

}  // namespace keystore::adapter::testutil
