// Fixed-width integer codecs (little-endian for what is hashed, signed or
// sent; big-endian for database keys, so keys sort by value) and small
// functions on byte strings and text lists.
//
// Stateless free functions: safe to call from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// Writers return exactly the width. Readers look at the first width bytes
// only and return 0 when given fewer; short input is not an error.
std::string Uint64ToBytes(uint64_t v);
uint64_t BytesToUint64(std::string_view b);

std::string Int64ToBytes(int64_t v);  // two's complement
int64_t BytesToInt64(std::string_view b);

std::string Uint32ToBytes(uint32_t v);
uint32_t BytesToUint32(std::string_view b);

std::string Uint16ToBytes(uint16_t v);

std::string Uint64ToBytesByBigEndian(uint64_t v);
uint64_t BytesToUint64ByBigEndian(std::string_view b);

std::string Uint16ToBytesByBigEndian(uint16_t v);
uint16_t BytesToUint16ByBigEndian(std::string_view b);

// Eight bytes of b from off on as a big-endian integer, zeros standing in
// past its end: for one off, integer order is the bytes' order. Inline: key
// sorts take it once per key.
inline uint64_t BigEndianHeadAt(std::string_view b, std::size_t off) {
  uint64_t h = 0;
  if (b.size() >= off + 8) {
    std::memcpy(&h, b.data() + off, 8);
  } else if (b.size() > off) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, b.data() + off, b.size() - off);
    std::memcpy(&h, bytes, 8);
  }
  if constexpr (std::endian::native == std::endian::little) h = std::byteswap(h);
  return h;
}

// Pads bs with zero bytes in front up to bits/8 bytes; a longer bs comes back
// as it is, never cut. Node ids taken from big integers lose their leading
// zeros, and this brings them back to full width.
std::string FullHighPositionZero(std::string bs, std::size_t bits);

// A view of the bytes as text, without a copy: the bytes must outlive the
// view and stay unchanged while it is used.
inline std::string_view Bytes2string(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The list without repeats, each text at the place of its first occurrence.
std::vector<std::string> DistinctString(const std::vector<std::string>& list);

}  // namespace utils
