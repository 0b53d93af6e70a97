// Words to and from the ABI's arbitrary-precision integers, kept apart from
// the word itself so its users do not compile the big-integer templates.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>

#include "zelb_chain/evm/common/evmutils/evm_int256.h"

namespace zelb_chain::evm::common::evmutils {

using BigInt = boost::multiprecision::cpp_int;

// The unsigned value.
BigInt ToBig(const Int& v);
// v reduced into a word: a negative v becomes its 256-bit two's complement
// and higher bits are dropped, so no word is left unreduced.
Int FromBigInt(const BigInt& v);
// The signed reading: v - 2^256 when the top bit is set.
BigInt GetSigned(const Int& v);

}  // namespace zelb_chain::evm::common::evmutils
