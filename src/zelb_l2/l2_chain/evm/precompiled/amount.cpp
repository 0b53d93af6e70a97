/*
 * Turns amount text into an integer by exact big-integer arithmetic with explicit rounding steps.
 * ParseAmount reads the text as a fraction and rounds it once to 64 bits; StringToValue multiplies
 * that by a power of ten; IntegerOfSignificant takes the product back to an exact fraction, rounds
 * it to decimal digits and cuts off what follows the point. The order and widths of these
 * roundings decide the last digits, so changing one changes results.
 */
#include <boost/multiprecision/cpp_bin_float.hpp>
#include <cstdlib>
#include <optional>

#include "zelb_l2/l2_chain/evm/precompiled/precompiled.h"

namespace zelb_l2::l2_chain::evm::precompiled {
namespace {

namespace mp = boost::multiprecision;
using Float64 = mp::number<mp::cpp_bin_float<64, mp::digit_base_2>, mp::et_off>;

// Exponents beyond this are refused: their exact values would not fit.
constexpr int64_t kMaxExponent = 100'000;

// A non-negative exact value m * 2^k.
struct Binary {
  BigInt m;
  int64_t k = 0;
};

// num/den (both positive) to `bits` binary digits, ties to even.
Binary RoundToBits(const BigInt& num, const BigInt& den, unsigned bits) {
  // The estimate is right or one too high, since the leading bits fix the quotient to within a
  // factor of two. For 1/3 at 64 bits it gives k = -64, where q is under 2^63; the loop steps to
  // -65 and q fits.
  int64_t k = static_cast<int64_t>(mp::msb(num)) - static_cast<int64_t>(mp::msb(den)) - static_cast<int64_t>(bits) + 1;
  const BigInt low = BigInt(1) << (bits - 1), high = BigInt(1) << bits;
  for (;;) {
    BigInt n = num, d = den;
    if (k < 0) n <<= static_cast<unsigned>(-k);
    if (k > 0) d <<= static_cast<unsigned>(k);
    BigInt q = n / d;
    if (q >= high) {
      ++k;
      continue;
    }
    if (q < low) {
      --k;
      continue;
    }
    const BigInt r2 = (n % d) * 2;
    if (r2 > d || (r2 == d && (q & 1) != 0)) ++q;
    // Rounding up a q of all ones carries into one bit more; 2^bits is even, so halving it loses
    // nothing.
    if (q == high) {
      q >>= 1;
      ++k;
    }
    return {q, k};
  }
}

Float64 ToFloat(const Binary& b) { return mp::ldexp(Float64(b.m), static_cast<int>(b.k)); }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The text as a 64-bit binary float; none when it does not parse.
std::optional<Float64> ParseAmount(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  if (s.size() - i >= 2 && s[i] == '0') {
    const char p = s[i + 1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'b' || p == 'B') base = 2;
    if (p == 'o' || p == 'O') base = 8;
    if (base != 10) i += 2;
  }
  BigInt mant = 0;
  size_t digits = 0, frac = 0;
  bool dot = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && !dot) {
      dot = true;
      continue;
    }
    const int v = DigitValue(s[i]);
    // A byte that is no digit yields 99, above every base, and ends the mantissa. In base 16 an e
    // is a digit, so there an exponent must start with p.
    if (v >= base) break;
    mant = mant * base + v;
    ++digits;
    if (dot) ++frac;
  }
  if (digits == 0) return std::nullopt;
  int64_t exp10 = 0, exp2 = 0;
  if (i < s.size()) {
    const char e = s[i];
    const bool decimalExp = base == 10 && (e == 'e' || e == 'E');
    if (!decimalExp && e != 'p' && e != 'P') return std::nullopt;
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    int64_t x = 0;
    size_t n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      // x stops growing once past the limit, so a long exponent cannot overflow it, while the
      // digits are still scanned to the end.
      if (x <= kMaxExponent) x = x * 10 + (s[i] - '0');
    }
    if (n == 0 || i != s.size() || x > kMaxExponent) return std::nullopt;
    (decimalExp ? exp10 : exp2) = expNegative ? -x : x;
  }
  if (mant == 0) return Float64(0);
  BigInt num = mant, den = 1;
  if (base == 10) {
    exp10 -= static_cast<int64_t>(frac);
  } else {
    // 0x1.8p1 has mantissa 24 and one fraction digit of four bits: 24 * 2^(1-4) = 3.
    exp2 -= static_cast<int64_t>(frac) * (base == 16 ? 4 : base == 8 ? 3 : 1);
  }
  if (std::llabs(exp10) > kMaxExponent) return std::nullopt;
  if (exp10 > 0) num *= mp::pow(BigInt(10), static_cast<unsigned>(exp10));
  if (exp10 < 0) den *= mp::pow(BigInt(10), static_cast<unsigned>(-exp10));
  if (exp2 > 0) num <<= static_cast<unsigned>(exp2);
  if (exp2 < 0) den <<= static_cast<unsigned>(-exp2);
  Float64 f = ToFloat(RoundToBits(num, den, 64));
  return negative ? -f : f;
}

// The integer part of v rounded to `sig` significant decimal digits, ties
// to even (the decimal form of a binary value is exact).
BigInt IntegerOfSignificant(const Float64& v, int sig) {
  // Zero must leave here: the search for its leading digit below would not end.
  if (v == 0) return 0;
  int e2 = 0;
  const Float64 f = mp::frexp(mp::abs(v), &e2);
  const BigInt m = mp::ldexp(f, 64).convert_to<BigInt>();
  const int64_t k = static_cast<int64_t>(e2) - 64;
  BigInt num = m, den = 1;
  if (k > 0) num <<= static_cast<unsigned>(k);
  if (k < 0) den <<= static_cast<unsigned>(-k);
  // E: the decimal exponent of the leading digit.
  int64_t E = 0;
  if (BigInt ip = num / den; ip > 0) {
    E = static_cast<int64_t>(ip.str().size()) - 1;
  } else {
    BigInt t = num;
    while (t < den) {
      t *= 10;
      --E;
    }
  }
  // Scaling by 10^shift leaves sig digits before the point. 12345678901234 at 10 digits has E = 13
  // and shift = -4: q is 1234567890 and out 12345678900000. For 1.5 the shift is 9, q is
  // 1500000000 and the division cuts it to 1.
  const int64_t shift = sig - 1 - E;
  BigInt qn = num, qd = den;
  if (shift > 0) qn *= mp::pow(BigInt(10), static_cast<unsigned>(shift));
  if (shift < 0) qd *= mp::pow(BigInt(10), static_cast<unsigned>(-shift));
  BigInt q = qn / qd;
  const BigInt r2 = (qn % qd) * 2;
  if (r2 > qd || (r2 == qd && (q & 1) != 0)) ++q;
  BigInt out = shift <= 0 ? BigInt(q * mp::pow(BigInt(10), static_cast<unsigned>(-shift)))
                          : BigInt(q / mp::pow(BigInt(10), static_cast<unsigned>(shift)));
  return v < 0 ? BigInt(-out) : out;
}

}  // namespace

BigInt StringToValue(std::string_view s, uint8_t d) {
  auto x = ParseAmount(s);
  if (!x) return 0;
  // 10^d as the nearest double.
  const Float64 scale = ToFloat(RoundToBits(mp::pow(BigInt(10), d), BigInt(1), 53));
  const Float64 product = *x * scale;
  return IntegerOfSignificant(product, 10);
}

}  // namespace zelb_l2::l2_chain::evm::precompiled
