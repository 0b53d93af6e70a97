// Unbiased draw of an integer below a bound from a source of 64-bit words.
// Kept apart from the random source so the rejection step can be tested
// with scripted words.
#pragma once

#include <cstdint>

namespace utils::internal {

// Uniform in [0, n) for n > 0. Words below 2^64 mod n are drawn again, so
// every residue is reached by the same number of accepted words.
template <typename NextWord>
uint64_t UniformBelow(uint64_t n, NextWord&& next) {
  const uint64_t reject_below = (0 - n) % n;  // 2^64 mod n
  for (;;) {
    const uint64_t x = next();
    if (x >= reject_below) return x % n;
  }
}

}  // namespace utils::internal
