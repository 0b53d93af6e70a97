// Exact decimal numbers for wallet amounts: an integer mantissa and a base-10
// scale. Amounts travel as decimal texts in whole coin units; coins scale
// them to the chain's smallest unit by exact multiplication and cut the
// result toward zero.
//
// A Decimal is an immutable value: safe to copy and share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "utils/error.h"

namespace zelbwallet::wallet::common {

using BigInt = boost::multiprecision::cpp_int;

// The texts that do not parse, and division by zero.
inline const utils::Error& kErrDecimalSyntax = ::utils::ErrorConstant("can't convert to decimal");
inline const utils::Error& kErrDecimalExponent = ::utils::ErrorConstant("can't convert to decimal: exponent is out of range");
inline const utils::Error& kErrDivisionByZero = ::utils::ErrorConstant("decimal division by zero");
// An amount or fee that is negative or does not fit its field: either would
// be signed as another value.
inline const utils::Error& kErrAmountRange = ::utils::ErrorConstant("transfer amount or fee out of range");

// Places kept by Div, rounded half away from zero.
inline constexpr int kDivisionPrecision = 16;
// A larger exponent would let a short text ask for a huge number.
inline constexpr int64_t kMaxExponent = 100000;

class Decimal {
 public:
  Decimal() = default;
  // m × 10^exp.
  Decimal(BigInt m, int64_t exp);
  static Decimal FromInt(int64_t v) { return Decimal(BigInt(v), 0); }
  static Decimal FromUint(uint64_t v) { return Decimal(BigInt(v), 0); }

  // [+-] digits [. digits] [(e|E) [+-] digits], digits on at least one side
  // of the point; nothing else, not even blanks.
  static utils::Result<Decimal> Parse(std::string_view text);

  Decimal Mul(const Decimal& o) const;
  Decimal Add(const Decimal& o) const;
  // × 10^n.
  Decimal Shift(int64_t n) const;
  // The quotient rounded half away from zero to kDivisionPrecision places.
  utils::Result<Decimal> Div(const Decimal& o) const;

  // The integer part, cut toward zero.
  BigInt IntPart() const;
  // The integer part when it fits.
  std::optional<uint64_t> Uint64() const;
  std::optional<int64_t> Int64() const;

  int Sign() const { return m_.sign(); }
  bool IsZero() const { return m_.is_zero(); }

  // Plain text: no exponent, no trailing zeros, "0" for zero.
  std::string String() const;

  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
  int Cmp(const Decimal& o) const;

 private:
  BigInt m_;         // normalised: no trailing zeros unless zero
  int64_t exp_ = 0;  // 0 when m_ is zero
};

// 10^n for n >= 0.
BigInt Pow10(int64_t n);

// 2^256 - 1, the largest value of a 256-bit field.
const BigInt& MaxUint256();

// ⌊amount · 10^places⌋, the smallest units of a field whose largest value is
// `max`. The sign is checked before the cut, so "-0.0000001" is refused
// rather than sent as 0.
utils::Result<BigInt> Units(const Decimal& amount, int64_t places, const BigInt& max);

}  // namespace zelbwallet::wallet::common
