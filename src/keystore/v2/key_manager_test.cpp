/*
 * Checks the first-version key manager against KeyTreeGenerator, fixed reference keys and its own
 * encrypted seed form. The two trees must agree on keys, chain codes and seed, while their path
 * texts and account arguments differ.
 */
#include "keystore/v2/key_manager.h"

#include <gtest/gtest.h>

#include "keystore/v1/crypto/aes_cbc.h"
#include "keystore/v1/crypto/hash.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/hkdf_chain.h"
#include "keystore/v2/key_tree.h"
#include "utils/hex.h"
#include "keystore/v2/wallet_testing.h"

namespace keystore::v2 {
namespace {

constexpr uint32_t H = 0x80000000u;
constexpr uint32_t kChainCoin = 733 + H;
// testdata/wallet_vectors.py: the mnemonic and the key at m/44'/733'/0'/0/0.
using testing::kMnemonic;
constexpr char kCoinPrk[] = "ca5ad6393a7ed413f549143d62f8f920255a7402f8aa78f042524230de2336bd";
using testing::kCoinPuk;

// Index 5 is reached through the change key that index 0 left in the cache, so the second case
// also covers a partly cached path.
TEST(KeyManager, PathTextsAndKeysOfTheFirstVersion) {
  KeyManager m(kMnemonic);
  auto gen = KeyTreeGenerator::NewByMnemonic(kMnemonic);
  ASSERT_TRUE(gen);
  struct Case {
    uint32_t index;
    const char* path;
  } cases[] = {{0, "m/44'/733'/0'/0/0"}, {5, "m/44'/733'/0'/0/5"}};
  for (const auto& c : cases) {
    auto k = m.GetKey(PurposeBIP44, kChainCoin, 0, 0, c.index);
    ASSERT_TRUE(k) << c.path;
    EXPECT_EQ(k->path, c.path);
    // The account goes in without its hardened bit, yet the tree is the same.
    auto want = (*gen)->GetIndexKey(PurposeBIP44, kChainCoin, H, 0, c.index);
    ASSERT_TRUE(want);
    EXPECT_EQ(k->Bip32Key.key, want->key.key) << c.path;
    EXPECT_EQ(k->Bip32Key.chain_code, want->key.chain_code) << c.path;
  }
  EXPECT_EQ(m.GetSeed(), (*gen)->GetSeed());
}

TEST(KeyManager, CreateAddrGivesTheFirstVersionAddress) {
  KeyManager m(kMnemonic);
  auto k = m.GetKey(PurposeBIP44, kChainCoin, 0, 0, 0);
  ASSERT_TRUE(k);
  auto a = k->CreateAddr("QZB");
  ASSERT_TRUE(a);
  EXPECT_EQ(utils::HexEncode(a->puk), kCoinPuk);
  // The private key is 64 bytes: the 32-byte tree key that seeded the pair, then the public key.
  ASSERT_EQ(a->prk.size(), 64u);
  EXPECT_EQ(utils::HexEncode(a->prk.substr(0, 32)), kCoinPrk);
  EXPECT_EQ(a->prk.substr(32), a->puk);
  coin_address::AddressCoin addr(a->addr);
  EXPECT_EQ(addr.GetPre(), "QZB");
  // The address data is the Hash160 of the public key, with the prefix kept apart from it.
  EXPECT_EQ(addr.Data(), v1::crypto::Hash160(a->puk));
}

TEST(KeyManager, GeneratePrivateFromTheEncryptedSeed) {
  auto entropy = v1::derivation::EntropyFromMnemonic(kMnemonic, v1::derivation::EnglishWordlist());
  ASSERT_TRUE(entropy);
  // GeneratePrivate uses its pwd argument as the AES key directly, so the text password must be
  // hashed first, as ConvertOldVersionAddress does.
  std::string h = v1::crypto::Sha256("pwd");
  auto crypted = v1::crypto::EncryptCBC(*entropy, h, kHkdfBuiltinSalt);
  ASSERT_TRUE(crypted);
  struct Case {
    const char* name;
    std::string seeds;
    std::string key;
    const char* mnemonic;
  } cases[] = {
      {"right key", *crypted, h, kMnemonic},
      {"not a ciphertext", "abc", h, ""},
  };
  // The text abc is 3 bytes, not a whole number of 16-byte AES blocks, so decryption fails and the
  // manager ends up with an empty mnemonic.
  for (const auto& c : cases) {
    auto m = GeneratePrivate(c.seeds, c.key, kHkdfBuiltinSalt, v1::derivation::EnglishWordlist());
    EXPECT_EQ(m.mnemonic(), c.mnemonic) << c.name;
  }
  // The first version's seed has no integrity check: a wrong key gives
  // some other mnemonic, never the stored one.
  auto wrong = GeneratePrivate(*crypted, v1::crypto::Sha256("other"), kHkdfBuiltinSalt,
                               v1::derivation::EnglishWordlist());
  EXPECT_NE(wrong.mnemonic(), kMnemonic);
}

}  // namespace
}  // namespace keystore::v2
