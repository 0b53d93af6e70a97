#include "zelbim/tools/aes.h"

#include <gtest/gtest.h>

#include "protort/json_read.h"

namespace zelbim::tools {
namespace {

std::string Key() {
  std::string k;
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(i));
  return k;
}

// Texts sealed by aes_vectors.py with the cryptography package.
TEST(AesTest, DecryptsIndependentVectors) {
  struct Case {
    const char* text;
    std::optional<std::string> plain;
  };
  const Case cases[] = {
      {"oKGio6SlpqeoqaqrrK2ur/obVgKan1zO8PfvgB8WNdg=", "CN"},
      {"oKGio6SlpqeoqaqrrK2ur84c86TjuHsTm6PP8QrONbYG2WsuGEvyK3PTG6S+FNjJ", "0123456789abcdef"},
      {"oKGio6SlpqeoqaqrrK2ur2ANB6O5ssTkCCFT1tFweqY=", ""},
      {"oKGio6SlpqeoqaqrrK2urxBmOZzf4Da4fj1eCEJvOfQ=", std::nullopt},  // pad byte 0
      {"oKGio6SlpqeoqaqrrK2ur93rbFr+NQxYuU6Yqh2L99w=", std::nullopt},  // pad byte 17
      {"oKGio6SlpqeoqaqrrK2ur2872nTHfR+5hAQ0+FORKMY=", std::nullopt},  // unequal pad bytes
      {"oKGio6SlpqeoqaqrrK2urw==", std::nullopt},                      // the IV alone
  };
  for (const Case& c : cases) {
    auto got = AesDecrypt(c.text, Key());
    if (c.plain) {
      EXPECT_EQ(got.value(), *c.plain) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), kErrAesBadData) << c.text;
    }
  }
}

TEST(AesTest, EncryptRoundTripsWithAFreshIV) {
  const std::string plain = "0123456789abcdef";
  auto a = AesEncrypt(plain, Key()).value();
  auto b = AesEncrypt(plain, Key()).value();
  EXPECT_NE(a, b);
  EXPECT_EQ(protort::FromBase64(a)->size(), 48u);  // 16 IV + a full block of padding
  EXPECT_EQ(AesDecrypt(a, Key()).value(), plain);
}

TEST(AesTest, Errors) {
  for (std::size_t n : {16u, 24u, 0u, 33u}) {
    const std::string key(n, 'k');
    EXPECT_EQ(AesEncrypt("x", key).error(), kErrAesKeyLength) << n;
    EXPECT_EQ(AesDecrypt("oKGio6SlpqeoqaqrrK2urw==", key).error(), kErrAesKeyLength) << n;
  }
  EXPECT_EQ(AesDecrypt("AAEC", Key()).error().message(), "密文长度不足: 3--4");
  EXPECT_EQ(AesDecrypt("not base64!", Key()).error(), kErrAesBase64);
  auto ragged = AesDecrypt("oKGio6SlpqeoqaqrrK2ur/obVgKan1zO8PfvgB8WNdhh", Key());  // 16 + 17 bytes
  ASSERT_FALSE(ragged);
  EXPECT_EQ(ragged.error().message(), "密文长度不是块大小的整数倍: 17");
}

TEST(AesTest, Padding) {
  EXPECT_EQ(PKCS7Padding("", 16), std::string(16, '\x10'));
  EXPECT_EQ(PKCS7Padding("abc", 4), "abc\x01");
  EXPECT_EQ(PKCS7Padding("abcd", 4), "abcd\x04\x04\x04\x04");
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"abc\x01", "abc"},
      {"ab\x02\x02", "ab"},
      {std::string(16, '\x10'), ""},
      {"", std::nullopt},
      {std::string("\x01\x02\x03\x00", 4), std::nullopt},  // a pad length of 0
      {"a\x03\x03", std::nullopt},                          // longer than the data
      {"abc\x01\x03\x03", std::nullopt},                    // unequal pad bytes
      {std::string(17, '\x11'), std::nullopt},              // above one block
  };
  for (const Case& c : cases) {
    auto got = PKCS7UnPadding(c.in);
    if (c.out) {
      EXPECT_EQ(got.value(), *c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), kErrAesBadData);
    }
  }
}

}  // namespace
}  // namespace zelbim::tools
