/*
 * Checks the content cipher, the shared key and the signatures against fixed vectors and at the
 * edges of their length rules. The cipher tests go through encryptCBC and decryptCBC as well as
 * their wrappers, and compare error texts where input is refused. The vectors depend on
 * config::CryptIvText holding its default. The shared-key test also exercises the memory of
 * agreements, which lives for the whole process, so its later calls are answered from what earlier
 * ones left there.
 */
#include "zelbsdk/crypt/crypt.h"

#include <gtest/gtest.h>

#include "keystore/v1/crypto/curve25519.h"
#include "utils/hex.h"
#include "zelbsdk/config/config.h"

namespace zelbsdk::crypt {
namespace {

std::string Unhex(std::string_view h) { return ::utils::HexDecode(h).value(); }
// Gives n consecutive byte values: Bytes(0, 32) is 00 to 1f, and Bytes(1, 32) is 01 to 20, a
// different key of the same length.
std::string Bytes(int from, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(from + i));
  return s;
}

// testdata/crypt_vectors.py
TEST(ContentCipher, IvFromTheSetting) {
  EXPECT_EQ(::utils::HexEncode(getiv()), "8969e17a7779974266831a26e593ad62");
}

// The plaintext lengths cover the padding cases: 16 bytes fill a block and gain a second one of
// padding, so 32 bytes come out; the empty text becomes one block of padding alone; two bytes gain
// fourteen. The last row also uses a 16-byte key, which selects AES-128.
TEST(ContentCipher, EncryptsAsTheIndependentCipher) {
  const std::string key = Bytes(0, 32);
  struct Case {
    std::string plain;
    std::string key;
    const char* want;
  } cases[] = {
      {"0123456789abcdef", key, "e20b9de75e3df5f56dec0293582b7730a1fece1c3d289bbc8d132e5f138d1932"},
      {"", key, "8f51f25e06d14ca457b2c08434734384"},
      {"hi", Bytes(0, 16), "bffce7fc816d2b21f0476d874f7ac4cf"},
  };
  for (const auto& c : cases) {
    auto got = encryptCBC(c.plain, c.key);
    ASSERT_TRUE(got) << c.plain;
    EXPECT_EQ(::utils::HexEncode(*got), c.want) << c.plain;
    auto back = decryptCBC(*got, c.key);
    ASSERT_TRUE(back) << c.plain;
    EXPECT_EQ(*back, c.plain);
    EXPECT_EQ(Encrypt(c.key, c.plain), *got);
    EXPECT_EQ(*Decrypt(c.key, *got), c.plain);
  }
}

// The first two rows fail the length check before any decryption, so they carry the key store's
// code. The others are whole blocks that decrypt and then fail on the padding. The wrong-key row
// reuses the first ciphertext of the test above under a key shifted by one.
TEST(ContentCipher, RefusesWhatIsNotWholePaddedBlocks) {
  const std::string key = Bytes(0, 32);
  const std::string kStoreLength = R"({"c":40013,"m":""})";
  struct Case {
    const char* name;
    std::string cipher;
    std::string key;
    std::string want;  // error text
  } cases[] = {
      {"empty", "", key, kStoreLength},
      {"20 bytes", std::string(20, 'x'), key, kStoreLength},
      {"pad 0", Unhex("daef65df01f58227eda461fcaaae8057"), key, kErrBadPadding.message()},
      {"pad 17", Unhex("f2dca414669b11db8a5d0fd81b2e251d"), key, kErrBadPadding.message()},
      {"unequal pad bytes", Unhex("c19e55a2593ad3ecbff2b33e35873f4c"), key, kErrBadPadding.message()},
      {"wrong key", Unhex("e20b9de75e3df5f56dec0293582b7730a1fece1c3d289bbc8d132e5f138d1932"), Bytes(1, 32),
       kErrBadPadding.message()},
  };
  for (const auto& c : cases) {
    auto got = decryptCBC(c.cipher, c.key);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  // Compares the error value itself, as a caller would, and not just its text.
  EXPECT_EQ(decryptCBC(Unhex("daef65df01f58227eda461fcaaae8057"), key).error(), kErrBadPadding);
}

// The lengths sit just beside valid ones: 15 and 17 around 16, and 33 above 32. An empty key is
// refused like the rest and not filled with zeros, unlike in KeyExchange.
TEST(ContentCipher, KeyLengthsAesRefuses) {
  for (int n : {0, 15, 17, 33}) {
    auto e = encryptCBC("x", Bytes(0, n));
    ASSERT_FALSE(e) << n;
    EXPECT_TRUE(e.error().message().starts_with(R"({"c":2,"m":")")) << e.error();
    EXPECT_EQ(Encrypt(Bytes(0, n), "x"), "") << n;
    // The ciphertext is one whole block so that the length check passes and the key is what gets
    // refused.
    auto d = decryptCBC(std::string(16, 'x'), Bytes(0, n));
    ASSERT_FALSE(d) << n;
    EXPECT_TRUE(d.error().message().starts_with(R"({"c":2,"m":")")) << d.error();
  }
}

TEST(SharedKey, ShortInputZeroFilledAndLowOrderEmpty) {
  const std::string peer = Unhex("57db4b359f23ae5e146e4e2512056704722506348c150c14753d0c933d04d421");
  EXPECT_EQ(::utils::HexEncode(KeyExchange(std::string(20, '\x07'), peer)),
            "d0e4eb3b78352e24157a0e3bbcc24e027aa8adab89118d1ad4f17fac97829778");
  // Bytes past the 32nd are ignored.
  EXPECT_EQ(KeyExchange(std::string(20, '\x07') + std::string(12, '\0') + "tail", peer + "tail"),
            KeyExchange(std::string(20, '\x07'), peer));
  // Agreements remembered from before answer only for their own two keys
  // (values from python3-cryptography).
  const std::string peer2 = Unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each of the first two rows changes one key of the remembered pair. A lookup that matched on
  // only one of the two would return the secret of the wrong pair here.
  const struct {
    const char* name;
    std::string pri, pub, want;
  } rows[] = {
      {"same key, another peer", std::string(20, '\x07'), peer2,
       "86cb52c399d5297003fe8702c2249b94fbc2de5a3dadd81ff5b94d04084a2372"},
      {"another key, same peer", std::string(32, '\x08'), peer,
       "845fc8b56082c8e59cbe23d613afc6e7027aace44e880296be90dbf6b1932657"},
      {"the first pair again", std::string(20, '\x07'), peer,
       "d0e4eb3b78352e24157a0e3bbcc24e027aa8adab89118d1ad4f17fac97829778"},
  };
  // The third row is already remembered in round 0 from the calls above. By round 1 all three
  // pairs are, since they fit in the 16 slots, so computed and remembered answers are held to the
  // same values.
  for (int round = 0; round < 2; ++round) {
    for (const auto& r : rows) EXPECT_EQ(::utils::HexEncode(KeyExchange(r.pri, r.pub)), r.want) << r.name << round;
  }
  // The all-zero point and the point of order 8 (RFC 7748 low-order list).
  EXPECT_EQ(KeyExchange(std::string(32, '\x07'), ""), "");
  EXPECT_EQ(KeyExchange(std::string(32, '\x07'),
                        Unhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")),
            "");
}

TEST(Signatures, SignAndTheLengthRuleOfVerify) {
  auto keys = keystore::v1::crypto::Ed25519FromSeed(Bytes(0, 32));
  ASSERT_TRUE(keys);
  const std::string sig = Sign(keys->private_key, "data");
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(Verify(keys->public_key, "data", sig));
  EXPECT_FALSE(Verify(keys->public_key, "datA", sig));
  // One byte too few and one too many, for the key and then for the signature: Verify answers
  // false on the length alone.
  EXPECT_FALSE(Verify(keys->public_key.substr(0, 31), "data", sig));
  EXPECT_FALSE(Verify(keys->public_key + "x", "data", sig));
  EXPECT_FALSE(Verify(keys->public_key, "data", sig.substr(0, 63)));
  EXPECT_FALSE(Verify(keys->public_key, "data", sig + "x"));
  // The first 32 bytes are the seed; Sign wants the full 64-byte private key and does not expand a
  // seed.
  EXPECT_EQ(Sign(keys->private_key.substr(0, 32), "data"), "");
}

}  // namespace
}  // namespace zelbsdk::crypt
