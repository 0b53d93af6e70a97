// The key store's current cipher and key-agreement primitives: AES-CBC with
// PKCS#7 reporting key-store codes, and X25519 key pairs and agreement.
//
// Pure functions; `Key` and `KeyPair` are plain values. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "keystore/v2/config/error_record.h"
#include "utils/error.h"

namespace keystore::v2 {

using config::CodeResult;

// Code 40013 for an IV that is not 16 bytes; code 2 with the cipher's text
// for a key AES refuses.
CodeResult<std::string> EncryptCBC(std::string_view plantText, std::string_view key, std::string_view iv);
// Also 40013 for empty ciphertext; a ciphertext that is not a whole number of
// blocks is refused with code 2 before decrypting. Unpadding is lenient: a
// wrong key gives wrong bytes and success.
CodeResult<std::string> DecryptCBC(std::string_view ciphertext, std::string_view key, std::string_view iv);
std::string PKCS7Padding(std::string_view ciphertext, size_t blockSize);

inline const utils::Error& kErrNotWholeBlocks = ::utils::ErrorConstant("ciphertext is not a whole number of 16-byte blocks");

// An X25519 public or private key, or a shared secret.
struct Key {
  std::array<uint8_t, 32> bytes{};
  // 64 lower-case hex digits.
  std::string String() const;
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyPair {
  Key PublicKey;
  Key PrivateKey;
  Key GetPublicKey() const { return PublicKey; }
  Key GetPrivateKey() const { return PrivateKey; }
};

// The first 32 bytes of `rand` as private key (stored unclamped) and its
// X25519 public key; 40012 and an empty pair for fewer bytes.
CodeResult<KeyPair> GenerateKeyPair(std::string_view rand);

// X25519 of the own private key and the peer's public key. A low-order peer
// key fails (the secret would be all zero and known to anyone); `secret` is
// then all zero and `status` holds the curve's error.
struct ExchangeResult {
  Key secret;
  utils::Status status;
};
ExchangeResult KeyExchange(const Key& privateKey, const Key& publicKey);

}  // namespace keystore::v2
