// A key store for node-store tests: a fixed Ed25519 network key (from a
// seed) behind a password, a fixed key-agreement key, and nothing else.
// Not for sharing between threads while its fields change.
#pragma once

#include <string>
#include <string_view>

#include "keystore/adapter/keystore_interface.h"
#include "keystore/v1/crypto/curve25519.h"

namespace rive2duraz::nodestore::testing {

inline const utils::Error kErrFakePassword{"password fail"};

class FakeKeystore final : public keystore::adapter::KeystoreInterface {
 public:
  FakeKeystore(std::string_view seed, std::string pwd) : pwd_(std::move(pwd)) {
    keys_ = keystore::v1::crypto::Ed25519FromSeed(seed).value();
  }

  uint64_t dhIndex = 0;
  keystore::adapter::crypto::dh::Key dhPublic{};
  bool dhMissing = false;  // the pair cannot be had: every field zero

  const keystore::v1::crypto::Ed25519Keys& keys() const { return keys_; }

  utils::Result<keystore::adapter::NetKeys> GetNetAddr(std::string_view pwd) override {
    if (pwd != pwd_) return utils::Fail(kErrFakePassword);
    return keystore::adapter::NetKeys{keys_.private_key, keys_.public_key};
  }
  keystore::adapter::DHKeyPairResult GetDHKeyPair() override {
    keystore::adapter::DHKeyPairResult r;
    if (dhMissing) return r;
    r.pair.Index = dhIndex;
    r.pair.KeyPair.PublicKey = dhPublic;
    return r;
  }

  utils::Result<keystore::adapter::NetKeys> CreateNetAddr(std::string_view, std::string_view) override {
    return keystore::adapter::NetKeys{};
  }
  utils::Result<std::string> ExportMnemonic(std::string_view) override { return std::string(); }
  std::pair<keystore::adapter::AddressInfo, bool> FindAddress(const AddressCoin&) override { return {{}, false}; }
  std::pair<keystore::adapter::AddressInfo, bool> FindPuk(std::string_view) override { return {{}, false}; }
  std::vector<std::shared_ptr<keystore::adapter::AddressInfo>> GetAddr() override { return {}; }
  std::vector<std::shared_ptr<keystore::adapter::AddressInfo>> GetAddrAll() override { return {}; }
  std::shared_ptr<keystore::adapter::AddressInfo> GetCoinbase() override { return nullptr; }
  std::string GetFilePath() override { return {}; }
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByAddr(const AddressCoin&, std::string_view) override {
    return keystore::adapter::KeysByAddr{};
  }
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByPuk(std::string_view, std::string_view) override {
    return keystore::adapter::KeysByAddr{};
  }
  utils::Result<AddressCoin> GetNewAddr(std::string_view, std::string_view) override { return AddressCoin(); }
  utils::Result<AddressCoin> GetNewAddrByName(std::string_view, std::string_view, std::string_view) override {
    return AddressCoin();
  }
  std::pair<std::string, bool> GetPukByAddr(const AddressCoin&) override { return {std::string(), false}; }
  utils::Result<int> ImportMnemonic(std::string_view, std::string_view, std::string_view, std::string_view,
                                    std::string_view) override {
    return 0;
  }
  utils::Status ResetWalletPassword(std::string_view, std::string_view) override { return {}; }
  utils::Result<bool> UpdateAddrPwd(std::string_view, std::string_view, std::string_view) override { return false; }
  utils::Result<bool> UpdateNetAddrPwd(std::string_view, std::string_view) override { return false; }
  utils::Result<bool> UpdatePwd(std::string_view, std::string_view) override { return false; }

 private:
  keystore::v1::crypto::Ed25519Keys keys_;
  std::string pwd_;
};

}  // namespace rive2duraz::nodestore::testing
