// Wire-level pieces shared by every generated record: varints, tags, length
// prefixes, the skip routine for unknown fields and the decoder's error texts.
// Generated code calls these; nothing here allocates except on failure.
//
// Everything here is stateless; the error constants are immutable and safe to
// share between threads.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace protort {

// Low-level failure kinds; a decoder turns them into its file's error values.
enum class WireFail : uint8_t { kNone = 0, kEof, kOverflow, kNegativeLength };

// The three error values every schema file owns. The texts are the same in
// every file, the identities differ, so a caller can tell which file failed.
struct FileErrors {
  utils::Error invalid_length{"proto: negative length found during unmarshaling"};
  utils::Error int_overflow{"proto: integer overflow"};
  utils::Error unexpected_end_of_group{"proto: unexpected end of group"};
};

// Input ending too early: one value shared by every decoder.
inline const utils::Error kErrUnexpectedEOF{"unexpected EOF"};

// Nesting beyond this depth is refused: hostile input must not exhaust the
// stack through a schema that contains itself.
inline constexpr int kMaxDepth = 100;
inline const utils::Error kErrTooDeep{"proto: exceeded maximum recursion depth"};

// MarshalTo / MarshalToSizedBuffer given less room than Size.
inline const utils::Error kErrShortBuffer{"proto: buffer too small for the encoding"};

const utils::Error& ToError(WireFail f, const FileErrors& e);
utils::Error ErrEndGroup(std::string_view record);
utils::Error ErrIllegalTag(std::string_view record, int32_t field, int wire_type);
// The same text filled with the field number and the whole key value.
utils::Error ErrIllegalTagKey(std::string_view record, int32_t field, uint64_t key);
utils::Error ErrWrongWireType(int wire_type, std::string_view field);
utils::Error ErrIllegalWireType(int wire_type);

// The same failures as a decoder's result, made out of line: a generated
// decoder returns them as they are, with no temporaries of its own to copy
// and destroy on each of its many failure paths.
[[gnu::cold]] utils::Status FailWire(WireFail f, const FileErrors& e);
[[gnu::cold]] utils::Status FailTooDeep();
[[gnu::cold]] utils::Status FailEndGroup(std::string_view record);
[[gnu::cold]] utils::Status FailIllegalTag(std::string_view record, int32_t field, int wire_type);
[[gnu::cold]] utils::Status FailIllegalTagKey(std::string_view record, int32_t field, uint64_t key);
[[gnu::cold]] utils::Status FailWrongWireType(int wire_type, std::string_view field);

// The small readers and writers every generated decoder and encoder calls
// many times: inlined into them in optimised builds, plain calls in
// unoptimised ones, where inlining would only copy their code into every
// call site.
#if defined(__OPTIMIZE__)
#define PROTORT_HOT [[gnu::always_inline]] inline
#else
#define PROTORT_HOT inline
#endif

// ---- sizes

inline size_t VarintSize(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7; }
// int32 and enumeration values are sign-extended before they go on the wire.
inline uint64_t SignExtend(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
inline size_t LenPrefixedSize(size_t n) { return VarintSize(n) + n; }

// ---- writing backwards: each function writes so that its bytes end at p and
// returns the position of the first byte written.

inline char* PutVarintBack(char* p, uint64_t v) {
  // Keys, short lengths and small numbers take one byte: no size to compute.
  if (v < 0x80) {
    *--p = static_cast<char>(v);
    return p;
  }
  char* start = p - VarintSize(v);
  char* q = start;
  while (v >= 0x80) {
    *q++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *q = static_cast<char>(v);
  return start;
}

inline char* PutBytesBack(char* p, std::string_view s) {
  p -= s.size();
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p;
}

PROTORT_HOT char* PutLenPrefixedBack(char* p, std::string_view s) {
  return PutVarintBack(PutBytesBack(p, s), s.size());
}

inline char* PutFixed64Back(char* p, uint64_t v) {
  p -= 8;
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
  return p;
}

inline char* PutFixed32Back(char* p, uint32_t v) {
  p -= 4;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
  return p;
}

// ---- reading forwards over d[0, len) from pos.

WireFail ReadVarintSlow(const uint8_t* d, size_t len, size_t& pos, uint64_t& out);

// At most ten bytes; bits beyond the 64th are dropped.
PROTORT_HOT WireFail ReadVarint(const uint8_t* d, size_t len, size_t& pos, uint64_t& out) {
  if (pos < len && d[pos] < 0x80) {
    out = d[pos++];
    return WireFail::kNone;
  }
  return ReadVarintSlow(d, len, pos, out);
}

// A length prefix and the bytes it announces: negative (as a signed 64-bit
// number) or overflowing lengths are refused before the end is checked.
PROTORT_HOT WireFail ReadLength(const uint8_t* d, size_t len, size_t& pos, size_t& n) {
  uint64_t v;
  if (WireFail f = ReadVarint(d, len, pos, v); f != WireFail::kNone) return f;
  if (static_cast<int64_t>(v) < 0 || v > static_cast<uint64_t>(INT64_MAX) - pos) return WireFail::kNegativeLength;
  if (v > len - pos) return WireFail::kEof;
  n = static_cast<size_t>(v);
  return WireFail::kNone;
}

PROTORT_HOT WireFail ReadView(const uint8_t* d, size_t len, size_t& pos, std::string_view& out) {
  size_t n;
  if (WireFail f = ReadLength(d, len, pos, n); f != WireFail::kNone) return f;
  out = std::string_view(reinterpret_cast<const char*>(d + pos), n);
  pos += n;
  return WireFail::kNone;
}

inline WireFail ReadFixed64(const uint8_t* d, size_t len, size_t& pos, uint64_t& out) {
  if (len - pos < 8) return WireFail::kEof;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | d[pos + i];
  pos += 8;
  out = v;
  return WireFail::kNone;
}

inline WireFail ReadFixed32(const uint8_t* d, size_t len, size_t& pos, uint32_t& out) {
  if (len - pos < 4) return WireFail::kEof;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | d[pos + i];
  pos += 4;
  out = v;
  return WireFail::kNone;
}

inline double DoubleFromBits(uint64_t v) { return std::bit_cast<double>(v); }
inline float FloatFromBits(uint32_t v) { return std::bit_cast<float>(v); }

// Number of varints in a packed run: its bytes below 0x80.
inline size_t CountVarints(const uint8_t* d, size_t from, size_t to) {
  size_t n = 0;
  for (size_t i = from; i < to; ++i) n += d[i] < 0x80;
  return n;
}

// The length of the field that starts at d[0] (tag included), groups with all
// they hold counted as one field. The length may run past len; the caller
// checks that. Errors: the file's values, "unexpected EOF", illegal wire type.
utils::Result<int64_t> Skip(const uint8_t* d, size_t len, const FileErrors& e);

// Skips the unknown field starting at pos and appends its bytes, tag included,
// to the record's retained unknown bytes.
utils::Status KeepUnknown(const uint8_t* d, size_t len, size_t& pos, const FileErrors& e,
                          std::optional<std::string>& unknown);

// A decoded text or byte string replaces the field's value. A string too
// small for it is made anew at the exact size, not grown and copied into.
PROTORT_HOT void SetBytes(std::string& x, std::string_view s) {
  if (s.size() <= x.capacity()) {
    x.assign(s);
  } else {
    x = std::string(s);
  }
}

PROTORT_HOT void SetBytes(std::optional<std::string>& x, std::string_view s) {
  if (x) {
    SetBytes(*x, s);
  } else {
    x.emplace(s);
  }
}

inline const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace protort
