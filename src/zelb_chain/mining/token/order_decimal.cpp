#include "zelb_chain/mining/token/order_decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace zelb_chain::mining {
namespace {

using db::BigInt;

BigInt OdPow10(uint32_t n) {
  BigInt p = 1;
  // Squaring keeps large powers cheap; prices need at most a few dozen.
  BigInt base = 10;
  while (n) {
    if (n & 1) p *= base;
    n >>= 1;
    if (n) base *= base;
  }
  return p;
}

}  // namespace

std::optional<ExactDecimal> ShortestDecimal(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  // "d.ddde±x": the shortest digits in one fixed shape.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (r.ec != std::errc()) return std::nullopt;
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = false;
  if (!s.empty() && s.front() == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  if (e == std::string_view::npos) return std::nullopt;
  std::string digits;
  int32_t frac = 0;
  bool afterPoint = false;
  for (char c : s.substr(0, e)) {
    if (c == '.') {
      afterPoint = true;
      continue;
    }
    digits.push_back(c);
    if (afterPoint) ++frac;
  }
  std::string_view ex = s.substr(e + 1);
  if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
  int32_t exp10 = 0;
  if (std::from_chars(ex.data(), ex.data() + ex.size(), exp10).ec != std::errc()) return std::nullopt;
  ExactDecimal d;
  d.Digits = BigInt(digits);
  if (neg) d.Digits = -d.Digits;
  d.Exponent = exp10 - frac;
  return d;
}

BigInt MulTruncate(const BigInt& a, const ExactDecimal& d) {
  BigInt p = a * d.Digits;
  if (d.Exponent >= 0) return p * OdPow10(static_cast<uint32_t>(d.Exponent));
  // cpp_int division truncates toward zero.
  return p / OdPow10(static_cast<uint32_t>(-static_cast<int64_t>(d.Exponent)));
}

BigInt MostWithin(const BigInt& limit, const ExactDecimal& d) {
  // floor(x × D × 10^E) ≤ L holds while x × D × 10^E < L + 1.
  if (d.Exponent >= 0) return limit / (d.Digits * OdPow10(static_cast<uint32_t>(d.Exponent)));
  const BigInt scaled = (limit + 1) * OdPow10(static_cast<uint32_t>(-static_cast<int64_t>(d.Exponent)));
  return (scaled - 1) / d.Digits;
}

ExactDecimal DivideHalfUp(const BigInt& num, const BigInt& den, uint32_t places) {
  ExactDecimal d;
  d.Digits = (num * OdPow10(places) * 2 + den) / (den * 2);
  d.Exponent = -static_cast<int32_t>(places);
  return d;
}

ExactDecimal RoundHalfUp(const ExactDecimal& d, uint32_t places) {
  const int64_t drop = -static_cast<int64_t>(places) - d.Exponent;
  if (drop <= 0) return d;
  const BigInt unit = OdPow10(static_cast<uint32_t>(drop));
  ExactDecimal r;
  r.Digits = (d.Digits + unit / 2) / unit;
  r.Exponent = -static_cast<int32_t>(places);
  return r;
}

double ToDouble(const ExactDecimal& d) {
  // The standard reader rounds a decimal text to the nearest double.
  std::string text = d.Digits.str();
  text.push_back('e');
  text += std::to_string(d.Exponent);
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    const bool neg = !text.empty() && text.front() == '-';
    // Out of range in either direction: the reader leaves v as it was.
    return d.Exponent < 0 ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
  }
  return v;
}

std::string DecimalText(const ExactDecimal& d) {
  std::string digits = (d.Digits < 0 ? BigInt(-d.Digits) : d.Digits).str();
  std::string out = d.Digits < 0 ? "-" : "";
  if (d.Exponent >= 0) {
    out += digits;
    if (d.Digits != 0) out.append(static_cast<size_t>(d.Exponent), '0');
    return out;
  }
  const size_t frac = static_cast<size_t>(-static_cast<int64_t>(d.Exponent));
  if (digits.size() <= frac) digits.insert(0, frac - digits.size() + 1, '0');
  out += digits.substr(0, digits.size() - frac);
  out.push_back('.');
  out += digits.substr(digits.size() - frac);
  return out;
}

double OrderPrice(const BigInt& a, const BigInt& b, uint64_t places) {
  const uint32_t p = static_cast<uint32_t>(std::min<uint64_t>(places, 16));
  return ToDouble(RoundHalfUp(DivideHalfUp(b, a, 16), p));
}

bool IsOrderPriceAtSomePlaces(double price, const BigInt& a, const BigInt& b) {
  if (a <= 0 || b < 0) return false;
  const ExactDecimal q = DivideHalfUp(b, a, 16);
  for (uint32_t p = 0; p <= 16; ++p) {
    if (ToDouble(RoundHalfUp(q, p)) == price) return true;
  }
  return false;
}

}  // namespace zelb_chain::mining
