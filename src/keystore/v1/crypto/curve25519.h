// Ed25519 signatures (RFC 8032) and X25519 key agreement (RFC 7748) over
// OpenSSL's raw-key interface.
//
// Pure functions without shared state: safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace keystore::v1::crypto {

using Bytes32 = std::array<uint8_t, 32>;

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed followed by public key
inline constexpr size_t kEd25519SignatureSize = 64;

struct Ed25519Keys {
  std::string public_key;   // 32 bytes
  std::string private_key;  // 64 bytes: seed then public key
};

// Keys whose seed is the first 32 bytes of `seed`; fails for fewer bytes.
utils::Result<Ed25519Keys> Ed25519FromSeed(std::string_view seed);
// Signs with the seed half of a 64-byte private key; the public key in the
// signature is recomputed from the seed, so an altered public half cannot
// produce signatures that fail to verify under the seed's key.
utils::Result<std::string> Ed25519Sign(std::string_view private_key64, std::string_view message);
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

inline const utils::Error kErrX25519LowOrder{"x25519: low-order point gives an all-zero shared secret"};

// X25519 of the scalar with the base point 9; the scalar is clamped inside
// the multiplication only.
Bytes32 X25519PublicKey(const Bytes32& private_key);
// X25519(private, peer). A low-order peer key yields all zeros, which is
// reported as kErrX25519LowOrder.
utils::Result<Bytes32> X25519(const Bytes32& private_key, const Bytes32& peer_public_key);

}  // namespace keystore::v1::crypto
