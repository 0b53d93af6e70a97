// The chain address of the first key-store version: prefix, RIPEMD-160 of
// SHA-256 of the public key, 4 check bytes and the prefix length. The current
// short layout is the same byte string.
//
// Pure function: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace keystore::v1::crypto {

// pre, RIPEMD-160(SHA-256(pubKey)), the first 4 bytes of
// SHA-256(SHA-256(pre, hash)), and the prefix length modulo 256.
std::string BuildAddr(std::string_view pre, std::string_view pubKey);

}  // namespace keystore::v1::crypto
