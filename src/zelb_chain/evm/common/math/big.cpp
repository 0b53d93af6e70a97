/*
 * Turns big integers into zero-padded big-endian bytes; U256Bytes masks to 256 bits first, so
 * PaddedBigBytes then yields exactly 32 bytes even for a negative input.
 */
#include "zelb_chain/evm/common/math/big.h"

#include <iterator>

namespace zelb_chain::evm::common::math {

const BigInt tt255 = BigInt(1) << 255;
const BigInt tt256 = BigInt(1) << 256;
const BigInt tt256m1 = (BigInt(1) << 256) - 1;
const BigInt tt63 = BigInt(1) << 63;
const BigInt MaxBig256 = (BigInt(1) << 256) - 1;
const BigInt MaxBig63 = (BigInt(1) << 63) - 1;

BigInt BigPow(int64_t a, int64_t b) {
  if (b < 0) return 0;
  return boost::multiprecision::pow(BigInt(a), static_cast<unsigned>(b));
}

std::string PaddedBigBytes(const BigInt& v, size_t n) {
  std::string mag;
  if (v != 0) {
    // export_bits rejects negative numbers, so the sign is dropped first: -258 gives 01 02, just
    // as 258 does.
    const BigInt a = v < 0 ? BigInt(-v) : v;
    boost::multiprecision::export_bits(a, std::back_inserter(mag), 8, true);
  }
  if (mag.size() >= n) return mag;
  return std::string(n - mag.size(), '\0') + mag;
}

std::string U256Bytes(BigInt& v) {
  v &= tt256m1;
  return PaddedBigBytes(v, 32);
}

}  // namespace zelb_chain::evm::common::math
