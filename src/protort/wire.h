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
inline const utils::Error& kErrUnexpectedEOF = ::utils::ErrorConstant("unexpected EOF");

// Nesting beyond this depth is refused: hostile input must not exhaust the
// stack through a schema that contains itself.
inline constexpr int kMaxDepth = 100;
inline const utils::Error& kErrTooDeep = ::utils::ErrorConstant("proto: exceeded maximum recursion depth");

// MarshalTo / MarshalToSizedBuffer given less room than Size.
inline const utils::Error& kErrShortBuffer = ::utils::ErrorConstant("proto: buffer too small for the encoding");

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

// ceil(bits / 7) as a multiply and a shift: exact for 1 to 64 bits.
inline size_t VarintSize(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) * 9 + 64) >> 6; }
// int32 and enumeration values are sign-extended before they go on the wire.
inline uint64_t SignExtend(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
inline size_t LenPrefixedSize(size_t n) { return VarintSize(n) + n; }

// ---- writing backwards: each function writes so that its bytes end at p and
// returns the position of the first byte written.

// The bytes of a varint of 2 to 8 bytes (below 2^56) in one word, first
// byte lowest: each 7-bit group moved to its byte, continuation bits set.
inline uint64_t VarintWord(uint64_t v, size_t n) {
  uint64_t w = (v & 0x7f) | ((v & (0x7fULL << 7)) << 1) | ((v & (0x7fULL << 14)) << 2) |
               ((v & (0x7fULL << 21)) << 3) | ((v & (0x7fULL << 28)) << 4) | ((v & (0x7fULL << 35)) << 5) |
               ((v & (0x7fULL << 42)) << 6) | ((v & (0x7fULL << 49)) << 7);
  return w | (0x8080808080808080ULL & ((1ULL << (8 * (n - 1))) - 1));
}

inline void StoreLE16(char* at, uint64_t v) {
  const auto x = static_cast<uint16_t>(v);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &x, 2);
  } else {
    at[0] = static_cast<char>(x);
    at[1] = static_cast<char>(x >> 8);
  }
}

inline void StoreLE32(char* at, uint64_t v) {
  const auto x = static_cast<uint32_t>(v);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &x, 4);
  } else {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(x >> (8 * i));
  }
}

// Varints of several bytes: the bytes made in a word and stored as two
// overlapping pieces inside [start, p), so no loop ends on a mispredicted
// branch and nothing outside the varint's own bytes is touched.
inline char* PutLongVarintBack(char* p, uint64_t v) {
  const size_t n = VarintSize(v);
  char* start = p - n;
  if (n <= 4) {
    const uint64_t w = VarintWord(v, n);
    StoreLE16(start, w);
    StoreLE16(p - 2, w >> (8 * (n - 2)));
  } else if (n <= 8) {
    const uint64_t w = VarintWord(v, n);
    StoreLE32(start, w);
    StoreLE32(p - 4, w >> (8 * (n - 4)));
  } else {
    char* q = start;
    while (v >= 0x80) {
      *q++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *q = static_cast<char>(v);
  }
  return start;
}

PROTORT_HOT char* PutVarintBack(char* p, uint64_t v) {
  // Keys, short lengths and small numbers take one byte: no size to compute.
  if (v < 0x80) {
    *--p = static_cast<char>(v);
    return p;
  }
  return PutLongVarintBack(p, v);
}

// Short strings (addresses, hashes, keys) are copied inline as two
// overlapping pieces: a library call costs more than the copy.
PROTORT_HOT char* PutBytesBack(char* p, std::string_view s) {
  const size_t n = s.size();
  p -= n;
  const char* from = s.data();
  if (n > 32) {
    std::memcpy(p, from, n);
  } else if (n >= 16) {
    char a[16];
    char b[16];
    std::memcpy(a, from, 16);
    std::memcpy(b, from + n - 16, 16);
    std::memcpy(p, a, 16);
    std::memcpy(p + n - 16, b, 16);
  } else if (n >= 8) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else if (n > 0) {
    p[0] = from[0];
    p[n / 2] = from[n / 2];
    p[n - 1] = from[n - 1];
  }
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
