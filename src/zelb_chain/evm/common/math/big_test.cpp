/*
 * Checks the powers and limits against each other, then the byte encodings at their edges: zero,
 * negative and too-wide values.
 */
#include "zelb_chain/evm/common/math/big.h"

#include <gtest/gtest.h>

namespace zelb_chain::evm::common::math {
namespace {

TEST(EvmMathTest, EncodingsAndConstants) {
  EXPECT_EQ(BigPow(2, 10), BigInt(1024));
  EXPECT_EQ(BigPow(-3, 3), BigInt(-27));
  EXPECT_EQ(BigPow(2, 256), tt256);
  EXPECT_EQ(tt256m1, tt256 - 1);
  EXPECT_EQ(MaxBig256, tt256m1);
  EXPECT_EQ(tt255 * 2, tt256);
  EXPECT_EQ(tt63, BigInt(1) << 63);
  EXPECT_EQ(MaxBig63, BigInt(INT64_MAX));

  EXPECT_EQ(PaddedBigBytes(BigInt(1), 32), std::string(31, '\0') + "\x01");
  EXPECT_EQ(PaddedBigBytes(tt256m1, 32), std::string(32, '\xff'));
  // 2^264 - 1 needs 33 bytes, so the 32 acts as a minimum width.
  EXPECT_EQ(PaddedBigBytes((BigInt(1) << 264) - 1, 32), std::string(33, '\xff'));
  EXPECT_EQ(PaddedBigBytes(BigInt(0), 3), std::string(3, '\0'));
  EXPECT_EQ(PaddedBigBytes(BigInt(-258), 4), std::string("\0\0\x01\x02", 4));  // the magnitude

  BigInt minus_one = -1;
  EXPECT_EQ(U256Bytes(minus_one), std::string(32, '\xff'));
  EXPECT_EQ(minus_one, tt256m1);  // reduced in place
  // Bit 300 lies above the mask and is cleared, leaving 7.
  BigInt wide = (BigInt(1) << 300) + 7;
  EXPECT_EQ(U256Bytes(wide), std::string(31, '\0') + "\x07");
  EXPECT_EQ(wide, BigInt(7));
  // Modulo 2^256, -2^255 becomes 2^255: the top bit alone.
  BigInt min = -tt255;
  EXPECT_EQ(U256Bytes(min), "\x80" + std::string(31, '\0'));
}

}  // namespace
}  // namespace zelb_chain::evm::common::math
