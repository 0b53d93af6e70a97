/*
 * Compares built addresses with known vectors byte for byte and reads their parts back, then shows
 * that malformed bytes give empty parts.
 */
#include "keystore/adapter/crypto/address_coin.h"

#include <gtest/gtest.h>

#include "utils/hex.h"

namespace keystore::adapter::crypto {
namespace {

std::string Unhex(std::string_view h) { return utils::HexDecode(h).value_or("?"); }

TEST(AdapterAddressCoin, BuildAddrGivesTheShortForm) {
  // testdata/address_vectors.py
  struct Case {
    const char* pre;
    const char* pub;
    const char* addr;
    size_t data_len;
  } cases[] = {
      {"QZB", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "515a42ea4beb47def8492389a1e16634795441e1b87245ab60f58d03", 20},
      {"", "0000000000000000000000000000000000000000000000000000000000000000",
       "b8bcb07f6344b42ab04250c86a6e8b75d3fdbbc64991eab300", 20},
      {"TEST", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "5445535454c4e063db298729e792f272db89297593e271154fb6c12f04", 20},
  };
  // The expected bytes are pre, 20 data bytes, 4 check bytes and the length of pre: 3 + 20 + 4 + 1
  // = 28 for "QZB".
  for (const auto& c : cases) {
    AddressCoin a = BuildAddr(c.pre, Unhex(c.pub));
    EXPECT_EQ(utils::HexEncode(a.Bytes()), c.addr) << c.pre;
    EXPECT_EQ(a.GetPre(), c.pre);
    std::string want = Unhex(c.addr);
    EXPECT_EQ(a.Data(), want.substr(std::string_view(c.pre).size(), c.data_len)) << c.pre;
  }
}

TEST(AdapterAddressCoin, MalformedBytesGiveEmptyParts) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* pre;
  } cases[] = {
      {"empty", "", ""},
      {"length byte beyond the bytes", std::string("QZ\x09", 3), ""},
      {"no room for the check bytes", std::string("QZB\x01\x02\x03", 6) + "\x03", "QZB"},
  };
  // In the second case the last byte claims a prefix of 9 with only 2 bytes before it. In the
  // third the prefix of 3 can be read, but the 3 bytes left cannot hold the check bytes, so only
  // Data is empty.
  for (const auto& c : cases) {
    AddressCoin a(c.bytes);
    EXPECT_EQ(a.Data(), "") << c.name;
    EXPECT_EQ(a.GetPre(), c.pre) << c.name;
  }
}

}  // namespace
}  // namespace keystore::adapter::crypto
