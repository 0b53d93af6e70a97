// secp256k1 key operations over libsecp256k1: strict and reducing private key
// reading, public key forms, BIP-32 tweaks and the x-only (Taproot) tweak.
//
// The library context is created once and only read afterwards: every
// function is safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "keystore/v1/crypto/curve25519.h"
#include "utils/error.h"

namespace keystore::v1::crypto {

// `key` as a big-endian number of any length, reduced modulo the group order n.
Bytes32 ReduceModOrder(std::string_view key);

// Strict reading: exactly 32 bytes, not zero, below n.
utils::Status CheckPrivateKeyStrict(std::string_view key);

// 33-byte compressed (0x02/0x03, x) or 65-byte uncompressed (0x04, x, y)
// public key of a strictly valid private key.
utils::Result<std::string> PublicKeyOf(std::string_view private_key, bool compressed);

// Re-encodes a 33- or 65-byte public key; fails when it is not on the curve.
utils::Result<std::string> ReencodePublicKey(std::string_view public_key, bool compressed);

// (key + tweak) mod n; fails when tweak >= n or the sum is zero (BIP-32's
// invalid child).
utils::Result<Bytes32> PrivateKeyTweakAdd(const Bytes32& key, const Bytes32& tweak);

// The x coordinate of the even-y point with the same x as the public key.
utils::Result<Bytes32> XOnlyPublicKey(std::string_view public_key);
// x of P + tweak·G, with P the even-y point of `xonly`; tweak must be below n.
inline const utils::Error& kErrTweakInfinity = ::utils::ErrorConstant("tweaked pubkey is point at infinity");
inline const utils::Error& kErrMalformedPublicKeyPoint = ::utils::ErrorConstant("malformed public key: invalid length or point not on the curve");
inline const utils::Error& kErrPrivateKeyRange = ::utils::ErrorConstant("invalid private key: zero or not below the group order");
inline const utils::Error& kErrInvalidPrivateKey = ::utils::ErrorConstant("invalid private key");
inline const utils::Error& kErrChildTweak = ::utils::ErrorConstant("invalid child key: tweak not below the group order or zero result");
inline const utils::Error& kErrMalformedPublicKey = ::utils::ErrorConstant("malformed public key");
inline const utils::Error& kErrMalformedXOnlyKey = ::utils::ErrorConstant("malformed x-only key");
utils::Result<Bytes32> XOnlyTweakAdd(const Bytes32& xonly, const Bytes32& tweak);

}  // namespace keystore::v1::crypto
