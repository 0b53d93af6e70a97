// The constants beside the L2 machine: the chain machine's big-integer
// limits and BigPow, and the integer limits by name. No instruction reads
// them.
#pragma once

#include <cstdint>
#include <limits>

#include "zelb_l2/l2_chain/evm/common/math/big.h"

namespace zelb_l2::l2_chain::evm::vm::math {

using ::zelb_chain::evm::common::math::BigInt;
using ::zelb_chain::evm::common::math::BigPow;
using ::zelb_chain::evm::common::math::MaxBig256;
using ::zelb_chain::evm::common::math::MaxBig63;

// The signed limits are widened to int64_t, so code can compare them with 64-bit values without a
// cast. MinInt8 is -128 held in 64 bits, so MinInt8 - 1 is -129 and does not wrap.
inline constexpr int64_t MaxInt8 = std::numeric_limits<int8_t>::max();
inline constexpr int64_t MaxInt16 = std::numeric_limits<int16_t>::max();
inline constexpr int64_t MaxInt32 = std::numeric_limits<int32_t>::max();
inline constexpr int64_t MaxInt64 = std::numeric_limits<int64_t>::max();
inline constexpr int64_t MinInt8 = std::numeric_limits<int8_t>::min();
inline constexpr int64_t MinInt16 = std::numeric_limits<int16_t>::min();
inline constexpr int64_t MinInt32 = std::numeric_limits<int32_t>::min();
inline constexpr int64_t MinInt64 = std::numeric_limits<int64_t>::min();
// These are uint64_t, so comparing one with an int64_t converts the signed side first: -1 becomes
// 2^64 - 1 and counts as greater than MaxUint8. Test the sign before such a comparison.
inline constexpr uint64_t MaxUint8 = std::numeric_limits<uint8_t>::max();
inline constexpr uint64_t MaxUint16 = std::numeric_limits<uint16_t>::max();
inline constexpr uint64_t MaxUint32 = std::numeric_limits<uint32_t>::max();
// Both give the same size, 64 / 8 = 8, and must change together.
inline constexpr int wordBits = 64;
inline constexpr int wordBytes = 8;

}  // namespace zelb_l2::l2_chain::evm::vm::math
