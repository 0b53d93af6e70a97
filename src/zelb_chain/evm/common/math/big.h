// Fixed-width big-endian encodings of the ABI codec's arbitrary-precision
// integers, and the limits they are built on.
//
// The constants are made once and only read: safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include <boost/multiprecision/cpp_int.hpp>

namespace zelb_chain::evm::common::math {

using BigInt = boost::multiprecision::cpp_int;

extern const BigInt tt255, tt256, tt256m1, tt63;
extern const BigInt MaxBig256, MaxBig63;

// a^b exactly (b >= 0).
BigInt BigPow(int64_t a, int64_t b);
// The magnitude's big-endian bytes with zeros in front to n; a value that
// needs more than n bytes keeps all of them.
std::string PaddedBigBytes(const BigInt& v, size_t n);
// Reduces v in place to its 256-bit two's complement (AND with tt256m1),
// then its 32 bytes.
std::string U256Bytes(BigInt& v);

}  // namespace zelb_chain::evm::common::math
