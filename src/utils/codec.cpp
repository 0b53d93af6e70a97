/*
 * Turns fixed-width integers into byte strings and back, in little-endian and big-endian order,
 * and holds two small helpers for padding and removing duplicates. The public functions choose a
 * width and order and leave the work to four templates; signed values pass through the unsigned
 * type of the same width. Decoders read only the leading bytes they need.
 */
#include "utils/codec.h"

#include <unordered_set>

namespace utils {
namespace {

template <typename U>
std::string PutLittle(U v) {
  std::string out(sizeof(U), '\0');
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    out[i] = static_cast<char>(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

template <typename U>
std::string PutBig(U v) {
  std::string out(sizeof(U), '\0');
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    out[sizeof(U) - 1 - i] = static_cast<char>(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

template <typename U>
U GetLittle(std::string_view b) {
  // Short input gives 0, which a caller cannot tell from an encoded 0.
  if (b.size() < sizeof(U)) return 0;
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    // Widening to U before the shift matters: an int could not be shifted by 32 or more.
    v |= static_cast<U>(static_cast<uint8_t>(b[i])) << (8 * i);
  }
  return v;
}

template <typename U>
U GetBig(std::string_view b) {
  if (b.size() < sizeof(U)) return 0;
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    v = static_cast<U>((v << 8) | static_cast<uint8_t>(b[i]));
  }
  return v;
}

}  // namespace

std::string Uint64ToBytes(uint64_t v) { return PutLittle(v); }
uint64_t BytesToUint64(std::string_view b) { return GetLittle<uint64_t>(b); }

std::string Int64ToBytes(int64_t v) { return PutLittle(static_cast<uint64_t>(v)); }
int64_t BytesToInt64(std::string_view b) { return static_cast<int64_t>(GetLittle<uint64_t>(b)); }

std::string Uint32ToBytes(uint32_t v) { return PutLittle(v); }
uint32_t BytesToUint32(std::string_view b) { return GetLittle<uint32_t>(b); }

std::string Uint16ToBytes(uint16_t v) { return PutLittle(v); }

std::string Uint64ToBytesByBigEndian(uint64_t v) { return PutBig(v); }
uint64_t BytesToUint64ByBigEndian(std::string_view b) { return GetBig<uint64_t>(b); }

std::string Uint16ToBytesByBigEndian(uint16_t v) { return PutBig(v); }
uint16_t BytesToUint16ByBigEndian(std::string_view b) { return GetBig<uint16_t>(b); }

// Pads on the left up to bits / 8 bytes, so one byte 05 with 32 bits becomes 00 00 00 05. Longer
// input is returned uncut.
std::string FullHighPositionZero(std::string bs, std::size_t bits) {
  const std::size_t width = bits / 8;
  if (bs.size() >= width) return bs;
  bs.insert(0, width - bs.size(), '\0');
  return bs;
}

// Keeps the first of equal strings in list order: b, a, b gives b, a.
std::vector<std::string> DistinctString(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  out.reserve(list.size());
  for (const std::string& s : list) {
    // Views point into `list`, which outlives this loop.
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

}  // namespace utils
