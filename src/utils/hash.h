// The SHA3-256 digest (FIPS 202) that hashes overlay messages, chain records
// and merkle nodes.
//
// Stateless: safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

inline constexpr std::size_t kSha3_256Size = 32;

// The 32-byte digest of b; the empty input is valid.
std::string Hash_SHA3_256(std::string_view b);

}  // namespace utils
