/*
 * Implements 256-bit integer arithmetic on four 64-bit limbs, least significant first, wrapping
 * modulo 2^256. Values are stored unsigned; the signed operations read the top bit as a two's
 * complement sign, work on magnitudes and then restore the sign. Division and remainder funnel
 * into DivMod, which needs a nonzero divisor no longer than the dividend, so the helpers around it
 * settle the zero and short cases first. A zero divisor or modulus gives zero, not an error.
 */
#include "zelb_chain/evm/common/evmutils/evm_int256.h"

#include <algorithm>
#include <cstring>

namespace zelb_chain::evm::common::evmutils {
namespace {

using u128 = unsigned __int128;

// (hi:lo) / d with hi < d, so the quotient fits in 64 bits.
inline uint64_t Div128(uint64_t hi, uint64_t lo, uint64_t d, uint64_t* rem) {
#if defined(__x86_64__)
  // divq faults if the quotient needs more than 64 bits, so hi < d is a hard precondition. Callers
  // meet it by passing the remainder of a previous step by the same d, or by comparing first.
  uint64_t q, r;
  __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d));
  *rem = r;
  return q;
#else
  u128 n = (u128(hi) << 64) | lo;
  *rem = static_cast<uint64_t>(n % d);
  return static_cast<uint64_t>(n / d);
#endif
}

int SignificantLimbs(const uint64_t* x, int n) {
  while (n > 0 && x[n - 1] == 0) --n;
  return n;
}

// Knuth's algorithm D on 64-bit digits: u has m limbs, v has n limbs with
// v[n-1] != 0 and m >= n; q gets m-n+1 limbs, r gets n limbs.
void DivMod(const uint64_t* u, int m, const uint64_t* v, int n, uint64_t* q, uint64_t* r) {
  // A one-limb divisor is plain long division from the top limb. It cannot take the path below,
  // which reads a second divisor limb, vn[n - 2].
  if (n == 1) {
    uint64_t rem = 0;
    for (int i = m - 1; i >= 0; --i) q[i] = Div128(rem, u[i], v[0], &rem);
    r[0] = rem;
    return;
  }
  // Shifting both numbers left until the divisor's top bit is set keeps the quotient estimates
  // close and leaves the quotient unchanged. The tests of s avoid a shift by 64, which is
  // undefined.
  const int s = __builtin_clzll(v[n - 1]);
  uint64_t vn[8], un[9];
  for (int i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (s ? v[i - 1] >> (64 - s) : 0);
  vn[0] = v[0] << s;
  un[m] = s ? u[m - 1] >> (64 - s) : 0;
  for (int i = m - 1; i > 0; --i) un[i] = (u[i] << s) | (s ? u[i - 1] >> (64 - s) : 0);
  un[0] = u[0] << s;
  const uint64_t vtop = vn[n - 1], vnext = vn[n - 2];
  for (int j = m - n; j >= 0; --j) {
    uint64_t qhat, rhat;
    bool rhat_big = false;  // rhat no longer fits a digit: the estimate is exact enough
    if (un[j + n] >= vtop) {
      // Only equality is possible; the digit is at most 2^64-1.
      qhat = ~uint64_t{0};
      u128 t = u128(un[j + n - 1]) + vtop;
      rhat = static_cast<uint64_t>(t);
      rhat_big = (t >> 64) != 0;
    } else {
      qhat = Div128(un[j + n], un[j + n - 1], vtop, &rhat);
    }
    // Refines the estimate with the divisor's second limb. Once rhat passes 64 bits the right side
    // would exceed any possible product, so the loop can stop.
    while (!rhat_big && u128(qhat) * vnext > ((u128(rhat) << 64) | un[j + n - 2])) {
      --qhat;
      u128 t = u128(rhat) + vtop;
      rhat = static_cast<uint64_t>(t);
      rhat_big = (t >> 64) != 0;
    }
    // Subtracts qhat times the divisor from the current window of un. The product's carry and the
    // subtraction's borrow travel separately, and a final borrow means the window went negative.
    uint64_t borrow = 0, carry = 0;
    for (int i = 0; i < n; ++i) {
      u128 p = u128(qhat) * vn[i] + carry;
      carry = static_cast<uint64_t>(p >> 64);
      uint64_t plo = static_cast<uint64_t>(p);
      uint64_t a = un[i + j];
      uint64_t d = a - plo;
      uint64_t b1 = a < plo;
      uint64_t t = d - borrow;
      borrow = b1 | (d < borrow);
      un[i + j] = t;
    }
    uint64_t a = un[j + n];
    uint64_t d = a - carry;
    bool neg = (a < carry) || (d < borrow);
    un[j + n] = d - borrow;
    if (neg) {
      // The estimate was one too large: add the divisor back.
      --qhat;
      uint64_t c = 0;
      for (int i = 0; i < n; ++i) {
        u128 t = u128(un[i + j]) + vn[i] + c;
        un[i + j] = static_cast<uint64_t>(t);
        c = static_cast<uint64_t>(t >> 64);
      }
      // The carry out of the add-back cancels the earlier borrow; the wraparound is intended.
      un[j + n] += c;
    }
    q[j] = qhat;
  }
  // The remainder is still scaled by 2^s, so it is shifted back.
  for (int i = 0; i < n; ++i) r[i] = (un[i] >> s) | (s ? un[i + 1] << (64 - s) : 0);
}

// x mod m over mx limbs of x (mx <= 8); m nonzero.
Int::Limbs ModLimbs(const uint64_t* x, int mx, const Int::Limbs& m) {
  const int n = SignificantLimbs(m.data(), 4);
  const int ux = SignificantLimbs(x, mx);
  Int::Limbs r{};
  // A shorter x is already its own remainder, and DivMod requires at least as many limbs in x as
  // in m.
  if (ux < n) {
    std::copy(x, x + ux, r.begin());
    return r;
  }
  uint64_t q[8];
  DivMod(x, ux, m.data(), n, q, r.data());
  return r;
}

Int::Limbs MulTrunc(const Int::Limbs& a, const Int::Limbs& b) {
  Int r(a);
  return r.Mul(Int(b)).limbs();
}

void MulFull(const Int::Limbs& a, const Int::Limbs& b, uint64_t out[8]) {
  std::memset(out, 0, 8 * sizeof(uint64_t));
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      // Cannot overflow: (2^64-1)^2 plus two further values of 2^64-1 is exactly 2^128-1.
      u128 p = u128(a[i]) * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    out[i + 4] = carry;
  }
}

Int::Limbs Negate(const Int::Limbs& a) {
  Int::Limbs r;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    uint64_t d = 0 - a[i];
    uint64_t b1 = a[i] != 0;
    r[i] = d - borrow;
    borrow = b1 | (d < borrow);
  }
  return r;
}

// The minimum value, -2^255, negates to itself; read as unsigned, that is its correct magnitude
// 2^255.
Int::Limbs Abs(const Int::Limbs& a) { return (a[3] >> 63) ? Negate(a) : a; }

Int::Limbs DivLimbs(const Int::Limbs& a, const Int::Limbs& b) {
  const int n = SignificantLimbs(b.data(), 4);
  if (n == 0) return {};
  const int m = SignificantLimbs(a.data(), 4);
  if (m < n) return {};
  if (m == 1) return {a[0] / b[0], 0, 0, 0};
  Int::Limbs q{}, r{};
  DivMod(a.data(), m, b.data(), n, q.data(), r.data());
  return q;
}

Int::Limbs ModOf(const Int::Limbs& a, const Int::Limbs& b) {
  if ((b[0] | b[1] | b[2] | b[3]) == 0) return {};
  if ((a[1] | a[2] | a[3] | b[1] | b[2] | b[3]) == 0) return {a[0] % b[0], 0, 0, 0};
  return ModLimbs(a.data(), 4, b);
}

}  // namespace

// Sign-extends into the upper limbs, so -1 becomes four limbs of all ones.
Int Int::New(int64_t v) {
  const uint64_t fill = v < 0 ? ~uint64_t{0} : 0;
  return Int(Limbs{static_cast<uint64_t>(v), fill, fill, fill});
}

Int Int::FromBytes(std::string_view be) {
  Int r;
  r.SetBytes(be);
  return r;
}

// Bad text yields zero, which callers cannot tell from a real zero. A bare "0x" is too short for
// the hex branch and fails on the 'x' as decimal; empty text also gives zero. Values past 2^256
// wrap.
Int Int::FromString(std::string_view text) {
  Int r;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (char c : text.substr(2)) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return {};
      r.SHL(4).Or(FromUint64(static_cast<uint64_t>(d)));
    }
    return r;
  }
  const Int ten = FromUint64(10);
  for (char c : text) {
    if (c < '0' || c > '9') return {};
    r.Mul(ten).Add(FromUint64(static_cast<uint64_t>(c - '0')));
  }
  return r;
}

Int Int::Max() { return Int(Limbs{~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}}); }

// Zero has length 0. For 256, limb 0 has 55 leading zeros, giving 64 - 55 = 9.
int Int::BitLen() const {
  for (int i = 3; i >= 0; --i) {
    if (w_[i]) return 64 * i + 64 - __builtin_clzll(w_[i]);
  }
  return 0;
}

std::array<uint8_t, 32> Int::Bytes32() const {
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 4; ++i) {
    uint64_t limb = w_[3 - i];
    for (int k = 0; k < 8; ++k) out[8 * i + k] = static_cast<uint8_t>(limb >> (56 - 8 * k));
  }
  return out;
}

// Big-endian without leading zero bytes, so zero becomes an empty string.
std::string Int::Bytes() const {
  auto b = Bytes32();
  size_t skip = 0;
  while (skip < 32 && b[skip] == 0) ++skip;
  return std::string(reinterpret_cast<const char*>(b.data()) + skip, 32 - skip);
}

Int& Int::SetBytes(std::string_view be) {
  // Longer input keeps its last 32 bytes, the value modulo 2^256.
  if (be.size() > 32) be = be.substr(be.size() - 32);
  w_ = {};
  for (size_t i = 0; i < be.size(); ++i) {
    size_t pos = be.size() - 1 - i;  // byte i from the least significant end
    w_[i / 8] |= uint64_t{static_cast<uint8_t>(be[pos])} << (8 * (i % 8));
  }
  return *this;
}

Int& Int::SetUint64(uint64_t v) {
  w_ = {v, 0, 0, 0};
  return *this;
}

Int& Int::SetInt64(int64_t v) {
  *this = New(v);
  return *this;
}

std::string Int::String() const {
  if (IsZero()) return "0";
  // The largest power of ten that fits in 64 bits, so each pass of the division peels off 19
  // decimal digits.
  constexpr uint64_t kChunk = 10000000000000000000ull;  // 10^19
  Limbs x = w_;
  std::string out;
  while ((x[0] | x[1] | x[2] | x[3]) != 0) {
    uint64_t rem = 0;
    for (int i = 3; i >= 0; --i) x[i] = Div128(rem, x[i], kChunk, &rem);
    bool last = (x[0] | x[1] | x[2] | x[3]) == 0;
    // Inner chunks must emit all 19 digits, zeros included; just the last chunk drops its leading
    // zeros. For 10^19 the first pass writes 19 zeros and the second a single 1, and the reverse
    // puts the 1 in front.
    for (int k = 0; k < 19 && (!last || rem != 0); ++k) {
      out.push_back(static_cast<char>('0' + rem % 10));
      rem /= 10;
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Int Int::NegV1(const Int& y) { return Int(Negate(y.w_)); }

int Int::SignV1() const {
  if (IsZero()) return 0;
  return Negative() ? -1 : 1;
}

Int& Int::Div(const Int& y) {
  w_ = DivLimbs(w_, y.w_);
  return *this;
}

// Rounds toward zero: -7 / 2 gives -3. The minimum value divided by -1 wraps back to the minimum.
Int& Int::SDiv(const Int& y) {
  if (y.IsZero()) {
    w_ = {};
    return *this;
  }
  const bool neg = Negative() != y.Negative();
  Limbs q = DivLimbs(Abs(w_), Abs(y.w_));
  w_ = neg ? Negate(q) : q;
  return *this;
}

Int& Int::Mod(const Int& m) {
  w_ = ModOf(w_, m.w_);
  return *this;
}

Int& Int::SMod(const Int& m) {
  if (m.IsZero() || IsZero()) {
    w_ = {};
    return *this;
  }
  // The result takes the dividend's sign and ignores the modulus's: -7 by 3 gives -1, and 7 by -3
  // gives 1.
  const bool neg = Negative();
  Limbs r = ModOf(Abs(w_), Abs(m.w_));
  w_ = neg ? Negate(r) : r;
  return *this;
}

Int& Int::AddMod(const Int& y, const Int& m) {
  if (m.IsZero()) {
    w_ = {};
    return *this;
  }
  uint64_t sum[5];
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    u128 s = u128(w_[i]) + y.w_[i] + carry;
    sum[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  // The fifth limb keeps the carry that a 256-bit sum would lose: (2^256-1) + 1 modulo 10 is 6,
  // not 0.
  sum[4] = carry;
  w_ = ModLimbs(sum, 5, m.w_);
  return *this;
}

Int& Int::MulMod(const Int& y, const Int& m) {
  if (m.IsZero()) {
    w_ = {};
    return *this;
  }
  // The full 512-bit product is reduced, since truncating it first would change the remainder.
  uint64_t prod[8];
  MulFull(w_, y.w_, prod);
  w_ = ModLimbs(prod, 8, m.w_);
  return *this;
}

Int& Int::Exp(const Int& e) {
  // Square-and-multiply with every step mod 2^256: at most 256 rounds.
  Limbs base = w_;
  Limbs result{1, 0, 0, 0};
  // A zero exponent runs no rounds and leaves 1, even for base 0. For exponent 5 (binary 101),
  // base and base^4 are multiplied in.
  const int bits = e.BitLen();
  for (int i = 0; i < bits; ++i) {
    if ((e.w_[i / 64] >> (i % 64)) & 1) result = MulTrunc(result, base);
    if (i + 1 < bits) base = MulTrunc(base, base);
  }
  w_ = result;
  return *this;
}

// b is the index of the sign byte, counted from the least significant one; from 31 up nothing lies
// above it to fill. With b = 0 the sign is bit 7, so 0x80 becomes -128 and 0x17f becomes 0x7f.
Int& Int::SignExtend(const Int& b) {
  if (!b.IsUint64() || b.w_[0] >= 31) return *this;
  const unsigned t = static_cast<unsigned>(8 * b.w_[0] + 7);
  const unsigned limb = t / 64, bit = t % 64;
  const bool set = (w_[limb] >> bit) & 1;
  const uint64_t low = bit == 63 ? ~uint64_t{0} : (uint64_t{2} << bit) - 1;  // bits 0..bit
  if (set) {
    w_[limb] |= ~low;
    for (unsigned i = limb + 1; i < 4; ++i) w_[i] = ~uint64_t{0};
  } else {
    w_[limb] &= low;
    for (unsigned i = limb + 1; i < 4; ++i) w_[i] = 0;
  }
  return *this;
}

// n counts from the least significant byte, opposite to the order of Bytes32: n = 0 here is index
// 31 there.
uint8_t Int::ByteAt(int64_t n) const {
  if (n < 0 || n > 31) return 0;
  return static_cast<uint8_t>(w_[n / 8] >> (8 * (n % 8)));
}

}  // namespace zelb_chain::evm::common::evmutils
