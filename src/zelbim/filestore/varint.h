// Little-endian base-128 varints: unsigned, and signed by zigzag (2v for
// v >= 0, -2v-1 below), at most 10 bytes each.
//
// Plain functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelbim::filestore {

inline void PutUvarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline void PutVarint(std::string& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  PutUvarint(out, v < 0 ? ~(u << 1) : u << 1);
}

// Reads one varint off the front of `in`; false when it is cut off by the
// end of the data or runs past 10 bytes (or past 64 bits in the tenth).
inline bool ReadUvarint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (int i = 0, shift = 0; i < 10 && i < static_cast<int>(in.size()); ++i, shift += 7) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (i == 9 && c > 1) return false;
    v |= std::uint64_t{c & 0x7fu} << shift;
    if (c < 0x80) {
      in.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

inline bool ReadVarint(std::string_view& in, std::int64_t& v) {
  std::uint64_t u;
  if (!ReadUvarint(in, u)) return false;
  v = static_cast<std::int64_t>(u >> 1);
  if (u & 1) v = ~v;
  return true;
}

}  // namespace zelbim::filestore
