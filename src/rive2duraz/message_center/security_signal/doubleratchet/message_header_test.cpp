/*
 * Checks the header layout against literal bytes in both directions, then the refusal of other
 * lengths.
 */
#include "rive2duraz/message_center/security_signal/doubleratchet/message_header.h"

#include <gtest/gtest.h>

#include "utils/hex.h"

namespace rive2duraz::message_center::security_signal::doubleratchet {
namespace {

TEST(MessageHeader, FortyBytesNumbersLittleEndianThenKey) {
  MessageHeader h;
  for (size_t i = 0; i < h.DH.size(); ++i) h.DH[i] = static_cast<uint8_t>(0xA0 + i);
  // Four different bytes make the byte order visible: 0x01020304 must come out as 04030201.
  h.N = 0x01020304;
  h.PN = 0xFFFFFFFE;
  const std::string want =
      "04030201"
      "feffffff"
      "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  EXPECT_EQ(utils::HexEncode(h.Encode()), want);
  auto back = DecodeHeader(*utils::HexDecode(want));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);

  // 39 and 41 sit on either side of the valid length, and 88 is a header still sealed.
  for (size_t len : {0, 39, 41, 88}) {
    auto got = DecodeHeader(std::string(len, '\0'));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "encoded message header must be 40 bytes, " + std::to_string(len) + " given");
  }
}

}  // namespace
}  // namespace rive2duraz::message_center::security_signal::doubleratchet
