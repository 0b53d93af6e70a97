/*
 * Checks the HKDF chain and the BIP-32 key tree against fixed reference values. The chain tests go
 * from one 16-byte seed to the root pair, then feed that pair to HkdfChainCodeNew as master and
 * salt. The tree test starts from a mnemonic instead and also covers the path texts and the cache.
 */
#include <gtest/gtest.h>

#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/hkdf_chain.h"
#include "keystore/v2/key_tree.h"
#include "keystore/v2/wallet_testing.h"

namespace keystore::v2 {
namespace {

using coin_address::HexLower;

// Dereferences the result without a check, so it takes only literals that are valid hex.
std::string Unhex(std::string_view h) { return *coin_address::Hex2Bytes(h); }

// testdata/wallet_vectors.py: the seed 00 01 .. 0f.
const std::string kSeed = Unhex("000102030405060708090a0b0c0d0e0f");

TEST(HkdfChain, RootAndPositionsMatchReference) {
  auto root = BuildKeyBySeed(kSeed, kHkdfBuiltinSalt);
  ASSERT_TRUE(root);
  EXPECT_EQ(HexLower(root->key), "bb5f536aa7ed099c9b149f2e9f7d89f9b7fa443bb9a4aa772f3c0bfb4dec4431");
  EXPECT_EQ(HexLower(root->chain_code), "992ea3260aa9ed34787cc121911b1d0fd36e66d69a95d4aad8083ce71618e6de");
  // Positions 1 and 100 are the two ends of the range cut from one long output, and 101 is the
  // first that goes through HkdfChainCodeNewV3. Position 0 must succeed with zeros, not fail.
  struct Case {
    uint64_t index;
    const char* key;
    const char* chain_code;
  } cases[] = {
      {0, "0000000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {1, "50dd8ea5db21964c9ebc20859fea352a8d1fd6e8c6845c0761f7a696f62b46a0",
       "21ef69181eae9a3db37b41a03f7cdb7db7386002781dc1ec25ce66f3fd81a27b"},
      {2, "3eae8f350bb6f3f5ebe6728015f8ac8423568c75ece8876205b38fe6459c354d",
       "0a6c169b288468f7742cc8cef42af7911aeac5401021f1c6309e55bc62e4ade8"},
      {100, "7ad1c5f7499a4283c96be1e33522042878105505c20b2fcd7fc97e174fe43818",
       "01e8de9837edd6aead625e0b669e75f803519fa42732426604d782f51d3853be"},
      {101, "a3688d295508cdb306dd71de2c3ecea54d037d5e4bcc4797dc2da098daeb9511",
       "9394ad3eadeb275432dca882462716b895c2334aef83e4ce9c223b59d74802f8"},
  };
  for (const auto& c : cases) {
    auto got = HkdfChainCodeNew(root->key, root->chain_code, c.index);
    ASSERT_TRUE(got) << c.index;
    EXPECT_EQ(HexLower(got->key), c.key) << c.index;
    EXPECT_EQ(HexLower(got->chain_code), c.chain_code) << c.index;
  }
  // Position 101 takes its own info, not the 101st block.
  auto long_out = HkdfSha256(root->key, root->chain_code, {}, 64 * 101);
  // The 101st block would start at byte 100 * 64 = 6400. The 6464 bytes asked for stay below the
  // HKDF limit of 255 * 32 = 8160.
  ASSERT_TRUE(long_out);
  EXPECT_NE(HexLower(long_out->substr(6400, 32)), cases[4].key);
}

TEST(HkdfChain, SaltChangesRoot) {
  std::string salt(kHkdfBuiltinSalt);
  auto a = BuildKeyBySeed(kSeed, salt);
  salt[0] ^= 1;
  auto b = BuildKeyBySeed(kSeed, salt);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key, b->key);
  EXPECT_NE(a->chain_code, b->chain_code);
  // Pins the literal, so an edit of the constant fails here by itself.
  EXPECT_EQ(kHkdfBuiltinSalt, "Jd4sNv7Qx1Mb9Tc/");
}

using testing::kMnemonic;

TEST(KeyTree, PathTextsAndKeysMatchReference) {
  auto gen = KeyTreeGenerator::NewByMnemonic(kMnemonic);
  ASSERT_TRUE(gen);
  auto master = (*gen)->GetMasterKey();
  ASSERT_TRUE(master);
  EXPECT_EQ(HexLower(std::string(master->key.begin(), master->key.end())),
            "c95cfacbafcd5f00187eac74a10f48e8a77d2efe477ae6cb84322ffb28546352");
  constexpr uint32_t H = 0x80000000;
  // Hardened levels are printed with their bit: 44 + 2147483648 = 2147483692 and 733 + 2147483648
  // = 2147484381. The second case is coin type 0, where only the bit is left.
  struct Case {
    uint32_t coinType;
    const char* path;
    const char* key;
  } cases[] = {
      {733 + H, "m/2147483692'/2147484381'/2147483648'/0/0",
       "ca5ad6393a7ed413f549143d62f8f920255a7402f8aa78f042524230de2336bd"},
      {H, "m/2147483692'/2147483648'/2147483648'/0/0",
       "aef9737d5472303c32318fd6e33aade1fc3ac66159febaa02bd0f1a06834ba61"},
  };
  for (const auto& c : cases) {
    auto k = (*gen)->GetIndexKey(44 + H, c.coinType, H, 0, 0);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->path, c.path);
    EXPECT_EQ(HexLower(std::string(k->key.key.begin(), k->key.key.end())), c.key);
  }
  // The first case already cached this full path, so the repeat must not add a derivation.
  int before = (*gen)->derivations();
  ASSERT_TRUE((*gen)->GetIndexKey(44 + H, 733 + H, H, 0, 0));
  EXPECT_EQ((*gen)->derivations(), before);
}

}  // namespace
}  // namespace keystore::v2
