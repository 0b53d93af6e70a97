/*
 * Pins the ratchet's primitives to fixed bytes, so that a change which still round-trips but no
 * longer agrees with other peers is caught. Derivations and sealing run on patterned keys and are
 * compared with known hex. The remaining tests cover refusals: labels of the wrong length, altered
 * sealed messages and a random source that fails. Key pairs come from a fixed source where bytes
 * are compared, and from the system's source where only agreement matters.
 */
#include "rive2duraz/message_center/security_signal/doubleratchet/crypto.h"

#include <gtest/gtest.h>

#include "rive2duraz/message_center/security_signal/doubleratchet/test_keys.h"
#include "utils/hex.h"

namespace rive2duraz::message_center::security_signal::doubleratchet {
namespace {

// Expected values come from ratchet_vectors.py (python3-cryptography).

std::string Hex(const Key& k) { return utils::HexEncode({reinterpret_cast<const char*>(k.data()), k.size()}); }

TEST(RatchetCrypto, LabelsArePinned) {
  // Peers that disagree on a single byte cannot talk: never change these alone.
  EXPECT_EQ(kDefaultRootLabel, "zelbnode overlay ratchet: root chain step v1");
  EXPECT_EQ(kDefaultMessageLabel, "zelbnode overlay ratchet: message subkeys v1");
  auto c = DefaultCrypto::Default();
  EXPECT_EQ(c->settings().rootLabel, kDefaultRootLabel);
  EXPECT_EQ(c->settings().messageLabel, kDefaultMessageLabel);

  struct Case {
    std::string root, message;
    bool ok;
  };
  // Each label is wrong by one byte while the other is right, one too short and one too long, so a
  // check of just one label or just one bound would not pass.
  const Case cases[] = {
      {std::string(44, 'r'), std::string(44, 'm'), true},
      {std::string(43, 'r'), std::string(44, 'm'), false},
      {std::string(44, 'r'), std::string(45, 'm'), false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto got = DefaultCrypto::New({c.root, c.message, nullptr});
    EXPECT_EQ(got.has_value(), c.ok) << c.root.size() << "/" << c.message.size();
    if (!c.ok) {
      EXPECT_EQ(got.error(), kErrLabelSize);
    }
  }
}

TEST(RatchetCrypto, KnownAnswers) {
  auto c = DefaultCrypto::Default();
  auto rk = c->KdfRK(Pattern(0x00), Pattern(0x20));
  ASSERT_TRUE(rk);
  // The three keys are compared as one string in root, chain, header order, so two outputs swapped
  // by mistake show up as well as wrong bytes.
  EXPECT_EQ(Hex(rk->rootKey) + Hex(rk->chainKey) + Hex(rk->headerKey),
            "3bafe5945f24f559d8948f68696572df424fa33daf2bf0579aea131d91d008e5"
            "b9b177451e842d564300b2b07f86f01ec0eba2d414976db28411f24d1121b636"
            "dff382266583626fc1486193bd8f0ada80a0961eef62eb5629fcc4a9672a07e6");

  auto ck = c->KdfCK(Pattern(0x40));
  ASSERT_TRUE(ck);
  EXPECT_EQ(Hex(ck->chainKey) + Hex(ck->messageKey),
            "e769e3dddcb97892a1a14dede8e680211e4d80b93e8994bb42b35bfebbf59011"
            "4d74d05be84a91e6f4d1c85d69eafeaaa9ef7d7e2dde1d64756732d8da081777");

  struct Case {
    std::string plaintext, ad, want;
  };
  // Both results start with the same 16 bytes because the IV is derived from the message key, not
  // drawn at random. Sealing is therefore deterministic, and a message key must seal one message
  // only.
  const Case cases[] = {
      {"hello, ratchet", "ad",
       "372b3f35af6d8d3b14fef48d9352a3363194b8068f9f10cebf1b93aca9edf0ebc84c0b96ef178aa451727f0d50a885b04e303f"
       "50d8f937731044f6214357"},
      {"", "", "372b3f35af6d8d3b14fef48d9352a336f088ff2f77086380b1f2d9154a428048d3e171e0186d2fc9ef7273edb4ac0966"},
  };
  for (const auto& tc : cases) {
    auto sealed = c->Encrypt(Pattern(0x60), tc.plaintext, tc.ad);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(utils::HexEncode(*sealed), tc.want);
    // 14 bytes of plaintext seal to 62, and an empty plaintext still takes the full 48.
    EXPECT_EQ(sealed->size(), tc.plaintext.size() + kSealOverhead);
    auto opened = c->Decrypt(Pattern(0x60), *sealed, tc.ad);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, tc.plaintext);
  }

  auto pair = CryptoWith(Fixed(0x77))->GenerateDH();
  ASSERT_TRUE(pair);
  EXPECT_EQ(Hex(pair->PublicKey), "1cf579aba45a10ba1d1ef06d91fca2aa9ed0a1150515653155405d0b18cb9a67");
  // The stored private key is clamped.
  EXPECT_EQ(pair->PrivateKey[0], 0x70);
  // Clamping clears the three lowest bits of the first byte, so 0x77 becomes 0x70. In the last
  // byte it clears the top bit and sets the next one, which 0x77 already satisfies, so that byte
  // stays.
  EXPECT_EQ(pair->PrivateKey[31], 0x77);
}

TEST(RatchetCrypto, DecryptRefusesAnythingAltered) {
  auto c = DefaultCrypto::Default();
  auto sealed = c->Encrypt(Pattern(0x60), "payload", "ad");
  ASSERT_TRUE(sealed);
  // The 7-byte payload seals to 55 bytes: 0 to 15 are the IV, 16 to 22 the ciphertext, 23 to 54
  // the tag. Flipping one bit in each shows that the tag covers the IV too.
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    bad[i] ^= 0x01;
    auto got = c->Decrypt(Pattern(0x60), bad, "ad");
    ASSERT_FALSE(got) << "byte " << i;
    EXPECT_EQ(got.error(), kErrInvalidSignature);
  }
  struct Case {
    std::string sealed, ad;
  };
  const Case cases[] = {
      {*sealed, "ae"},                      // other associated data
      {sealed->substr(0, 47), "ad"},        // shorter than IV and tag
      {"", ""},                             //
      {sealed->substr(1), "ad"},            // cut in front
      {*sealed + std::string(1, 0), "ad"},  // one byte more
  };
  for (const auto& tc : cases) {
    auto got = c->Decrypt(Pattern(0x60), tc.sealed, tc.ad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kErrInvalidSignature);
  }
  // The MAC key comes from the message key, so a wrong key already fails at the tag.
  EXPECT_FALSE(c->Decrypt(Pattern(0x61), *sealed, "ad"));
}

TEST(RatchetCrypto, RandomSourceFailureIsReported) {
  auto pair = CryptoWith(Failing())->GenerateDH();
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().message(), "couldn't generate privKey: no entropy");

  // The system source gives distinct, agreeing pairs.
  auto d = DefaultCrypto::Default();
  auto a = d->GenerateDH();
  auto b = d->GenerateDH();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->PrivateKey, b->PrivateKey);
  // Each side combines its own private key with the other's public key and must reach the same
  // secret.
  EXPECT_EQ(d->DH(*a, b->PublicKey), d->DH(*b, a->PublicKey));
  EXPECT_EQ(d->DH(*a, Key{}), Key{});  // a low-order point gives zeros, used as they come
}

}  // namespace
}  // namespace rive2duraz::message_center::security_signal::doubleratchet
