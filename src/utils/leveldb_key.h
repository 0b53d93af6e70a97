// Key codec of the embedded key-value stores: every key part is written as a
// 2-byte big-endian length and the part, so names of any content never run
// into each other. The layouts below are a stored format; do not change them.
//
// Everything here is a pure function or a constant: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

inline constexpr std::size_t MaxKeySize = 65535;
inline constexpr std::size_t MaxValueSize = std::size_t{1} << 30;  // 1 GiB, itself accepted

// Type bytes between a built name and what follows it.
inline constexpr char DataType_Index = 0x01;      // a counter
inline constexpr char DataType_Data_Map = 0x02;   // a map member
inline constexpr char DataType_Data_List = 0x03;  // a list element

inline const Error& kErrInvalidKeySize = ::utils::ErrorConstant("invalid key size");
inline const Error& kErrInvalidValueSize = ::utils::ErrorConstant("invalid value size");

// B(key): the length as 2 bytes big-endian, then the key (1 to MaxKeySize bytes).
Result<std::string> LeveldbBuildKey(std::string_view key);

struct ParsedKey {
  uint16_t length;
  std::string_view key;  // a view into the parsed bytes
};

// Reads the built key at the start of data; bytes after it are ignored.
Result<ParsedKey> LeveldbParseKey(std::string_view data);

// kErrInvalidValueSize when value is longer than limit.
Status LeveldbCheckValueSize(std::string_view value, std::size_t limit = MaxValueSize);

// List positions: 8 bytes big-endian, so elements sort by position.
std::string LeveldbEncodePosition(uint64_t position);
// A value shorter than 8 bytes counts as 0; bytes after the first 8 are ignored.
uint64_t LeveldbDecodePosition(std::string_view bytes);

// Key layouts; ‖ joins byte strings.
// plain entry                 B(id)
Result<std::string> LeveldbPlainKey(std::string_view id);
// B(id) built into out, for reads that allocate nothing for their key: a
// view of the bytes written into out, or an empty view when id is valid but
// out holds fewer than id.size() + 2 bytes (build it with LeveldbPlainKey
// then); kErrInvalidKeySize as there.
inline Result<std::string_view> LeveldbPlainKeyIn(std::string_view id, std::span<char> out) {
  if (id.empty() || id.size() > MaxKeySize) return Fail(kErrInvalidKeySize);
  if (out.size() < id.size() + 2) return std::string_view();
  out[0] = static_cast<char>(id.size() >> 8);
  out[1] = static_cast<char>(id.size() & 0xFF);
  std::memcpy(out.data() + 2, id.data(), id.size());
  return std::string_view(out.data(), id.size() + 2);
}
// map member, map-in-list member   B(name) ‖ 0x02 ‖ B(member)
Result<std::string> LeveldbMapKey(std::string_view name, std::string_view member);
// every member of a map       B(name) ‖ 0x02
Result<std::string> LeveldbMapPrefix(std::string_view name);
// list counter                B(name) ‖ 0x01
Result<std::string> LeveldbListCounterKey(std::string_view name);
// list element                B(name) ‖ 0x03 ‖ P
Result<std::string> LeveldbListKey(std::string_view name, uint64_t position);
// every element of a list     B(name) ‖ 0x03
Result<std::string> LeveldbListPrefix(std::string_view name);
// map-in-list counter         B(name) ‖ 0x01 ‖ B(member)
Result<std::string> LeveldbMapInListCounterKey(std::string_view name, std::string_view member);
// map-in-list element         B(name) ‖ 0x03 ‖ B(member) ‖ P
Result<std::string> LeveldbMapInListKey(std::string_view name, std::string_view member, uint64_t position);
// every element of a member   B(name) ‖ 0x03 ‖ B(member)
Result<std::string> LeveldbMapInListPrefix(std::string_view name, std::string_view member);
// map-in-map entry            B(name) ‖ B(outer) ‖ B(inner)   (no type byte)
Result<std::string> LeveldbMapInMapKey(std::string_view name, std::string_view outer, std::string_view inner);
// every entry under outer     B(name) ‖ B(outer)
Result<std::string> LeveldbMapInMapPrefix(std::string_view name, std::string_view outer);

// The exclusive end of the range of keys that begin with prefix: the prefix
// with its last byte below 0xFF increased by one and the bytes after it
// dropped. Empty when the prefix is only 0xFF bytes (the range runs to the end
// of the store).
std::string LeveldbPrefixEnd(std::string_view prefix);

}  // namespace utils
