// Checksums and keys the messaging records are filed and deduplicated by:
// CRC-64 (ECMA polynomial, reflected, inverted in and out), CRC-32 (IEEE),
// the 4-byte content key of a one-to-one message, and random UUID texts.
//
// Pure functions (the UUIDs draw from the system's random source): safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace go_protos {

// CRC-64 with the ECMA-182 polynomial in reflected form; "123456789" gives
// 0x995dc9bbdf1939fa.
uint64_t Crc64Ecma(std::string_view data);

// CRC-32 with the IEEE polynomial (zlib's crc32).
uint32_t Crc32Ieee(std::string_view data);

// Content key of a message: h = h * 65599 + code point over the UTF-8 code
// points (an invalid byte counts as U+FFFD), wrapping in 64 bits; the low 32
// bits of |h| as 4 bytes, least significant first.
std::string GetSingleHKey(std::string_view content);

// A fresh random (version 4) UUID in its 36-character lower-case text form.
std::string NewUuidText();
// The same as 32 hexadecimal digits without dashes.
std::string NewUuidHex();

}  // namespace go_protos
