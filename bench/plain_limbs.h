// A 256-bit word as four plain 64-bit limbs, least significant first, with
// unsigned __int128 products: the bare word operations the contract
// machine's word is measured against, so a slow word type cannot slow its
// anchor too. Wrapping arithmetic, as the machine's words.
#pragma once

#include <array>
#include <cstdint>

namespace zelb_bench::limbs {

using Word = std::array<uint64_t, 4>;
using u128 = unsigned __int128;

inline Word Add(const Word& a, const Word& b) {
  Word r;
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = u128(a[i]) + b[i] + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = s >> 64;
  }
  return r;
}

inline Word Sub(const Word& a, const Word& b) {
  Word r;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = u128(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return r;
}

// The low 256 bits of a * b: the schoolbook products that reach them.
inline Word Mul(const Word& a, const Word& b) {
  Word r{};
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; i + j < 4; ++j) {
      const u128 p = u128(a[i]) * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
  }
  return r;
}

inline Word Xor(const Word& a, const Word& b) { return {a[0] ^ b[0], a[1] ^ b[1], a[2] ^ b[2], a[3] ^ b[3]}; }

inline Word Shr(const Word& a, uint64_t n) {
  if (n >= 256) return {};
  const unsigned limb = static_cast<unsigned>(n / 64), bit = static_cast<unsigned>(n % 64);
  Word r{};
  for (unsigned i = 0; i + limb < 4; ++i) {
    r[i] = a[i + limb] >> bit;
    if (bit && i + limb + 1 < 4) r[i] |= a[i + limb + 1] << (64 - bit);
  }
  return r;
}

inline Word Shl(const Word& a, uint64_t n) {
  if (n >= 256) return {};
  const unsigned limb = static_cast<unsigned>(n / 64), bit = static_cast<unsigned>(n % 64);
  Word r{};
  for (unsigned i = limb; i < 4; ++i) {
    r[i] = a[i - limb] << bit;
    if (bit && i > limb) r[i] |= a[i - limb - 1] >> (64 - bit);
  }
  return r;
}

inline bool IsZero(const Word& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

}  // namespace zelb_bench::limbs
