#include "zelbwallet/wallet/common/decimal.h"

#include <bit>
#include <limits>

namespace zelbwallet::wallet::common {

BigInt Pow10(int64_t n) {
  BigInt r = 1;
  BigInt base = 10;
  while (n > 0) {
    if (n & 1) r *= base;
    n >>= 1;
    if (n) base *= base;
  }
  return r;
}

const BigInt& MaxUint256() {
  static const BigInt max = (BigInt(1) << 256) - 1;
  return max;
}

utils::Result<BigInt> Units(const Decimal& amount, int64_t places, const BigInt& max) {
  if (amount.Sign() < 0) return utils::Fail(kErrAmountRange);
  BigInt units = amount.Shift(places).IntPart();
  if (units > max) return utils::Fail(kErrAmountRange);
  return units;
}

Decimal::Decimal(BigInt m, int64_t exp) : m_(std::move(m)), exp_(exp) {
  if (m_.is_zero()) {
    exp_ = 0;
    return;
  }
  // Strip trailing zeros so that equal values have one form. As 10 = 2 · 5,
  // a value ends in no more decimal zeros than binary ones: their count is
  // found below that bound a power of two at a time, one division per bit
  // of the bound: a digit at a time would take time quadratic in the
  // digits.
  for (uint64_t step = std::bit_floor(static_cast<uint64_t>(lsb(BigInt(abs(m_))))); step > 0; step >>= 1) {
    BigInt q, r;
    divide_qr(m_, Pow10(static_cast<int64_t>(step)), q, r);
    if (!r.is_zero()) continue;
    m_ = std::move(q);
    exp_ += static_cast<int64_t>(step);
  }
}

utils::Result<Decimal> Decimal::Parse(std::string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  std::string digits;
  size_t intDigits = 0, fracDigits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++], ++intDigits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++], ++fracDigits;
  }
  if (digits.empty()) return utils::Fail(kErrDecimalSyntax);
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) eneg = text[i++] == '-';
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      exp = exp * 10 + (text[i++] - '0');
      // Only an overflow guard: the range is checked below.
      if (exp > (int64_t{1} << 40)) return utils::Fail(kErrDecimalExponent);
    }
    if (i == start) return utils::Fail(kErrDecimalSyntax);
    if (eneg) exp = -exp;
  }
  if (i != text.size()) return utils::Fail(kErrDecimalSyntax);
  exp -= static_cast<int64_t>(fracDigits);
  size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) return Decimal();
  // Trailing zeros move into the exponent here, where it is cheap.
  size_t last = digits.find_last_not_of('0');
  exp += static_cast<int64_t>(digits.size() - 1 - last);
  // Checked on the normalised exponent, so that a printed value parses again.
  if (exp > kMaxExponent || exp < -kMaxExponent - static_cast<int64_t>(digits.size())) {
    return utils::Fail(kErrDecimalExponent);
  }
  BigInt m(digits.substr(nz, last + 1 - nz));
  if (neg) m = -m;
  return Decimal(std::move(m), exp);
}

Decimal Decimal::Mul(const Decimal& o) const { return Decimal(m_ * o.m_, exp_ + o.exp_); }

Decimal Decimal::Add(const Decimal& o) const {
  if (m_.is_zero()) return o;
  if (o.m_.is_zero()) return *this;
  if (exp_ <= o.exp_) return Decimal(m_ + o.m_ * Pow10(o.exp_ - exp_), exp_);
  return Decimal(m_ * Pow10(exp_ - o.exp_) + o.m_, o.exp_);
}

Decimal Decimal::Shift(int64_t n) const { return m_.is_zero() ? *this : Decimal(m_, exp_ + n); }

utils::Result<Decimal> Decimal::Div(const Decimal& o) const {
  if (o.m_.is_zero()) return utils::Fail(kErrDivisionByZero);
  // round(a / b × 10^p) × 10^-p, with a / b = (ma / mb) × 10^(ea - eb).
  const int64_t k = exp_ - o.exp_ + kDivisionPrecision;
  BigInt num = abs(m_);
  BigInt den = abs(o.m_);
  if (k >= 0) {
    num *= Pow10(k);
  } else {
    den *= Pow10(-k);
  }
  BigInt q, r;
  divide_qr(num, den, q, r);
  if (r * 2 >= den) ++q;
  if (m_.sign() * o.m_.sign() < 0) q = -q;
  return Decimal(std::move(q), -kDivisionPrecision);
}

BigInt Decimal::IntPart() const {
  if (exp_ >= 0) return m_ * Pow10(exp_);
  // Division of cpp_int truncates toward zero.
  return m_ / Pow10(-exp_);
}

std::optional<uint64_t> Decimal::Uint64() const {
  if (exp_ > 20) return std::nullopt;
  BigInt v = IntPart();
  if (v.sign() < 0 || v > std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return v.convert_to<uint64_t>();
}

std::optional<int64_t> Decimal::Int64() const {
  if (exp_ > 20) return std::nullopt;
  BigInt v = IntPart();
  if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return v.convert_to<int64_t>();
}

int Decimal::Cmp(const Decimal& o) const {
  Decimal d = Add(Decimal(-o.m_, o.exp_));
  return d.m_.sign();
}

std::string Decimal::String() const {
  if (m_.is_zero()) return "0";
  std::string digits = BigInt(abs(m_)).str();
  std::string out = m_.sign() < 0 ? "-" : "";
  if (exp_ >= 0) return out + digits + std::string(static_cast<size_t>(exp_), '0');
  const size_t frac = static_cast<size_t>(-exp_);
  if (digits.size() <= frac) return out + "0." + std::string(frac - digits.size(), '0') + digits;
  return out + digits.substr(0, digits.size() - frac) + "." + digits.substr(digits.size() - frac);
}

}  // namespace zelbwallet::wallet::common
