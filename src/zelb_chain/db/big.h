// Arbitrary-precision amounts as the chain stores them: the big-endian
// magnitude without sign or leading zero bytes, zero as the empty string.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

namespace zelb_chain::db {

using BigInt = boost::multiprecision::cpp_int;

// The sign is dropped.
std::string BigToBytes(const BigInt& v);
BigInt BytesToBig(std::string_view b);
// The low 64 bits of the magnitude.
uint64_t BigLow64(const BigInt& v);

}  // namespace zelb_chain::db
