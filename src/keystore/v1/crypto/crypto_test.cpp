#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <span>
#include <thread>
#include <vector>

#include "utils/hex.h"

#include "keystore/v1/crypto/aes_cbc.h"
#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v1/crypto/hash.h"
#include "keystore/v1/crypto/secp256k1_keys.h"

namespace keystore::v1::crypto {
namespace {

std::string Unhex(std::string_view h) { return utils::HexDecode(h).value(); }
std::string Hex(std::string_view b) { return utils::HexEncode(b); }
Bytes32 B32(std::string_view h) {
  Bytes32 out{};
  std::string b = Unhex(h);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}
std::string Hex(const Bytes32& b) { return Hex(std::string_view(reinterpret_cast<const char*>(b.data()), 32)); }

// Published digests: RFC 7914 section 11 and the common PBKDF2-SHA256 set;
// Keccak-256 of nothing (Ethereum's empty hash); BLAKE2b-160/32 of "abc" from
// reference_vectors.py's library.
TEST(Hash, PublishedVectors) {
  EXPECT_EQ(Hex(*Pbkdf2HmacSha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(Hex(*Pbkdf2HmacSha256("password", "salt", 2, 32)),
            "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
  EXPECT_EQ(Hex(Keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(Hex(Blake2b("abc", 20)), "384264f676f39536840523f284921cdc68b6846b");
  EXPECT_EQ(Hex(Blake2b("abc", 4)), "63906248");
  EXPECT_EQ(Hex(Ripemd160("abc")), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
  EXPECT_FALSE(Pbkdf2HmacSha256("p", "s", 0, 32).has_value());
}

// mac_vectors.py: RFC 4231 cases 1, 2 and 6 (a key longer than a block),
// and an empty key, which must not mean "keep the previous key".
TEST(Hmac, Sha256PublishedVectorsAndParts) {
  struct Case {
    std::string key;
    std::string data;
    const char* want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Hex(HmacSha256(c.key, c.data)), c.want);
    // The same bytes from parts, split anywhere (an empty part included).
    for (size_t cut = 0; cut <= c.data.size(); cut += 7) {
      std::array<uint8_t, kSha256Size> out{};
      std::string_view d(c.data);
      ASSERT_TRUE(HmacSha256Into(c.key, {d.substr(0, cut), {}, d.substr(cut)}, out));
      EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(out.data()), out.size())), c.want);
    }
  }
  EXPECT_EQ(Hex(HmacSha256(std::string_view(), "")), cases[3].want);

  // Every thread has its own prepared context.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (Hex(HmacSha256("Jefe", "what do ya want for nothing?")) != cases[1].want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// mac_vectors.py: RFC 5869 cases 1 to 3 (case 3 with empty salt and info),
// then the edges of the output length.
TEST(Hkdf, Sha256PublishedVectorsAndLengths) {
  struct Case {
    std::string ikm;
    std::string salt;
    std::string info;
    size_t length;
    const char* want;
  } cases[] = {
      {std::string(22, '\x0b'), Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
             "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f"),
       Unhex("606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
             "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),
       Unhex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
             "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {"seed", "", "info", 1, "52"},
      {"seed", std::string(32, '\0'), "info", 1, "52"},  // an empty salt is 32 zero bytes
      {"seed", "salt", "info", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Hex(*got), c.want);
  }

  // The longest output, 255 blocks, checked by its SHA-256; one byte more is
  // refused, into a buffer too.
  auto longest = HkdfSha256("seed", "salt", "", 255 * 32);
  ASSERT_TRUE(longest);
  EXPECT_EQ(Hex(Sha256(*longest)), "bb8570d3bec10377900c821cd8703d78a06befa43fa413e0979278731bd09760");
  auto too_long = HkdfSha256("seed", "salt", "", 255 * 32 + 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), kErrHkdfLength);
  std::vector<uint8_t> buf(255 * 32 + 1);
  auto into = HkdfSha256Into("seed", "salt", "", buf);
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error(), kErrHkdfLength);
  // A prefix of a longer output is the shorter output.
  ASSERT_TRUE(HkdfSha256Into("seed", "salt", "", std::span(buf).first(100)));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 100), longest->substr(0, 100));
}

// RFC 8032 section 7.1, tests 1 and 2.
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto keys = Ed25519FromSeed(Unhex(c.seed));
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(Hex(keys->public_key), c.pub);
    EXPECT_EQ(keys->private_key, Unhex(c.seed) + Unhex(c.pub));
    auto sig = Ed25519Sign(keys->private_key, Unhex(c.msg));
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(Hex(*sig), c.sig);
    auto kept = Ed25519SigningKey::FromPrivateKey(keys->private_key);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(Hex(*(*kept)->Sign(Unhex(c.msg))), c.sig);
    EXPECT_TRUE(Ed25519Verify(keys->public_key, Unhex(c.msg), *sig));
    std::string bad = *sig;
    bad[0] ^= 1;
    EXPECT_FALSE(Ed25519Verify(keys->public_key, Unhex(c.msg), bad));
  }
  // Signed again, in turn: each kept key's reused context still gives the
  // published signature.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      auto keys = Ed25519FromSeed(Unhex(c.seed));
      auto sig = Ed25519Sign(keys->private_key, Unhex(c.msg));
      ASSERT_TRUE(sig.has_value());
      EXPECT_EQ(Hex(*sig), c.sig) << round;
    }
  }
  EXPECT_FALSE(Ed25519Sign(std::string(32, 'k'), "m").has_value());
  EXPECT_FALSE(Ed25519SigningKey::FromPrivateKey(std::string(32, 'k')).has_value());
  EXPECT_FALSE(Ed25519FromSeed(std::string(31, 's')).has_value());
}

// Signing and verifying keep a few built keys per thread: more keys than
// either keeps, used in turn from several threads, must each sign as their
// own seed and verify as their own key, and a key whose public half was
// altered still signs as its seed's key.
TEST(Ed25519, KeptKeysNeverMixUp) {
  std::vector<Ed25519Keys> keys;
  for (int i = 0; i < 11; ++i) keys.push_back(*Ed25519FromSeed(std::string(32, static_cast<char>('a' + i))));
  auto altered = keys[0].private_key;
  altered[40] ^= 1;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        size_t i = static_cast<size_t>(round * (t + 1)) % keys.size();
        std::string msg = "m" + std::to_string(round);
        auto sig = Ed25519Sign(keys[i].private_key, msg);
        if (!sig || !Ed25519Verify(keys[i].public_key, msg, *sig)) ++wrong;
        for (size_t j = 0; j < keys.size(); ++j) {
          if (j != i && sig && Ed25519Verify(keys[j].public_key, msg, *sig)) ++wrong;
        }
        // A kept key refuses what it refused before it was kept.
        if (sig) {
          std::string bad = *sig;
          bad[static_cast<size_t>(round) % bad.size()] ^= 0x20;
          if (Ed25519Verify(keys[i].public_key, msg, bad)) ++wrong;
          if (Ed25519Verify(keys[i].public_key, msg + "x", *sig)) ++wrong;
        }
        auto a = Ed25519Sign(altered, msg);
        if (!a || !Ed25519Verify(keys[0].public_key, msg, *a)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// RFC 7748 section 5.2 (first vector) and section 6.1.
TEST(X25519, Rfc7748Vectors) {
  auto out = X25519(B32("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                    B32("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Hex(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  Bytes32 alice = B32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes32 bob = B32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(Hex(X25519PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(X25519PublicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(Hex(*X25519(alice, X25519PublicKey(bob))), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(Hex(*X25519(bob, X25519PublicKey(alice))), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(X25519, LowOrderPeerKeysFail) {
  Bytes32 alice = B32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // 0 and 1, and a point of order 8 (RFC 7748 section 7 lists them).
  for (const char* peer : {"0000000000000000000000000000000000000000000000000000000000000000",
                           "0100000000000000000000000000000000000000000000000000000000000000",
                           "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    auto out = X25519(alice, B32(peer));
    ASSERT_FALSE(out.has_value()) << peer;
    EXPECT_EQ(out.error(), kErrX25519LowOrder);
  }
}

TEST(AesCbc, FirstVersionErrorTexts) {
  std::string key(32, 'k'), iv(16, 'i');
  EXPECT_EQ(EncryptCBC("x", key, std::string(32, 'i')).error().message(),
            "VI length error(32)，aes cbc IV length should be 16");
  EXPECT_EQ(DecryptCBC(std::string(16, 'c'), key, "").error().message(),
            "VI length error(0)，aes cbc IV length should be16");
  EXPECT_EQ(DecryptCBC("", key, iv).error().message(), "plantText Len is 0");
  EXPECT_FALSE(EncryptCBC("x", std::string(20, 'k'), iv).has_value());
  EXPECT_FALSE(DecryptCBC(std::string(17, 'c'), key, iv).has_value());
  auto ct = EncryptCBC(std::string(32, 'p'), key, iv);
  ASSERT_TRUE(ct.has_value());
  EXPECT_EQ(ct->size(), 48u);
  EXPECT_EQ(*DecryptCBC(*ct, key, iv), std::string(32, 'p'));
}

// Padded encryption around the block boundaries, against python3-cryptography
// (AES-128-CBC with its PKCS#7 padder); plaintext byte i is 7i + 1.
TEST(AesCbc, PaddedLengthsAroundTheBlock) {
  struct Case {
    size_t n;
    const char* want;
  } cases[] = {
      {0, "7193203748a7661e741bddbbd48e4b7a"},
      {15, "b4526c4ffa743c9e31744d5ec752705a"},
      {16, "61dc4b70d6a2bda7d13d950a6b6d6c8d515b5ff6ee044d648175f585785164a4"},
      {17, "61dc4b70d6a2bda7d13d950a6b6d6c8d56ba7b43c5397a56ffc76295a9fb9e1d"},
      {33, "61dc4b70d6a2bda7d13d950a6b6d6c8d2490cf6c5897522253377d035d6b4361"
           "1559df4a5c9a16ba19d966f10954d282"},
  };
  const std::string key = Unhex("000102030405060708090a0b0c0d0e0f");
  const std::string iv(16, 'i');
  for (const Case& c : cases) {
    std::string pt;
    for (size_t i = 0; i < c.n; ++i) pt.push_back(static_cast<char>(7 * i + 1));
    auto ct = EncryptCBC(pt, key, iv);
    ASSERT_TRUE(ct.has_value()) << c.n;
    EXPECT_EQ(Hex(*ct), c.want) << c.n;
    // Nothing comes back as its padding block: its last byte is its length.
    EXPECT_EQ(*DecryptCBC(*ct, key, iv), c.n == 0 ? std::string(16, '\x10') : pt) << c.n;
    // In place: the same bytes, in the buffer the caller reserved.
    std::string text = pt;
    text.reserve(pt.size() + 16);
    const char* before = text.data();
    ASSERT_TRUE(EncryptCBCInPlace(text, key, iv).has_value()) << c.n;
    EXPECT_EQ(Hex(text), c.want) << c.n;
    EXPECT_EQ(text.data(), before) << c.n;
  }
  std::string text = "x";
  EXPECT_EQ(EncryptCBCInPlace(text, key, std::string(32, 'i')).error().message(),
            "VI length error(32)，aes cbc IV length should be 16");
  EXPECT_FALSE(EncryptCBCInPlace(text, std::string(20, 'k'), iv).has_value());
}

// NIST SP 800-38A F.2.5 (CBC-AES256), first block, checks the raw cipher.
TEST(AesCbc, Sp80038aVector) {
  auto ct = AesCbcEncryptBlocks(Unhex("6bc1bee22e409f96e93d7e117393172a"),
                                Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
                                Unhex("000102030405060708090a0b0c0d0e0f"));
  ASSERT_TRUE(ct.has_value());
  EXPECT_EQ(Hex(*ct), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
}

TEST(AesCbc, LenientUnpadding) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {std::string("abc\x01", 4), "abc"},
      {std::string("ab\x02\x02", 4), "ab"},
      {std::string("ab\x07\x02", 4), "ab"},        // other padding bytes are not examined
      {std::string("abc\x00", 4), std::string("abc\x00", 4)},  // 0: nothing cut
      {std::string("abc\x04", 4), std::string("abc\x04", 4)},  // equal to the length: nothing cut
      {std::string("abc\x03", 4), "a"},                         // one below: cut
      {std::string("abc\x05", 4), std::string("abc\x05", 4)},  // above the length: nothing cut
      {std::string("abc\xff", 4), std::string("abc\xff", 4)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PKCS7UnpadBelowLength(c.in), c.want) << Hex(c.in);
  EXPECT_EQ(PKCS7Padding("", 16), std::string(16, '\x10'));
  // Through the cipher: a whole text ending in its own length comes back
  // whole, and the empty text as its one padding block.
  const std::string key(32, 'k'), iv(16, 'i');
  const std::string ends32 = std::string(31, 'p') + "\x20";
  auto blocks = AesCbcEncryptBlocks(ends32, key, iv);
  ASSERT_TRUE(blocks.has_value());
  EXPECT_EQ(DecryptCBC(*blocks, key, iv).value(), ends32);
  auto empty = EncryptCBC("", key, iv);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(DecryptCBC(*empty, key, iv).value(), std::string(16, '\x10'));
  EXPECT_EQ(PKCS7Padding(std::string(15, 'a'), 16), std::string(15, 'a') + "\x01");
}

TEST(Secp256k1, KeyReadingAndForms) {
  const std::string n = Unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  std::string n_plus_1 = n;
  n_plus_1.back() = '\x42';
  EXPECT_EQ(Hex(ReduceModOrder(n)), std::string(64, '0'));
  EXPECT_EQ(Hex(ReduceModOrder(n_plus_1)), std::string(63, '0') + "1");
  EXPECT_FALSE(CheckPrivateKeyStrict(n).has_value());
  EXPECT_FALSE(CheckPrivateKeyStrict(std::string(32, '\0')).has_value());
  EXPECT_FALSE(CheckPrivateKeyStrict(std::string(31, '\1')).has_value());
  std::string one = std::string(31, '\0') + "\x01";
  // 1·G, the generator.
  EXPECT_EQ(Hex(*PublicKeyOf(one, true)), "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  auto full = PublicKeyOf(one, false);
  EXPECT_EQ(Hex(*ReencodePublicKey(*full, true)), "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  EXPECT_FALSE(ReencodePublicKey(std::string(1, '\x02').append(32, '\xff'), true).has_value());  // x above p
  EXPECT_FALSE(ReencodePublicKey(std::string(64, '\x04'), true).has_value());
}

}  // namespace
}  // namespace keystore::v1::crypto
