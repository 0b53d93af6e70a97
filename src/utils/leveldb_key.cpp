/*
 * Turns names, type bytes and list positions into the byte strings used as store keys, and reads a
 * leading name back. The layout functions share one joiner, which puts a length before each name,
 * copies type bytes as they are and stops at the first bad part. List positions are appended last
 * and need no length, as they have a fixed width. A prefix builder returns the exact beginning of
 * the keys it covers, which LeveldbPrefixEnd can turn into the end of a range.
 */
#include "utils/leveldb_key.h"

#include "utils/codec.h"

#include <type_traits>
#include <utility>

namespace utils {
namespace {

// Checks before it writes, so out is unchanged on failure. The limit is the largest number two
// bytes hold; a key of 256 bytes gets the length 01 00.
Status AppendBuiltKey(std::string& out, std::string_view key) {
  if (key.empty() || key.size() > MaxKeySize) return Fail(kErrInvalidKeySize);
  out.push_back(static_cast<char>(key.size() >> 8));
  out.push_back(static_cast<char>(key.size() & 0xFF));
  out.append(key);
  return {};
}

void AppendPosition(std::string& out, uint64_t position) { out += Uint64ToBytesByBigEndian(position); }

// Builds the concatenation of built parts, each followed by its suffix bytes.
template <typename... Parts>
Result<std::string> Join(Parts&&... parts) {
  std::string out;
  Status st;
  // Runs for the parts from left to right, which fixes the order of the bytes. After a failure the
  // remaining parts are skipped, so the first error is the one returned.
  auto add = [&](auto&& part) {
    if (!st) return;
    using P = std::decay_t<decltype(part)>;
    // The type decides: a char is a type byte and goes in bare, while anything else is a name and
    // gets its length, even if it is one character long.
    if constexpr (std::is_same_v<P, char>) {
      out.push_back(part);
    } else {
      st = AppendBuiltKey(out, part);
    }
  };
  (add(std::forward<Parts>(parts)), ...);
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace

Result<std::string> LeveldbBuildKey(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 2);
  if (auto st = AppendBuiltKey(out, key); !st) return Fail(st.error());
  return out;
}

Result<ParsedKey> LeveldbParseKey(std::string_view data) {
  if (data.size() < 2) return Fail(kErrInvalidKeySize);
  // Each byte is made unsigned first; where char is signed, 0xff would become -1 and overwrite the
  // other half of the length. A length of 0 is accepted here, although the builder refuses empty
  // keys.
  const auto length = static_cast<uint16_t>((static_cast<uint8_t>(data[0]) << 8) | static_cast<uint8_t>(data[1]));
  // size_t arithmetic: 2 + 65535 must not wrap.
  if (data.size() < std::size_t{2} + length) return Fail(kErrInvalidKeySize);
  return ParsedKey{length, data.substr(2, length)};
}

Status LeveldbCheckValueSize(std::string_view value, std::size_t limit) {
  if (value.size() > limit) return Fail(kErrInvalidValueSize);
  return {};
}

std::string LeveldbEncodePosition(uint64_t position) { return Uint64ToBytesByBigEndian(position); }

uint64_t LeveldbDecodePosition(std::string_view bytes) { return BytesToUint64ByBigEndian(bytes); }

Result<std::string> LeveldbPlainKey(std::string_view id) { return Join(id); }

Result<std::string> LeveldbMapKey(std::string_view name, std::string_view member) {
  return Join(name, DataType_Data_Map, member);
}

Result<std::string> LeveldbMapPrefix(std::string_view name) { return Join(name, DataType_Data_Map); }

Result<std::string> LeveldbListCounterKey(std::string_view name) { return Join(name, DataType_Index); }

Result<std::string> LeveldbListKey(std::string_view name, uint64_t position) {
  auto key = Join(name, DataType_Data_List);
  // Only a good key gets its 8 position bytes; an error passes through unchanged.
  if (key) AppendPosition(*key, position);
  return key;
}

Result<std::string> LeveldbListPrefix(std::string_view name) { return Join(name, DataType_Data_List); }

Result<std::string> LeveldbMapInListCounterKey(std::string_view name, std::string_view member) {
  return Join(name, DataType_Index, member);
}

Result<std::string> LeveldbMapInListKey(std::string_view name, std::string_view member, uint64_t position) {
  auto key = Join(name, DataType_Data_List, member);
  if (key) AppendPosition(*key, position);
  return key;
}

Result<std::string> LeveldbMapInListPrefix(std::string_view name, std::string_view member) {
  return Join(name, DataType_Data_List, member);
}

Result<std::string> LeveldbMapInMapKey(std::string_view name, std::string_view outer, std::string_view inner) {
  return Join(name, outer, inner);
}

Result<std::string> LeveldbMapInMapPrefix(std::string_view name, std::string_view outer) { return Join(name, outer); }

std::string LeveldbPrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Compared as unsigned, since 0xFF would read as -1 where char is signed. A byte of 0xFF
    // cannot be raised, so it is dropped and the one before it is tried: 61 ff ff ends as 62.
    const auto last = static_cast<unsigned char>(end.back());
    if (last != 0xFF) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return end;
}

}  // namespace utils
