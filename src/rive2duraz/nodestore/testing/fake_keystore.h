// A key store for node-store tests: a fixed Ed25519 network key (from a
// seed) behind a password, a fixed key-agreement key, and nothing else.
// Not for sharing between threads while its fields change.
#pragma once

#include <string>
#include <string_view>

#include "keystore/adapter/keystore_interface.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "keystore/v1/crypto/curve25519.h"

namespace rive2duraz::nodestore::testing {

inline const utils::Error& kErrFakePassword = ::utils::ErrorConstant("password fail");

class FakeKeystore final : public keystore::adapter::testutil::StubKeystore {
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

 private:
  keystore::v1::crypto::Ed25519Keys keys_;
  std::string pwd_;
};

}  // namespace rive2duraz::nodestore::testing
