// The contract machine's 256-bit word `Int`: four 64-bit limbs, always
// reduced to 0..2^256-1. Its unsigned value is the word; its two's-complement
// reading is the signed value. The operations are the machine's arithmetic,
// comparison, bit and shift rules; each changes the receiver in place and
// returns it, unless it says it makes a new word.
//
// A word is a plain value without a lock: one task uses it at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelb_chain::evm::common::evmutils {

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
  int Cmp(const Int& y) const;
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
  Int& Add(const Int& y);
  Int& Sub(const Int& y);
  Int& Mul(const Int& y);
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

  bool LT(const Int& y) const { return Cmp(y) < 0; }
  bool GT(const Int& y) const { return Cmp(y) > 0; }
  bool EQ(const Int& y) const { return w_ == y.w_; }
  bool SLT(const Int& y) const;
  bool SGT(const Int& y) const { return y.SLT(*this); }
  bool IsZero() const { return (w_[0] | w_[1] | w_[2] | w_[3]) == 0; }

  Int& And(const Int& y);
  Int& Or(const Int& y);
  Int& XOr(const Int& y);
  // Every bit flipped; the operand is not read (the machine passes the word
  // twice).
  Int& Not(const Int& unused);
  Int& SHL(uint64_t n);
  Int& SHR(uint64_t n);
  // Arithmetic: rounds toward minus infinity.
  Int& SAR(uint64_t n);
  // Byte n from the least significant end; 0 outside 0..31.
  uint8_t ByteAt(int64_t n) const;

  friend bool operator==(const Int& a, const Int& b) { return a.w_ == b.w_; }

 private:
  Limbs w_{};
};

}  // namespace zelb_chain::evm::common::evmutils
