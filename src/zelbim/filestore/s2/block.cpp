#include "zelbim/filestore/s2/block.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zelbim::filestore::s2 {
namespace s2_block_internal {

using u8 = std::uint8_t;

inline std::uint32_t Load32(const u8* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t Load64(const u8* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// 1 to 4 little-endian bytes.
inline std::size_t LoadLE(const u8* p, std::size_t n) {
  std::size_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::size_t>(p[i]) << (8 * i);
  return v;
}

// ---- encoder ----

constexpr int kMaxHashBits = 15;
constexpr std::size_t kInputMargin = 15;  // the scan stops this far from the end: room for 8-byte loads
constexpr std::size_t kMinCompress = 17;  // shorter blocks are one literal

inline std::uint32_t Hash(std::uint32_t v, int shift) { return (v * 0x1e35a7bdu) >> shift; }

inline u8* PutVarint(u8* op, std::uint64_t v) {
  while (v >= 0x80) {
    *op++ = static_cast<u8>(v | 0x80);
    v >>= 7;
  }
  *op++ = static_cast<u8>(v);
  return op;
}

// A literal of `len` >= 1 bytes; `fast` allows copying 16 bytes for a short
// one (both ends have the room).
inline u8* PutLiteral(u8* op, const u8* lit, std::size_t len, bool fast) {
  const std::size_t n = len - 1;
  if (n < 60) {
    *op++ = static_cast<u8>(n << 2);
    if (fast && len <= 16) {
      std::memcpy(op, lit, 16);
      return op + len;
    }
  } else {
    const int bytes = n < (1u << 8) ? 1 : n < (1u << 16) ? 2 : n < (1u << 24) ? 3 : 4;
    *op++ = static_cast<u8>((59 + bytes) << 2);
    for (int i = 0; i < bytes; ++i) *op++ = static_cast<u8>(n >> (8 * i));
  }
  std::memcpy(op, lit, len);
  return op + len;
}

inline u8* PutCopyPiece(u8* op, std::size_t offset, std::size_t len) {
  if (offset < 2048 && len >= 4 && len < 12) {
    *op++ = static_cast<u8>(1 | ((len - 4) << 2) | ((offset >> 8) << 5));
    *op++ = static_cast<u8>(offset);
  } else if (offset < 65536) {
    *op++ = static_cast<u8>(2 | ((len - 1) << 2));
    *op++ = static_cast<u8>(offset);
    *op++ = static_cast<u8>(offset >> 8);
  } else {
    *op++ = static_cast<u8>(3 | ((len - 1) << 2));
    for (int i = 0; i < 4; ++i) *op++ = static_cast<u8>(offset >> (8 * i));
  }
  return op;
}

// A match of `len` >= 4 bytes as copies of at most 64, none shorter than 4.
inline u8* PutCopy(u8* op, std::size_t offset, std::size_t len) {
  while (len >= 68) {
    op = PutCopyPiece(op, offset, 64);
    len -= 64;
  }
  if (len > 64) {
    op = PutCopyPiece(op, offset, 60);
    len -= 60;
  }
  return PutCopyPiece(op, offset, len);
}

// Bytes equal at a and b, b running up to `end`; a is before b.
inline std::size_t MatchLen(const u8* a, const u8* b, const u8* end) {
  const u8* const start = b;
  while (static_cast<std::size_t>(end - b) >= 8) {
    const std::uint64_t x = Load64(a) ^ Load64(b);
    if (x != 0) return static_cast<std::size_t>(b - start) + (std::countr_zero(x) >> 3);
    a += 8;
    b += 8;
  }
  while (b < end && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<std::size_t>(b - start);
}

// A candidate counts when 4 bytes match, 8 when its offset needs the
// 5-byte copy: a shorter one would grow the output.
inline bool Matches(const u8* src, std::size_t cand, std::size_t ip) {
  if (Load32(src + cand) != Load32(src + ip)) return false;
  return ip - cand < 65536 || Load64(src + cand) == Load64(src + ip);
}

// Greedy LZ77 over a hash table of the last position seen for each 4-byte
// prefix; the scan steps further the longer it finds nothing.
std::size_t Encode(const u8* src, std::size_t n, u8* const dst, std::size_t cap) {
  u8* op = PutVarint(dst, n);
  const u8* const dst_end = dst + cap;
  if (n == 0) return static_cast<std::size_t>(op - dst);
  if (n < kMinCompress) return static_cast<std::size_t>(PutLiteral(op, src, n, false) - dst);

  // A table no larger than the input needs: small blocks stay cheap.
  int bits = 8;
  while (bits < kMaxHashBits && (std::size_t{1} << bits) < n) ++bits;
  const int shift = 32 - bits;
  std::vector<std::uint32_t> table(std::size_t{1} << bits, 0);
  const std::size_t ip_limit = n - kInputMargin;
  const u8* const src_end = src + n;
  std::size_t next_emit = 0;
  std::size_t ip = 1;
  while (true) {
    std::size_t skip = 32;
    std::size_t cand;
    std::size_t next_ip = ip;
    do {
      ip = next_ip;
      next_ip = ip + (skip++ >> 5);
      if (next_ip > ip_limit) goto remainder;
      const std::uint32_t h = Hash(Load32(src + ip), shift);
      cand = table[h];
      table[h] = static_cast<std::uint32_t>(ip);
    } while (!Matches(src, cand, ip));

    while (ip > next_emit && cand > 0 && src[ip - 1] == src[cand - 1]) {
      --ip;
      --cand;
    }
    if (ip > next_emit) {
      const bool fast = dst_end - op >= 20 && src_end - (src + next_emit) >= 16;
      op = PutLiteral(op, src + next_emit, ip - next_emit, fast);
    }
    do {
      const std::size_t len = 4 + MatchLen(src + cand + 4, src + ip + 4, src_end);
      op = PutCopy(op, ip - cand, len);
      ip += len;
      next_emit = ip;
      if (ip >= ip_limit) goto remainder;
      table[Hash(Load32(src + ip - 1), shift)] = static_cast<std::uint32_t>(ip - 1);
      const std::uint32_t h = Hash(Load32(src + ip), shift);
      cand = table[h];
      table[h] = static_cast<std::uint32_t>(ip);
    } while (Matches(src, cand, ip));
    ++ip;
  }
remainder:
  if (next_emit < n) op = PutLiteral(op, src + next_emit, n - next_emit, false);
  return static_cast<std::size_t>(op - dst);
}

// ---- decoder ----

enum class Fault { kNone, kCorrupt };

// Copies `len` bytes from `offset` back; offset may be below len (the copy
// repeats its own output). `room` is the output left after op, at least len.
inline void CopyBack(u8* op, std::size_t offset, std::size_t len, std::size_t room) {
  const u8* from = op - offset;
  if (room >= len + 16) {
    if (offset >= 16) {
      for (std::size_t i = 0; i < len; i += 16) std::memcpy(op + i, from + i, 16);
      return;
    }
    if (offset >= 8) {
      for (std::size_t i = 0; i < len; i += 8) std::memcpy(op + i, from + i, 8);
      return;
    }
    // A short period: write the first bytes one by one until a distance that
    // is a multiple of the period and at least 8 reads only written bytes.
    std::size_t d = offset;
    while (d < 8) d += offset;
    std::size_t i = 0;
    const std::size_t head = std::min(len, d - offset);
    for (; i < head; ++i) op[i] = from[i];
    for (; i < len; i += 8) std::memcpy(op + i, op + i - d, 8);
    return;
  }
  for (std::size_t i = 0; i < len; ++i) op[i] = from[i];
}

// `written` gets the bytes decoded before a fault too.
Fault Decode(const u8* ip, const u8* const ip_end, u8* const base, const std::size_t n, std::size_t& written) {
  u8* op = base;
  const u8* const op_end = base + n;
  const auto done = [&](Fault f) {
    written = static_cast<std::size_t>(op - base);
    return f;
  };
  std::size_t offset = 0;  // of the last copy; 0 until the block's first
  while (ip < ip_end) {
    const u8 tag = *ip++;
    std::size_t len;
    switch (tag & 3) {
      case 0: {
        len = tag >> 2;
        if (len < 60) {
          ++len;
          if (len <= 16 && ip_end - ip >= 16 && op_end - op >= 16) {
            std::memcpy(op, ip, 16);
            op += len;
            ip += len;
            continue;
          }
        } else {
          const std::size_t extra = len - 59;
          if (static_cast<std::size_t>(ip_end - ip) < extra) return done(Fault::kCorrupt);
          len = LoadLE(ip, extra) + 1;
          ip += extra;
        }
        if (len > static_cast<std::size_t>(ip_end - ip) || len > static_cast<std::size_t>(op_end - op)) {
          // A cut literal's bytes are still the data's.
          const std::size_t have = std::min(static_cast<std::size_t>(ip_end - ip), static_cast<std::size_t>(op_end - op));
          std::memcpy(op, ip, have);
          op += have;
          return done(Fault::kCorrupt);
        }
        std::memcpy(op, ip, len);
        op += len;
        ip += len;
        continue;
      }
      case 1: {
        if (ip == ip_end) return done(Fault::kCorrupt);
        len = (tag >> 2) & 7;
        const std::size_t off = (static_cast<std::size_t>(tag & 0xe0) << 3) | *ip++;
        if (off != 0) {
          offset = off;
          len += 4;
        } else if (len < 5) {
          len += 4;
        } else {
          const std::size_t extra = len - 4;  // 1, 2 or 3 bytes
          if (static_cast<std::size_t>(ip_end - ip) < extra) return done(Fault::kCorrupt);
          static constexpr std::size_t kBase[] = {0, 8, 260, 65540};
          len = LoadLE(ip, extra) + kBase[extra];
          ip += extra;
        }
        break;
      }
      case 2:
        if (ip_end - ip < 2) return done(Fault::kCorrupt);
        offset = LoadLE(ip, 2);
        len = (tag >> 2) + 1;
        ip += 2;
        break;
      default:
        if (ip_end - ip < 4) return done(Fault::kCorrupt);
        offset = LoadLE(ip, 4);
        len = (tag >> 2) + 1;
        ip += 4;
        break;
    }
    const std::size_t behind = static_cast<std::size_t>(op - base);
    const std::size_t room = static_cast<std::size_t>(op_end - op);
    if (offset == 0 || offset > behind || len > room) return done(Fault::kCorrupt);
    CopyBack(op, offset, len, room);
    op += len;
  }
  return done(op == op_end ? Fault::kNone : Fault::kCorrupt);
}

struct Header {
  std::size_t len;   // decoded length
  std::size_t size;  // bytes of the varint
};

utils::Result<Header> ReadHeader(std::string_view block, std::size_t max_len) {
  std::uint64_t v = 0;
  // At most 5 bytes, and the value within 32 bits, as Snappy's length.
  for (std::size_t i = 0; i < 5; ++i) {
    if (i == block.size()) return utils::Fail(ErrCorrupt);
    const u8 b = static_cast<u8>(block[i]);
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      if (v > 0xffffffffu) return utils::Fail(ErrCorrupt);
      if (v > max_len) return utils::Fail(ErrTooLarge);
      return Header{static_cast<std::size_t>(v), i + 1};
    }
  }
  return utils::Fail(ErrCorrupt);
}

}  // namespace s2_block_internal

std::size_t MaxEncodedLen(std::size_t n) { return 32 + n + n / 6; }

void AppendBlock(std::string& out, std::string_view src) {
  namespace in = s2_block_internal;
  const std::size_t old = out.size();
  const std::size_t cap = MaxEncodedLen(src.size());
  out.resize_and_overwrite(old + cap, [&](char* p, std::size_t) {
    return old + in::Encode(reinterpret_cast<const in::u8*>(src.data()), src.size(),
                            reinterpret_cast<in::u8*>(p + old), cap);
  });
}

utils::Result<std::size_t> DecodedLen(std::string_view block, std::size_t max_len) {
  auto h = s2_block_internal::ReadHeader(block, max_len);
  if (!h) return utils::Fail(h.error());
  return h->len;
}

namespace s2_block_internal {

utils::Status AppendDecoded(std::string& out, std::string_view block, std::size_t max_len, bool keep_prefix) {
  auto h = ReadHeader(block, max_len);
  if (!h) return utils::Fail(h.error());
  const std::size_t old = out.size();
  const auto* ip = reinterpret_cast<const u8*>(block.data()) + h->size;
  const auto* ip_end = reinterpret_cast<const u8*>(block.data()) + block.size();
  Fault fault = Fault::kNone;
  out.resize_and_overwrite(old + h->len, [&](char* p, std::size_t) {
    std::size_t written = 0;
    fault = Decode(ip, ip_end, reinterpret_cast<u8*>(p + old), h->len, written);
    return old + (fault == Fault::kNone || keep_prefix ? written : 0);
  });
  if (fault != Fault::kNone) return utils::Fail(ErrCorrupt);
  return {};
}

}  // namespace s2_block_internal

utils::Status AppendDecodedBlock(std::string& out, std::string_view block, std::size_t max_len) {
  return s2_block_internal::AppendDecoded(out, block, max_len, false);
}

utils::Status AppendDecodedPrefix(std::string& out, std::string_view block, std::size_t max_len) {
  return s2_block_internal::AppendDecoded(out, block, max_len, true);
}

utils::Result<std::string> DecodeBlock(std::string_view block, std::size_t max_len) {
  std::string out;
  if (auto st = AppendDecodedBlock(out, block, max_len); !st) return utils::Fail(st.error());
  return out;
}

}  // namespace zelbim::filestore::s2
