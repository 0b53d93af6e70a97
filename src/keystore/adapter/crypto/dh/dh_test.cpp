/*
 * Tests key-pair generation and key exchange over X25519. The first test pins the accepted
 * private-key length and compares one pair with published bytes. The second builds two pairs and
 * crosses their public halves, so both sides must reach one secret, then passes a peer key for
 * which a failure must be reported.
 */
#include "keystore/adapter/crypto/dh/dh.h"

#include <gtest/gtest.h>

namespace keystore::adapter::crypto::dh {
namespace {

std::string Raw(const Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

TEST(Dh, GenerateKeyPairNeedsExactly32Bytes) {
  // 31 and 33 lie one byte either side of the limit: an overlong key is refused with the same
  // error as a short one.
  EXPECT_EQ(GenerateKeyPair(std::string(31, 'a')).error(), kErrShortPrivateKey);
  EXPECT_EQ(GenerateKeyPair(std::string(33, 'a')).error(), kErrShortPrivateKey);
  // RFC 7748 section 6.1: Alice's key; the stored private key is not clamped.
  std::string alice = "\x77\x07\x6d\x0a\x73\x18\xa5\x7d\x3c\x16\xc1\x72\x51\xb2\x66\x45\xdf\x4c\x2f\x87\xeb\xc0\x99\x2a\xb1\x77\xfb\xa5\x1d\xb9\x2c\x2a";
  auto kp = GenerateKeyPair(alice);
  ASSERT_TRUE(kp.has_value());
  EXPECT_EQ(Raw(kp->GetPrivateKey()), alice);
  EXPECT_EQ(Raw(kp->GetPublicKey()),
            "\x85\x20\xf0\x09\x89\x30\xa7\x54\x74\x8b\x7d\xdc\xb4\x3e\xf7\x5a\x0d\xbf\x3a\x0d\x26\x38\x1a\xf4\xeb\xa4\xa9\x8e\xaa\x9b\x4e\x6a");
}

TEST(Dh, KeyExchangeAgreesAndReportsLowOrderKeys) {
  auto a = GenerateKeyPair(std::string(32, '\x11'));
  auto b = GenerateKeyPair(std::string(32, '\x22'));
  ASSERT_TRUE(a && b);
  auto ab = KeyExchange(NewDHPair(a->PrivateKey, b->PublicKey));
  auto ba = KeyExchange(NewDHPair(b->PrivateKey, a->PublicKey));
  EXPECT_TRUE(ab.status.has_value());
  EXPECT_EQ(ab.secret, ba.secret);
  EXPECT_NE(ab.secret, Key{});

  // The all-zero peer key is a low-order point, so multiplying it by a's scalar gives zero; secret
  // and status must both show it.
  auto zero = KeyExchange(NewDHPair(a->PrivateKey, Key{}));
  EXPECT_EQ(zero.secret, Key{});  // what callers that look at the bytes get
  EXPECT_FALSE(zero.status.has_value());
}

}  // namespace
}  // namespace keystore::adapter::crypto::dh
