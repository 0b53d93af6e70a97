#include "zelb_chain/db/big.h"

#include <iterator>
#include <limits>

namespace zelb_chain::db {

std::string BigToBytes(const BigInt& v) {
  std::string out;
  if (v.is_zero()) return out;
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
