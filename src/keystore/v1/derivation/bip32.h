// BIP-32 hierarchical keys over secp256k1 (private derivation) and SLIP-0010
// Ed25519 keys along all-hardened paths.
//
// Keys are plain values and the functions keep no state: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "keystore/v1/crypto/curve25519.h"
#include "utils/error.h"

namespace keystore::v1::derivation {

using crypto::Bytes32;

inline constexpr uint32_t kHardened = 0x80000000u;

struct ExtendedKey {
  Bytes32 key{};         // private key, big-endian, left-padded to 32 bytes
  Bytes32 chain_code{};
  uint8_t depth = 0;
  uint32_t parent_fingerprint = 0;
  uint32_t child_number = 0;

  // 33-byte compressed public key.
  std::string PublicKey() const;
  // First 4 bytes of HASH160 of the public key, big-endian.
  uint32_t Fingerprint() const;
};

inline const utils::Error& kErrInvalidMasterKey = ::utils::ErrorConstant("invalid master key: zero or not below the group order");
inline const utils::Error& kErrInvalidChildKey = ::utils::ErrorConstant("invalid child key");
inline const utils::Error& kErrSlip10PathStart = ::utils::ErrorConstant("slip10: path must start with m");
inline const utils::Error& kErrSlip10Path = ::utils::ErrorConstant("slip10: invalid path");
inline const utils::Error& kErrSlip10NotHardened = ::utils::ErrorConstant("slip10: every level must be hardened");
inline const utils::Error& kErrSlip10PathLevel = ::utils::ErrorConstant("slip10: invalid path level");

// HMAC-SHA512 keyed with "Bitcoin seed".
utils::Result<ExtendedKey> NewMasterKey(std::string_view seed);
// Child `index`; 2^31 and above derive hardened children.
utils::Result<ExtendedKey> NewChildKey(const ExtendedKey& parent, uint32_t index);

struct Slip10Key {
  Bytes32 key{};  // the Ed25519 seed of this node
  Bytes32 chain_code{};
};

// HMAC-SHA512 keyed with "ed25519 seed".
Slip10Key Slip10MasterEd25519(std::string_view seed);
// Ed25519 has hardened children only: the hardened bit is always set.
Slip10Key Slip10ChildEd25519(const Slip10Key& parent, uint32_t index);
// A path "m/a'/b'/..." whose every level is hardened.
utils::Result<Slip10Key> Slip10DerivePathEd25519(std::string_view seed, std::string_view path);

}  // namespace keystore::v1::derivation
