/*
 * Exercises AES-CBC and X25519 with fixed keys, so each run gives the same bytes. The cipher tests
 * cover padded sizes, error codes and the lenient result of a wrong key; the last test covers key
 * pairs and agreement from both sides.
 */
#include "keystore/v2/cipher.h"

#include <gtest/gtest.h>

#include "keystore/v2/config/codes.h"

namespace keystore::v2 {
namespace {

const std::string kKey(32, 'k');
const std::string kIv(16, 'v');

TEST(Cipher, EncryptDecryptRoundTrip) {
  // Padding adds 1 to 16 bytes: 15 bytes fill one block, while 16 need a whole extra one. The zero
  // row relies on a full block of padding being read back as an empty string.
  struct Case {
    size_t plain;
    size_t cipher;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {32, 48}, {64, 80}};
  for (const auto& c : cases) {
    std::string p(c.plain, 'p');
    auto ct = EncryptCBC(p, kKey, kIv);
    ASSERT_TRUE(ct.has_value());
    EXPECT_EQ(ct->size(), c.cipher);
    EXPECT_EQ(*DecryptCBC(*ct, kKey, kIv), p);
  }
}

TEST(Cipher, Codes) {
  EXPECT_EQ(EncryptCBC("x", kKey, std::string(32, 'v')).error().Code, config::ERROR_code_salt_size_too_small);
  EXPECT_EQ(DecryptCBC(std::string(16, 'c'), kKey, "").error().Code, config::ERROR_code_salt_size_too_small);
  EXPECT_EQ(DecryptCBC("", kKey, kIv).error().Code, config::ERROR_code_salt_size_too_small);
  EXPECT_EQ(EncryptCBC("x", kKey, std::string(32, 'v')).error().Msg, "");
  // AES takes keys of 16, 24 or 32 bytes, so 20 is refused, and here the error carries a text as
  // well as a code.
  auto bad_key = EncryptCBC("x", std::string(20, 'k'), kIv);
  EXPECT_EQ(bad_key.error().Code, config::ERROR_CODE_system_error_self);
  EXPECT_FALSE(bad_key.error().Msg.empty());
  // Not a whole number of blocks: refused before decrypting.
  for (size_t n : {1, 15, 17, 33}) {
    auto r = DecryptCBC(std::string(n, 'c'), kKey, kIv);
    EXPECT_EQ(r.error().Code, config::ERROR_CODE_system_error_self) << n;
    EXPECT_EQ(r.error().Msg, kErrNotWholeBlocks.message());
  }
}

TEST(Cipher, WrongKeyGivesOtherBytesWithoutError) {
  std::string plain = "sixteen byte msg";
  auto ct = EncryptCBC(plain, kKey, kIv);
  ASSERT_TRUE(ct.has_value());
  for (char k = 'a'; k < 'h'; ++k) {
    auto out = DecryptCBC(*ct, std::string(32, k), kIv);
    ASSERT_TRUE(out.has_value());
    EXPECT_NE(*out, plain);
    // The 16-byte message is stored as 32 bytes, and unpadding can only shorten that.
    EXPECT_LE(out->size(), 32u);
  }
}

TEST(Cipher, GenerateKeyPairAndExchange) {
  EXPECT_EQ(GenerateKeyPair(std::string(31, 'r')).error().Code, config::ERROR_code_size_too_small);
  // Bytes after the first 32 must not influence the pair.
  auto a = GenerateKeyPair(std::string(32, 'a') + "ignored!");
  auto a32 = GenerateKeyPair(std::string(32, 'a'));
  ASSERT_TRUE(a && a32);
  EXPECT_EQ(a->PublicKey, a32->PublicKey);
  // Clamping would have turned the first byte from 61 into 60, so this shows the private key is
  // stored as given.
  EXPECT_EQ(a->PrivateKey.String(), "6161616161616161616161616161616161616161616161616161616161616161");
  auto b = GenerateKeyPair(std::string(32, 'b'));
  auto ab = KeyExchange(a->PrivateKey, b->PublicKey);
  auto ba = KeyExchange(b->PrivateKey, a->PublicKey);
  EXPECT_TRUE(ab.status && ba.status);
  EXPECT_EQ(ab.secret, ba.secret);
  auto low = KeyExchange(a->PrivateKey, Key{});
  EXPECT_FALSE(low.status.has_value());
  EXPECT_EQ(low.secret, Key{});
}

}  // namespace
}  // namespace keystore::v2
