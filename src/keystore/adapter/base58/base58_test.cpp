#include "keystore/adapter/base58/base58.h"

#include <gtest/gtest.h>

namespace keystore::adapter::base58 {
namespace {

TEST(Base58, EncodeTable) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {std::string("\0\0\x01", 3), "112"},
      {std::string("\0\0", 2), "11"},
      {"\x39", "z"},
      {"\x3a", "21"},
      {"", ""},
      {"Hello World!", "2NEpo7TZRRrLZSi2U"},
      // Bitcoin Core's base58_encode_decode.json.
      {std::string("\x00\x00\x00\x28\x7f\xb4\xcd", 7), "111233QC4"},
      {"\x00\xeb\x15\x23\x1d\xfc\xeb\x60\x92\x58\x86\xb6\x7d\x06\x52\x99\x92\x59\x15\xae\xb1\x72\xc0\x66\x47",
       "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
  };
  // The literal above stops at its first NUL for std::string(const char*).
  cases[7].in = std::string("\x00\xeb\x15\x23\x1d\xfc\xeb\x60\x92\x58\x86\xb6\x7d\x06\x52\x99\x92\x59\x15\xae\xb1\x72\xc0\x66\x47", 25);
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.want);
    EXPECT_EQ(Decode(c.want), c.in) << c.want;
  }
}

TEST(Base58, DecodeRefusesCharactersOutsideTheAlphabet) {
  EXPECT_EQ(Decode("1"), std::string(1, '\0'));
  EXPECT_EQ(Decode(""), "");
  for (const char* t : {"0", "O", "I", "l", "1O1", "abc0", "2 2", "+", "\xff"}) EXPECT_EQ(Decode(t), "") << t;
}

TEST(Base58, RoundTripKeepsLeadingZeros) {
  std::string s;
  for (int i = 0; i < 40; ++i) {
    std::string in = std::string(static_cast<size_t>(i % 4), '\0') + s;
    EXPECT_EQ(Decode(Encode(in)), in);
    s.push_back(static_cast<char>(i * 37 + 5));
  }
}

TEST(Base58, RippleAlphabetLeadingZeroIsR) {
  EXPECT_EQ(EncodeAlphabet(std::string(2, '\0'), kRippleAlphabet), "rr");
  EXPECT_EQ(DecodeAlphabet("rp", kRippleAlphabet), std::string("\0\x01", 2));
}

}  // namespace
}  // namespace keystore::adapter::base58
