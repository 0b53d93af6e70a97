/*
 * Pins the checked format to a known Bitcoin address, separates its two decoding errors, and shows
 * that leading zero bytes survive the codec in both directions.
 */
#include "keystore/v2/base58/base58.h"

#include <gtest/gtest.h>

namespace keystore::v2::base58 {
namespace {

TEST(Base58Check, EncodeAndDecode) {
  // The Bitcoin genesis coinbase address: version 0 and its HASH160.
  std::string h160 = "\x62\xe9\x07\xb1\x5c\xbf\x27\xd5\x42\x53\x99\xeb\xf6\xf0\xfb\x50\xeb\xb8\x8f\x18";
  EXPECT_EQ(CheckEncode(0x00, h160), "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa");
  auto d = CheckDecode("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->version, 0);
  EXPECT_EQ(d->payload, h160);
  // 1 version byte + 20 payload bytes + 4 check bytes.
  EXPECT_EQ(CheckBytes(0x00, h160).size(), 25u);
  EXPECT_EQ(CheckDecode("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb").error(), kErrChecksum);
  // Each leading 1 stands for one zero byte, so this gives four bytes, one short of the minimum.
  EXPECT_EQ(CheckDecode("1111").error(), kErrInvalidFormat);
  // None of these four characters is in the alphabet.
  EXPECT_EQ(CheckDecode("0OIl").error(), kErrInvalidFormat);
}

TEST(Base58Check, KeyStoreCopyIsTheSharedCodec) {
  EXPECT_EQ(Encode(std::string("\0\0\x01", 3)), "112");
  EXPECT_EQ(Decode("112"), std::string("\0\0\x01", 3));
  EXPECT_EQ(Decode("0"), "");
}

}  // namespace
}  // namespace keystore::v2::base58
