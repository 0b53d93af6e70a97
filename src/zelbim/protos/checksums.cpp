/*
 * Computes the CRCs, the content key and the UUID texts. The CRC-64 looks up a table built at
 * compile time, and CRC-32 is left to zlib. The content key feeds NextCodePoint's results into a
 * multiplicative hash, so malformed text still gets a stable key.
 */
#include "zelbim/protos/checksums.h"

#include <uuid/uuid.h>
#include <zlib.h>

#include <algorithm>
#include <array>

namespace go_protos {
namespace {

constexpr uint64_t kEcmaReflected = 0xC96C5795D7870F42ULL;

constexpr std::array<uint64_t, 256> MakeCrc64Table() {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i;
    // One step per bit, lowest first: the polynomial is applied whenever the bit shifted out is 1.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kEcmaReflected : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc64Table = MakeCrc64Table();

// Decodes one code point the way a UTF-8 range loop does: a malformed,
// overlong, surrogate or truncated sequence yields U+FFFD and one byte.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  constexpr uint32_t kBad = 0xFFFD;
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t n;
  uint32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kBad;
  }
  // This check must come before the loop, which reads s[i + k] without testing the size.
  if (i + n > s.size()) {
    ++i;
    return kBad;
  }
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kBad;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kBad;
  }
  i += n;
  return cp;
}

}  // namespace

uint64_t Crc64Ecma(std::string_view data) {
  uint64_t crc = ~0ULL;
  for (char ch : data) crc = kCrc64Table[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t Crc32Ieee(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: feed large inputs in pieces.
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

std::string GetSingleHKey(std::string_view content) {
  uint64_t h = 0;  // unsigned arithmetic wraps exactly as the signed form does
  for (size_t i = 0; i < content.size();) h = h * 65599 + NextCodePoint(content, i);
  // Negating the unsigned value avoids signed overflow for 2^63, which maps to itself.
  if (static_cast<int64_t>(h) < 0) h = 0 - h;
  std::string key(4, '\0');
  // Shifting fixes the byte order whatever the host's is.
  for (int k = 0; k < 4; ++k) key[k] = static_cast<char>((h >> (8 * k)) & 0xFF);
  return key;
}

std::string NewUuidText() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters plus the terminating zero.
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

std::string NewUuidHex() {
  std::string t = NewUuidText();
  std::erase(t, '-');
  return t;
}

}  // namespace go_protos
