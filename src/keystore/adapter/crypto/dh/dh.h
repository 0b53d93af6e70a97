// X25519 key pairs and key agreement as the overlay's encrypted channel and
// the node's key-agreement key use them.
//
// Plain values and pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "utils/error.h"

namespace keystore::adapter::crypto::dh {

using Key = std::array<uint8_t, 32>;

struct KeyPair {
  Key PublicKey{};
  Key PrivateKey{};
  Key GetPublicKey() const { return PublicKey; }
  Key GetPrivateKey() const { return PrivateKey; }
};

// The own private key and the peer's public key (the opposite order to KeyPair).
struct DHPair {
  Key privateKey{};
  Key publicKey{};
  Key GetPrivateKey() const { return privateKey; }
  Key GetPublicKey() const { return publicKey; }
};

inline DHPair NewDHPair(const Key& privateKey, const Key& publicKey) { return DHPair{privateKey, publicKey}; }

inline const utils::Error& kErrShortPrivateKey = ::utils::ErrorConstant("Insufficient length of private key");

// Exactly 32 bytes: private key as given, public key its X25519 product with
// the base point. Other lengths: an all-zero pair and kErrShortPrivateKey.
utils::Result<KeyPair> GenerateKeyPair(std::string_view rand);

// X25519 of the pair. A low-order peer key fails: `secret` is then all zero
// (what byte-only callers get) and `status` says why, so callers must not
// encrypt under it.
struct ExchangeResult {
  Key secret{};
  utils::Status status;
};
ExchangeResult KeyExchange(const DHPair& pair);

}  // namespace keystore::adapter::crypto::dh
