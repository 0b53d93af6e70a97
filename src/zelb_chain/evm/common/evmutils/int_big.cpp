/*
 * Moves values between the word's four limbs and big integers, correcting by 2^256 where a sign is
 * involved.
 */
#include "zelb_chain/evm/common/evmutils/int_big.h"

namespace zelb_chain::evm::common::evmutils {
namespace {

const BigInt& Bit256() {
  static const BigInt v = BigInt(1) << 256;
  return v;
}

}  // namespace

BigInt ToBig(const Int& v) {
  BigInt out;
  const auto& w = v.limbs();
  for (int i = 3; i >= 0; --i) out = (out << 64) | BigInt(w[i]);
  return out;
}

Int FromBigInt(const BigInt& v) {
  BigInt r = v % Bit256();  // C++ remainder keeps the dividend's sign
  // For v = -1 the remainder is -1, and adding 2^256 gives 2^256 - 1, the word with every bit set.
  if (r < 0) r += Bit256();
  Int::Limbs w{};
  for (int i = 0; i < 4; ++i) {
    w[i] = static_cast<uint64_t>(r & BigInt(~uint64_t{0}));
    r >>= 64;
  }
  return Int(w);
}

BigInt GetSigned(const Int& v) {
  BigInt out = ToBig(v);
  if (v.Negative()) out -= Bit256();
  return out;
}

}  // namespace zelb_chain::evm::common::evmutils
