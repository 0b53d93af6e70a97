// The overlay's view of the node's keys: the keystore in use and its unlocked
// network private key. Hands out the network and key-agreement pairs and
// answers the chain's operations empty.
//
// Adds no lock of its own and relies on the keystore's: safe from any task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keystore/adapter/keystore_interface.h"
#include "keystore/v2/keystore.h"

namespace keystore::adapterP2P {

using adapter::AddressInfo;
using adapter::DHKeyPairResult;
using adapter::KeysByAddr;
using adapter::NetKeys;

inline const utils::Error& kErrKeystoreNull = ::utils::ErrorConstant("P2PUseKeystore keystore Object is null!");
// New's refusal of a key that is not 64 bytes long. Only the length is looked at, so a wrong key
// of the right length passes and shows up later, in GetDHKeyPair's status.
inline const utils::Error& kErrNetPrk = ::utils::ErrorConstant("net addr private key error!");

// GetNetAddr, GetDHKeyPair and GetNetAddrPwd ask the keystore; the other overrides give fixed
// answers and do not touch it. A success from one of those is no sign that anything was stored or
// changed.
class P2PUseKeystore final : public adapter::KeystoreInterface {
 public:
  // A null keystore is reported before a bad key length. The object shares ownership of ks, so the
  // keystore lives at least as long as it does.
  static utils::Result<std::shared_ptr<P2PUseKeystore>> New(std::shared_ptr<v2::Keystore> ks, std::string netPrk);

  // Both halves as the keystore opens them under pwd. Having no network key gives
  // kErrAddressEmpty; other refusals, such as a wrong password, carry the keystore's own code in
  // their text.
  utils::Result<NetKeys> GetNetAddr(std::string_view pwd) override;
  // All-zero keys and the failure when the pair cannot be unlocked.
  DHKeyPairResult GetDHKeyPair() override;
  // Not part of the interface, so callers need this concrete type. It uses the key passed in, not
  // the held one, and returns the password in clear: keep the result out of logs.
  utils::Result<std::string> GetNetAddrPwd(std::string_view prk);

  // Creates no key: the success holds two empty strings.
  utils::Result<NetKeys> CreateNetAddr(std::string_view, std::string_view) override { return NetKeys{}; }
  utils::Result<std::string> ExportMnemonic(std::string_view) override { return std::string(); }
  std::optional<AddressInfo> FindAddress(const AddressCoin&) override { return std::nullopt; }
  std::optional<AddressInfo> FindPuk(std::string_view) override { return std::nullopt; }
  std::vector<std::shared_ptr<AddressInfo>> GetAddr() override { return {}; }
  std::vector<std::shared_ptr<AddressInfo>> GetAddrAll() override { return {}; }
  std::shared_ptr<AddressInfo> GetCoinbase() override { return nullptr; }
  std::string GetFilePath() override { return {}; }
  utils::Result<KeysByAddr> GetKeyByAddr(const AddressCoin&, std::string_view) override { return KeysByAddr{}; }
  utils::Result<KeysByAddr> GetKeyByPuk(std::string_view, std::string_view) override { return KeysByAddr{}; }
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
  utils::Result<bool> UpdateAddrPwd(std::string_view, std::string_view, std::string_view) override { return false; }
  utils::Result<bool> UpdateNetAddrPwd(std::string_view, std::string_view) override { return false; }
  utils::Result<bool> UpdatePwd(std::string_view, std::string_view) override { return false; }

 private:
  // Does no checks of its own; New has made them before calling it.
  P2PUseKeystore(std::shared_ptr<v2::Keystore> ks, std::string prk) : keys_(std::move(ks)), prk_(std::move(prk)) {}

  // The pointer is fixed, but other holders may change the keystore behind it, so each call reads
  // it afresh and nothing is cached here.
  const std::shared_ptr<v2::Keystore> keys_;
  // Used by GetDHKeyPair alone, which for that reason needs no password from its caller.
  const std::string prk_;
};

}  // namespace keystore::adapterP2P
