// Ed25519 signing of chain transactions and blocks under a 64-byte key.
//
// Pure function: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace keystore::adapter {

// The 64-byte RFC 8032 signature of `content` under a 64-byte private key
// (seed then public key); empty for a key of any other length.
std::string Sign(std::string_view prk, std::string_view content);

}  // namespace keystore::adapter
