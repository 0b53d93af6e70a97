// Random numbers, random names and random byte arrays from the system's
// cryptographic random source (OpenSSL's CSPRNG).
//
// Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "utils/error.h"

namespace utils {

// Uniform in [0, n); 0 when n <= 0. Draws carry no modulo bias. Should the
// random source fail, the result is 0: callers use it for picks and names,
// never for key material.
int64_t GetRandNum(int64_t n);

// Eight lower-case letters, each drawn with GetRandNum(25), so only a..y occur.
std::string GetRandomDomain();

// Arrays from the random source, or the source's error.
Result<std::array<uint8_t, 32>> Rand32Byte();
Result<std::array<uint8_t, 16>> Rand16Byte();

}  // namespace utils
