/*
 * Checks the padding rule, the encrypted form for the three AES key sizes, the counter-block
 * setting and the text hash used beside the cipher. The counter block is shared by the whole
 * process, so the test that changes it puts the default back; the vectors hold only under that
 * default.
 */
#include "zelbsdk/exp/funcs/handler/chamber_cipher.h"

#include <gtest/gtest.h>

#include <string>

#include "protort/forms.h"
#include "zelbsdk/utils/utils.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

TEST(ChamberCipherTest, Pkcs7PaddingAlwaysAddsOneToSixteenBytes) {
  struct Case {
    size_t in, out;
  };
  for (const Case c : {Case{0, 16}, Case{1, 16}, Case{15, 16}, Case{16, 32}, Case{17, 32}, Case{31, 32}}) {
    const std::string data(c.in, 'a');
    const std::string p = Pkcs7Padding(data, 16);
    ASSERT_EQ(p.size(), c.out) << c.in;
    EXPECT_EQ(p.substr(0, c.in), data);
    // The expected padding value equals its length: 15 bytes in and 16 out gives one byte of value
    // 1.
    const char n = static_cast<char>(c.out - c.in);
    EXPECT_EQ(p.substr(c.in), std::string(c.out - c.in, n)) << c.in;
  }
  // The two worked cases: 16 bytes gain a whole block of 0x10, 15 one 0x01.
  EXPECT_EQ(Pkcs7Padding(std::string(16, 'x'), 16).substr(16), std::string(16, '\x10'));
  EXPECT_EQ(Pkcs7Padding(std::string(15, 'x'), 16).back(), '\x01');
}

// Vectors from python3 cryptography (AES-CTR, the default counter block, the
// PKCS#7 padding added first).
TEST(ChamberCipherTest, AesEncryptCtrVectorsAndKeySizes) {
  struct Case {
    std::string plain, key, want;
  };
  // Holds the values 0 to 63, so it includes a zero byte and spans several blocks, which makes the
  // counter advance. Padding brings it to 80 bytes, or 108 Base64 characters.
  std::string sixtyFour;
  for (int i = 0; i < 64; ++i) sixtyFour.push_back(static_cast<char>(i));
  const Case cases[] = {
      {"", "0123456789abcdef", "bNGYSIoozAyrPLYUMX0CwQ=="},
      {"chamber-pass", "0123456789abcdef01234567", "28F2fXhXTsy6HHytj5mblA=="},
      {sixtyFour, "0123456789abcdef0123456789abcdef",
       "W5GmcT5YlKbk6l1cFAiClzUMR5RSrg9UJmJoCSjfOkXxMnJRciqZzuDdnmPSzSwqMJEakysN1tRhAET3iW1JgK0cL3fv95Wk0LYqe5UnCqQ="},
  };
  // Fails here first, with a clear cause, if the setting was left changed.
  ASSERT_EQ(ChamberCounterBlock(), kDefaultChamberCounter);
  for (const auto& c : cases) {
    auto got = AesEncryptCtr(c.plain, c.key);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << c.key.size();
  }
  // No input still means one padding block: 16 bytes, which Base64 writes as 24 characters.
  EXPECT_EQ(AesEncryptCtr("", "0123456789abcdef")->size(), 24u);
  for (size_t n : {0u, 15u, 20u, 33u}) {
    auto bad = AesEncryptCtr("x", std::string(n, 'k'));
    ASSERT_FALSE(bad) << n;
    EXPECT_EQ(bad.error().message(), "crypto/aes: invalid key size " + std::to_string(n));
  }
}

TEST(ChamberCipherTest, CounterBlockIsASetting) {
  EXPECT_FALSE(SetChamberCounterBlock("short"));
  EXPECT_FALSE(SetChamberCounterBlock(std::string(17, 'c')));
  // The empty text encrypts to a single padding block, enough to show a different counter, because
  // the first block already depends on it.
  const std::string before = *AesEncryptCtr("", "0123456789abcdef");
  ASSERT_TRUE(SetChamberCounterBlock(std::string(16, 'c')));
  EXPECT_NE(*AesEncryptCtr("", "0123456789abcdef"), before);
  // Restoring the default both undoes the change for other tests and lets the next line show that
  // the same counter gives the same output.
  ASSERT_TRUE(SetChamberCounterBlock(kDefaultChamberCounter));
  EXPECT_EQ(*AesEncryptCtr("", "0123456789abcdef"), before);
}

// The chamber derivation hashes JSON texts: a text with its quotes, bytes
// as quoted Base64 (python3 hashlib: sha3_256(b'"abc"')).
TEST(ChamberCipherTest, HashOfTextsAndBytes) {
  // The quotes count: the hash covers the five bytes of "abc" with its quotes, not three.
  EXPECT_EQ(utils::Hash(std::string("abc")), "460c09e673f81da9d6604954002d01498dd56bf136c5813e5a5ae2d4c3f2873b");
  EXPECT_EQ(utils::Hash(protort::Base64(std::string("\x01\x02", 2))), utils::Hash(std::string("AQI=")));
}

}  // namespace
}  // namespace zelbsdk::exp::funcs::handler
