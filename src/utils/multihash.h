// The multihash code table of the multiformats project: hash-function names,
// their codes and default digest lengths.
//
// The tables are built on first use and never changed: safe to read from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace utils {

inline constexpr uint64_t ID = 0x00;
inline constexpr uint64_t SHA1 = 0x11;
inline constexpr uint64_t SHA2_256 = 0x12;
inline constexpr uint64_t SHA2_512 = 0x13;
inline constexpr uint64_t SHA3_224 = 0x17;
inline constexpr uint64_t SHA3_256 = 0x16;
inline constexpr uint64_t SHA3_384 = 0x15;
inline constexpr uint64_t SHA3_512 = 0x14;
inline constexpr uint64_t SHA3 = SHA3_512;
inline constexpr uint64_t KECCAK_224 = 0x1a;
inline constexpr uint64_t KECCAK_256 = 0x1b;
inline constexpr uint64_t KECCAK_384 = 0x1c;
inline constexpr uint64_t KECCAK_512 = 0x1d;
inline constexpr uint64_t SHAKE_128 = 0x18;
inline constexpr uint64_t SHAKE_256 = 0x19;
inline constexpr uint64_t MURMUR3 = 0x22;
inline constexpr uint64_t DBL_SHA2_256 = 0x56;

// BLAKE2b-8 .. BLAKE2b-512 and BLAKE2s-8 .. BLAKE2s-256, one code per 8 bits.
inline constexpr uint64_t BLAKE2B_MIN = 0xb201;
inline constexpr uint64_t BLAKE2B_MAX = 0xb240;
inline constexpr uint64_t BLAKE2S_MIN = 0xb241;
inline constexpr uint64_t BLAKE2S_MAX = 0xb260;

// Name to code; "sha3" is a second name of sha3-512.
const std::unordered_map<std::string, uint64_t>& Names();
// Code to name.
const std::unordered_map<uint64_t, std::string>& Codes();
// Code to default digest length in bytes; -1 for the identity.
const std::unordered_map<uint64_t, int>& DefaultLengths();

}  // namespace utils
