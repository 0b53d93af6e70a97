/*
 * Checks both directions of the hex conversion and the texts decoding must refuse.
 */
#include "utils/hex.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(HexTest, EncodeAndDecode) {
  EXPECT_EQ(HexEncode(""), "");
  // The length 4 is needed: the literal starts with a NUL.
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(HexDecode("000fA5ff"), std::string("\x00\x0f\xa5\xff", 4));
  EXPECT_EQ(HexDecode(""), std::string());
  for (std::string_view bad : {"0", "0g", "zz", "0x00", " 0"}) EXPECT_FALSE(HexDecode(bad)) << bad;
}

}  // namespace
}  // namespace utils
