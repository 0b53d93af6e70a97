/*
 * Does big-number arithmetic byte by byte on strings, with no fixed width. The arithmetic helpers
 * pass their result through Strip, which drops leading zero bytes, and Compare depends on that
 * form because it looks at lengths first. FromEnd lines up operands of different widths at their
 * least significant byte.
 */
#include "rive2duraz/nodestore/address/number.h"

#include <algorithm>

#include "rive2duraz/nodestore/address/address.h"
#include "utils/codec.h"

namespace rive2duraz::nodestore::address {

namespace {

uint8_t At(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The byte of n at position i counted from the least significant end; 0
// beyond its width.
uint8_t FromEnd(std::string_view n, size_t i) { return i < n.size() ? At(n, n.size() - 1 - i) : 0; }

Number Strip(std::string s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '\0') ++i;
  s.erase(0, i);
  return s;
}

// a - b for a >= b, both without leading zeros.
Number Sub(std::string_view a, std::string_view b) {
  std::string out(a.size(), '\0');
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned bytes comes first, so d lies between -256 and 255 and one borrow is
    // enough. For 0x0100 - 0x01 the low byte gives -1, stored as 255 with a borrow; the high byte
    // gives 1 - 0 - 1 = 0, and Strip leaves 0xff.
    int d = int(FromEnd(a, i)) - int(FromEnd(b, i)) - borrow;
    borrow = d < 0;
    out[a.size() - 1 - i] = static_cast<char>(d + (borrow ? 256 : 0));
  }
  return Strip(std::move(out));
}

// n * k for a small k.
Number MulSmall(std::string_view n, uint64_t k) {
  // Since k is below 2^64, eight more bytes hold any product, and the last carry is zero.
  std::string out(n.size() + 8, '\0');
  unsigned __int128 carry = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // The carry stays below k or at zero, but 255 * k can pass 64 bits, hence the 128-bit type.
    unsigned __int128 v = static_cast<unsigned __int128>(FromEnd(n, i)) * k + carry;
    out[out.size() - 1 - i] = static_cast<char>(static_cast<uint8_t>(v));
    carry = v >> 8;
  }
  return Strip(std::move(out));
}

// floor(n / k) for k > 0.
Number DivSmall(std::string_view n, uint64_t k) {
  std::string out(n.size(), '\0');
  unsigned __int128 rem = 0;
  for (size_t i = 0; i < n.size(); ++i) {
    // Long division from the top byte. rem is below k here, so the quotient of each step fits one
    // byte. 0x0100 / 3 gives 0 remainder 1, then 256 / 3 = 85, so 0x55.
    rem = (rem << 8) | At(n, i);
    out[i] = static_cast<char>(static_cast<uint8_t>(rem / k));
    rem %= k;
  }
  return Strip(std::move(out));
}

}  // namespace

Number ToNumber(std::string_view bytes) { return Strip(std::string(bytes)); }

std::string ToAddress(const Number& n) { return utils::FullHighPositionZero(n, kNodeIdLevel); }

int Compare(std::string_view a, std::string_view b) {
  const Number x = ToNumber(a), y = ToNumber(b);
  // Without leading zeros the longer number is the larger: 0x0100 beats 0xff.
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  for (size_t i = 0; i < x.size(); ++i) {
    if (At(x, i) != At(y, i)) return At(x, i) < At(y, i) ? -1 : 1;
  }
  return 0;
}

Number Xor(std::string_view a, std::string_view b) {
  const size_t w = std::max(a.size(), b.size());
  std::string out(w, '\0');
  for (size_t i = 0; i < w; ++i) out[w - 1 - i] = static_cast<char>(FromEnd(a, i) ^ FromEnd(b, i));
  return Strip(std::move(out));
}

Number AbsDiff(std::string_view a, std::string_view b) {
  const Number x = ToNumber(a), y = ToNumber(b);
  // Sub would lose its final borrow if the smaller number came first.
  return Compare(x, y) >= 0 ? Sub(x, y) : Sub(y, x);
}

Number FlipBit(std::string_view a, size_t bit) {
  // The mask is just wide enough for the bit: bit 10 gives two bytes, 0x04 0x00.
  std::string mask(bit / 8 + 1, '\0');
  mask[0] = static_cast<char>(1u << (bit % 8));
  return Xor(a, mask);
}

// Equal numbers must give false, as std::sort needs a strict order.
bool IdDescLess(const Number& i, const Number& j) { return Compare(i, j) > 0; }

void SortIdDESC(std::vector<Number>& list) { std::sort(list.begin(), list.end(), IdDescLess); }

std::vector<Number> BuildArithmeticSequence(int64_t n) {
  std::vector<Number> out;
  if (n < 2) return out;
  const Number max(kAddressSize, '\xff');
  // The division rounds down once, before multiplying. For n = 16, s is 2^252 - 1 and the second
  // boundary is 2^253 - 2, not 2^253.
  const Number s = DivSmall(max, static_cast<uint64_t>(n));
  for (int64_t k = 1; k < n; ++k) out.push_back(MulSmall(s, static_cast<uint64_t>(k)));
  return out;
}

const std::vector<Number>& Number_interval() {
  static const std::vector<Number> v = BuildArithmeticSequence(16);
  return v;
}

const std::vector<Number>& Number_interval06() {
  static const std::vector<Number> v = BuildArithmeticSequence(6);
  return v;
}

const std::vector<Number>& Number_quarter() {
  static const std::vector<Number> v = BuildArithmeticSequence(4);
  return v;
}

}  // namespace rive2duraz::nodestore::address
