// The contract machine's 256-bit word `Int`: four 64-bit limbs, always
// reduced to 0..2^256-1. Its unsigned value is the word; its two's-complement
// reading is the signed value. The operations are the machine's arithmetic,
// comparison, bit and shift rules; each changes the receiver in place and
// returns it, unless it says it makes a new word.
//
// The operations of the interpreter's straight-line instructions are
// inline here; division and the modular operations are in the source.
//
// A word is a plain value without a lock: one task uses it at a time.
#pragma once

#include <array>
#include <cstdint>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif
#include <string>
#include <string_view>

namespace zelb_chain::evm::common::evmutils {

namespace int_detail {

// a + b + cin (cin 0 or 1) and its carry; a - b - bin and its borrow: the
// carry chain of the processor where the compiler has it.
inline uint64_t AddCarry(uint64_t a, uint64_t b, uint64_t cin, uint64_t* cout) {
#if defined(__x86_64__)
  unsigned long long r;
  *cout = _addcarry_u64(static_cast<unsigned char>(cin), a, b, &r);
  return r;
#else
  const uint64_t s = a + b, r = s + cin;
  *cout = (s < a) | (r < s);
  return r;
#endif
}
inline uint64_t SubBorrow(uint64_t a, uint64_t b, uint64_t bin, uint64_t* bout) {
#if defined(__x86_64__)
  unsigned long long r;
  *bout = _subborrow_u64(static_cast<unsigned char>(bin), a, b, &r);
  return r;
#else
  const uint64_t d = a - b, r = d - bin;
  *bout = (a < b) | (d < bin);
  return r;
#endif
}

}  // namespace int_detail

class Int {
 public:
  // Least significant limb first.
  using Limbs = std::array<uint64_t, 4>;

  constexpr Int() = default;
  constexpr explicit Int(const Limbs& limbs) : w_(limbs) {}

  // A negative v becomes its 256-bit two's complement: words never hold a
  // value outside the range.
  static Int New(int64_t v);
  static Int FromUint64(uint64_t v) { return Int(Limbs{v, 0, 0, 0}); }
  // Big-endian bytes; a longer input keeps its last 32 bytes.
  static Int FromBytes(std::string_view be);
  // Decimal or "0x" hexadecimal text, for tests and constants; nothing past
  // 2^256-1 is taken (the value wraps).
  static Int FromString(std::string_view text);
  // 2^256 - 1.
  static Int Max();

  const Limbs& limbs() const { return w_; }

  // The integer's own operations: no reduction is ever needed.
  int Cmp(const Int& y) const { return LT(y) ? -1 : y.LT(*this) ? 1 : 0; }
  // 0 for zero, else 1: the unsigned value is never negative.
  int Sign() const { return IsZero() ? 0 : 1; }
  bool IsUint64() const { return (w_[1] | w_[2] | w_[3]) == 0; }
  uint64_t Uint64() const { return w_[0]; }
  int64_t Int64() const { return static_cast<int64_t>(w_[0]); }
  int BitLen() const;
  // Minimal big-endian bytes, empty for zero.
  std::string Bytes() const;
  // Exactly 32 big-endian bytes.
  std::array<uint8_t, 32> Bytes32() const;
  Int& SetBytes(std::string_view be);
  Int& SetUint64(uint64_t v);
  Int& SetInt64(int64_t v);
  // Decimal text of the unsigned value.
  std::string String() const;

  // New words.
  Int Clone() const { return *this; }
  // 0 - y, reduced; the receiver plays no part.
  static Int NegV1(const Int& y);
  // -1, 0 or 1: the sign of the signed reading.
  int SignV1() const;
  bool Negative() const { return (w_[3] >> 63) != 0; }
  // The minimal big-endian bytes, a map key.
  std::string AsStringKey() const { return Bytes(); }

  // Arithmetic; y, m and e may be the receiver itself.
  Int& Add(const Int& y) { return CarryChain<int_detail::AddCarry>(y); }
  Int& Sub(const Int& y) { return CarryChain<int_detail::SubBorrow>(y); }
  // Column by column: the three low columns in full, the top one from
  // the low halves of its four products; GCC keeps this in registers where
  // it spills a row-by-row loop.
  Int& Mul(const Int& y) {
    using u128 = unsigned __int128;
    const uint64_t a0 = w_[0], a1 = w_[1], a2 = w_[2], a3 = w_[3];
    const uint64_t b0 = y.w_[0], b1 = y.w_[1], b2 = y.w_[2], b3 = y.w_[3];
    const u128 p00 = u128(a0) * b0;
    const u128 p01 = u128(a0) * b1, p10 = u128(a1) * b0;
    const u128 c1a = (p00 >> 64) + static_cast<uint64_t>(p01);
    const u128 c1 = c1a + static_cast<uint64_t>(p10);
    const u128 p02 = u128(a0) * b2, p11 = u128(a1) * b1, p20 = u128(a2) * b0;
    const u128 c2a = (c1 >> 64) + (p01 >> 64) + (p10 >> 64) + static_cast<uint64_t>(p02);
    const u128 c2 = c2a + static_cast<uint64_t>(p11) + static_cast<uint64_t>(p20);
    const uint64_t c3 = static_cast<uint64_t>(c2 >> 64) + static_cast<uint64_t>(p02 >> 64) +
                        static_cast<uint64_t>(p11 >> 64) + static_cast<uint64_t>(p20 >> 64) + a0 * b3 + a1 * b2 +
                        a2 * b1 + a3 * b0;
    w_ = Limbs{static_cast<uint64_t>(p00), static_cast<uint64_t>(c1), static_cast<uint64_t>(c2), c3};
    return *this;
  }
  Int& Div(const Int& y);
  // Signed, truncated toward zero; x/0 = 0 and -2^255/-1 = -2^255.
  Int& SDiv(const Int& y);
  Int& Mod(const Int& m);
  // The remainder takes the dividend's sign; x mod 0 = 0.
  Int& SMod(const Int& m);
  // The sum and product are taken in full before the modulo.
  Int& AddMod(const Int& y, const Int& m);
  Int& MulMod(const Int& y, const Int& m);
  Int& Exp(const Int& e);
  // From byte b (counted from the least significant end); b >= 31 leaves
  // the word.
  Int& SignExtend(const Int& b);

  // The borrow out of x - y.
  bool LT(const Int& y) const {
    uint64_t b = 0;
    int_detail::SubBorrow(w_[0], y.w_[0], 0, &b);
    int_detail::SubBorrow(w_[1], y.w_[1], b, &b);
    int_detail::SubBorrow(w_[2], y.w_[2], b, &b);
    int_detail::SubBorrow(w_[3], y.w_[3], b, &b);
    return b != 0;
  }
  bool GT(const Int& y) const { return y.LT(*this); }
  bool EQ(const Int& y) const { return w_ == y.w_; }
  // Unsigned order once both sign bits are flipped.
  bool SLT(const Int& y) const {
    constexpr uint64_t kTop = uint64_t{1} << 63;
    return Int(Limbs{w_[0], w_[1], w_[2], w_[3] ^ kTop}).LT(Int(Limbs{y.w_[0], y.w_[1], y.w_[2], y.w_[3] ^ kTop}));
  }
  bool SGT(const Int& y) const { return y.SLT(*this); }
  bool IsZero() const { return (w_[0] | w_[1] | w_[2] | w_[3]) == 0; }

  Int& And(const Int& y) {
    for (int i = 0; i < 4; ++i) w_[i] &= y.w_[i];
    return *this;
  }
  Int& Or(const Int& y) {
    for (int i = 0; i < 4; ++i) w_[i] |= y.w_[i];
    return *this;
  }
  Int& XOr(const Int& y) {
    for (int i = 0; i < 4; ++i) w_[i] ^= y.w_[i];
    return *this;
  }
  // Every bit flipped; the operand is not read (the machine passes the word
  // twice).
  Int& Not(const Int&) {
    for (auto& limb : w_) limb = ~limb;
    return *this;
  }
  // The limbs read from a zero-padded copy, and the carried-in bits
  // shifted in two steps, so a count that is a whole number of limbs needs
  // no branch of its own.
  Int& SHL(uint64_t n) {
    if (n >= 256) return *this = Int();
    const uint64_t t[8] = {0, 0, 0, 0, w_[0], w_[1], w_[2], w_[3]};
    const unsigned k = static_cast<unsigned>(n / 64), s = static_cast<unsigned>(n % 64);
    uint64_t r[4];
    for (unsigned i = 0; i < 4; ++i) r[i] = (t[4 + i - k] << s) | ((t[3 + i - k] >> 1) >> (63 - s));
    w_ = Limbs{r[0], r[1], r[2], r[3]};
    return *this;
  }
  Int& SHR(uint64_t n) {
    if (n >= 256) return *this = Int();
    const uint64_t t[8] = {w_[0], w_[1], w_[2], w_[3], 0, 0, 0, 0};
    const unsigned k = static_cast<unsigned>(n / 64), s = static_cast<unsigned>(n % 64);
    uint64_t r[4];
    for (unsigned i = 0; i < 4; ++i) r[i] = (t[i + k] >> s) | ((t[i + k + 1] << 1) << (63 - s));
    w_ = Limbs{r[0], r[1], r[2], r[3]};
    return *this;
  }
  // Arithmetic: rounds toward minus infinity. floor(x / 2^n) of a negative
  // x is the complement of the complement's logical shift; past 255 places
  // it is -1.
  Int& SAR(uint64_t n) {
    const uint64_t m = 0 - (w_[3] >> 63);
    for (auto& limb : w_) limb ^= m;
    SHR(n);
    for (auto& limb : w_) limb ^= m;
    return *this;
  }
  // Byte n from the least significant end; 0 outside 0..31.
  uint8_t ByteAt(int64_t n) const;

  friend bool operator==(const Int& a, const Int& b) { return a.w_ == b.w_; }

 private:
  // Limb by limb through F (add or subtract with carry), the whole word
  // stored at once, which a following copy can read back at once.
  template <uint64_t (*F)(uint64_t, uint64_t, uint64_t, uint64_t*)>
  Int& CarryChain(const Int& y) {
    const Limbs b = y.w_;  // y may be the receiver
    uint64_t c = 0;
    const uint64_t r0 = F(w_[0], b[0], 0, &c);
    const uint64_t r1 = F(w_[1], b[1], c, &c);
    const uint64_t r2 = F(w_[2], b[2], c, &c);
    const uint64_t r3 = F(w_[3], b[3], c, &c);
    w_ = Limbs{r0, r1, r2, r3};
    return *this;
  }

  Limbs w_{};
};

}  // namespace zelb_chain::evm::common::evmutils
