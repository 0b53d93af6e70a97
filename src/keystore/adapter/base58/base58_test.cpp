/*
 * Checks the codec against fixed pairs, against a plain encoder for lengths 0 to 80 in both
 * alphabets, and with text it must refuse. ReferenceEncode uses no limbs, so a wrong carry or lost
 * padding between limbs shows up as a difference.
 */
#include "keystore/adapter/base58/base58.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace keystore::adapter::base58 {
namespace {

// The pairs around the base matter: 0x39 is 57, the last digit "z", while 0x3a is 58 = 1 * 58 + 0
// and needs two digits, "21".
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

// Digit at a time, the plain schoolbook way: what the limb arithmetic must
// agree with.
std::string ReferenceEncode(std::string_view bytes, std::string_view alphabet) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = static_cast<uint8_t>(bytes[i]);
    for (uint8_t& d : digits) {
      // At most 57 * 256 + 255 = 14847, far inside 32 bits.
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    for (; carry > 0; carry /= 58) digits.push_back(static_cast<uint8_t>(carry % 58));
  }
  std::string out(zeros, alphabet[0]);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
  return out;
}

TEST(Base58, AgreesWithDigitAtATimeAtEveryLength) {
  // The fixed seed makes a failing length and round come up again on the next run.
  std::mt19937 rng(58);
  for (std::string_view alphabet : {kBitcoinAlphabet, kRippleAlphabet}) {
    for (size_t len = 0; len <= 80; ++len) {
      for (int round = 0; round < 8; ++round) {
        std::string in(len, '\0');
        // Leading zero bytes, all-0xff runs and random bytes.
        const size_t lead = round % 3 == 0 ? std::min<size_t>(len, static_cast<size_t>(round / 3)) : 0;
        // Rounds 3 and 6 keep one and two zero bytes in front, as far as the length allows; round
        // 7 is the largest number of its length.
        for (size_t i = lead; i < len; ++i) in[i] = round == 7 ? '\xff' : static_cast<char>(rng());
        const std::string want = ReferenceEncode(in, alphabet);
        ASSERT_EQ(EncodeAlphabet(in, alphabet), want) << "length " << len << " round " << round;
        ASSERT_EQ(DecodeAlphabet(want, alphabet), in) << want;
      }
    }
  }
}

TEST(Base58, DecodeRefusesCharactersOutsideTheAlphabet) {
  EXPECT_EQ(Decode("1"), std::string(1, '\0'));
  EXPECT_EQ(Decode(""), "");
  // "1O1" and "abc0" show that one bad character drops the whole result, including the digits
  // already read.
  for (const char* t : {"0", "O", "I", "l", "1O1", "abc0", "2 2", "+", "\xff"}) EXPECT_EQ(Decode(t), "") << t;
}

TEST(Base58, RoundTripKeepsLeadingZeros) {
  std::string s;
  for (int i = 0; i < 40; ++i) {
    // s begins with the byte 5 once it is filled, so the input has exactly i % 4 leading zeros.
    std::string in = std::string(static_cast<size_t>(i % 4), '\0') + s;
    EXPECT_EQ(Decode(Encode(in)), in);
    s.push_back(static_cast<char>(i * 37 + 5));
  }
}

TEST(Base58, RippleAlphabetLeadingZeroIsR) {
  EXPECT_EQ(EncodeAlphabet(std::string(2, '\0'), kRippleAlphabet), "rr");
  // "r" and "p" are the digits 0 and 1 here: one zero byte, then the number 1.
  EXPECT_EQ(DecodeAlphabet("rp", kRippleAlphabet), std::string("\0\x01", 2));
}

}  // namespace
}  // namespace keystore::adapter::base58
