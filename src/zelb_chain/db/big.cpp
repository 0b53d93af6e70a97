#include "zelb_chain/db/big.h"

#include <bit>
#include <iterator>
#include <limits>

namespace zelb_chain::db {

std::string BigToBytes(const BigInt& v) {
  std::string out;
  if (v.is_zero()) return out;
  // Nonces and amounts mostly fit one word: its bytes from the first
  // non-zero one, with no copy of the magnitude and no push per byte.
  static_assert(sizeof(*v.backend().limbs()) == 8);
  if (v.backend().size() == 1) {
    const uint64_t w = static_cast<uint64_t>(v.backend().limbs()[0]);
    const int n = (64 - std::countl_zero(w) + 7) / 8;
    out.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out[static_cast<size_t>(n - 1 - i)] = static_cast<char>(w >> (8 * i));
    return out;
  }
  BigInt mag = boost::multiprecision::abs(v);
  boost::multiprecision::export_bits(mag, std::back_inserter(out), 8);
  return out;
}

BigInt BytesToBig(std::string_view b) {
  BigInt v = 0;
  if (!b.empty()) boost::multiprecision::import_bits(v, b.begin(), b.end(), 8);
  return v;
}

uint64_t BigLow64(const BigInt& v) {
  BigInt mask = std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(boost::multiprecision::abs(v) & mask);
}

}  // namespace zelb_chain::db
