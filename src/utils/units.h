// Size units in bytes, powers of 1024.
//
// Constants only: safe everywhere.
#pragma once

#include <cstdint>

namespace utils {

inline constexpr uint64_t B = 1;
inline constexpr uint64_t KB = 1024 * B;
inline constexpr uint64_t MB = 1024 * KB;
inline constexpr uint64_t GB = 1024 * MB;
inline constexpr uint64_t TB = 1024 * GB;
inline constexpr uint64_t PB = 1024 * TB;
inline constexpr uint64_t EB = 1024 * PB;

}  // namespace utils
