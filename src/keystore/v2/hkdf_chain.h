// The HKDF chain that turns a keystore's seed into its network and
// key-agreement keys: a root key and chain code from the seed, then one
// 32-byte key per numbered position.
//
// Pure functions without state: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace keystore::v2 {

// Salt of the root step, the same in every node: every node that imports a
// mnemonic must arrive at the same network and key-agreement keys, so this
// value is part of each node's identity and must never change.
inline constexpr std::string_view kHkdfBuiltinSalt = "Jd4sNv7Qx1Mb9Tc/";

// Positions of the keys the keystore takes from the chain.
inline constexpr uint64_t kHkdfNetKeyIndex = 1;
inline constexpr uint64_t kHkdfDHKeyIndex = 2;

inline const utils::Error& kErrHkdfChainRead = ::utils::ErrorConstant("hkdf chain read hash fail");

struct KeyChainCode {
  std::string key;         // 32 bytes
  std::string chain_code;  // 32 bytes
};

// HKDF-SHA256 (RFC 5869) output of `length` bytes; more than 255 * 32 is
// kErrHkdfChainRead.
utils::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                      size_t length);

// Bytes 0-31 and 32-63 of HKDF-SHA256(seed, salt, no info).
utils::Result<KeyChainCode> BuildKeyBySeed(std::string_view seed, std::string_view salt);

// Position `index` of the chain: for 1 to 100 the index-th 64-byte block of
// HKDF-SHA256(master, salt, no info); above 100 HkdfChainCodeNewV3; for 0 two
// all-zero values.
utils::Result<KeyChainCode> HkdfChainCodeNew(std::string_view master, std::string_view salt, uint64_t index);

// HKDF-SHA256(master, salt, info = index as 8 bytes little-endian), bytes 0-63.
utils::Result<KeyChainCode> HkdfChainCodeNewV3(std::string_view master, std::string_view salt, uint64_t index);

}  // namespace keystore::v2
