// Recursive-length-prefix encoding of byte strings, unsigned scalars and
// lists: each function returns one item's whole encoding.
//
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelbwallet/wallet/common/decimal.h"

namespace zelbwallet::wallet::evm {

using common::BigInt;

std::string RlpBytes(std::string_view bytes);
// Big-endian without leading zero bytes; 0 is the empty string. A negative
// value has no encoding: the callers' values are never negative.
std::string RlpUint(uint64_t v);
std::string RlpUint(const BigInt& v);
// A list whose items' encodings, concatenated, are `items`.
std::string RlpList(std::string_view items);

// The minimal big-endian bytes of a non-negative value (empty for 0).
std::string BigEndian(const BigInt& v);

}  // namespace zelbwallet::wallet::evm
