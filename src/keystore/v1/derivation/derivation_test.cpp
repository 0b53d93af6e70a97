#include <gtest/gtest.h>

#include "utils/hex.h"

#include <algorithm>

#include "keystore/v1/derivation/bip32.h"
#include "keystore/v1/derivation/bip39.h"

namespace keystore::v1::derivation {
namespace {

std::string Unhex(std::string_view h) { return utils::HexDecode(h).value(); }
std::string Hex(std::string_view b) { return utils::HexEncode(b); }
std::string Hex(const Bytes32& b) { return Hex(std::string_view(reinterpret_cast<const char*>(b.data()), 32)); }

TEST(Bip39, WordListsAreThePublishedOnes) {
  ASSERT_EQ(EnglishWordlist().size(), 2048u);
  ASSERT_EQ(ChineseSimplifiedWordlist().size(), 2048u);
  EXPECT_EQ(EnglishWordlist().front(), "abandon");
  EXPECT_EQ(EnglishWordlist().back(), "zoo");
  EXPECT_EQ(ChineseSimplifiedWordlist().front(), "的");
  EXPECT_TRUE(std::is_sorted(EnglishWordlist().begin(), EnglishWordlist().end()));
}

// The Trezor BIP-39 vectors (passphrase "TREZOR"), through
// testdata/reference_vectors.py of coin_address.
TEST(Bip39, TrezorVectors) {
  struct Case {
    const char* entropy;
    const char* words;
    const char* seed;
  } cases[] = {
      {"00000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank yellow",
       "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1c1069be3a3a5bd381ee6260e8d9739fce1f607"},
      {"80808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
       "d71de856f81a8acc65e6fc851a38d4d7ec216fd0796d0a6827a3ad6ed5511a30fa280f12eb2e47ed2ac03b5c462a0358d18d69fe4f985ec81778c1b370b652a8"},
      {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
       "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f15b11c61dee327651a14c34e18231052e48c069"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon art",
       "bda85446c68413707090a52022edd26a1c9462295029f2e60cd7c4f2bbd3097170af7a4d73245cafa9c3cca8d561a7c3de6f5d4a10be8ed2a5e608d68f92fcc8"},
      {"9e885d952ad362caeb4efe34a8e91bd2",
       "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic",
       "274ddc525802f7c828d8ef7ddbcdc5304e87ac3535913611fbbfa986d0c9e5476c91689f9c8a54fd55bd38606aa6a8595ad213d4c9c9f9aca3fb217069a41028"},
  };
  for (const auto& c : cases) {
    auto words = NewMnemonic(Unhex(c.entropy), EnglishWordlist());
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(*words, c.words);
    EXPECT_EQ(Hex(*EntropyFromMnemonic(c.words, EnglishWordlist())), c.entropy);
    EXPECT_EQ(Hex(NewSeed(c.words, "TREZOR")), c.seed);
  }
}

TEST(Bip39, ChineseSimplified) {
  auto words = NewMnemonic(std::string(16, '\0'), ChineseSimplifiedWordlist());
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(*words, "的 的 的 的 的 的 的 的 的 的 的 在");
  EXPECT_TRUE(CheckMnemonic(*words).has_value());
  EXPECT_EQ(Hex(NewSeed(*words, "")),
            "c015b86e4b208402bb0bdd0febb746708b869bb6e433cb227fd66d444f3ccdc360fee9ca9271014c2a684df380fcc40bd80a37eaa41a8061a52a18d319cdd899");
}

TEST(Bip39, Refusals) {
  const std::string abandon11 = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon ";
  struct Case {
    std::string words;
    utils::Error want;
  } cases[] = {
      {abandon11 + "abandon", kErrChecksumIncorrect},
      {abandon11 + "abandonx", kErrInvalidMnemonic},
      {abandon11 + "About", kErrInvalidMnemonic},
      {"abandon abandon about", kErrInvalidMnemonic},
      {"", kErrInvalidMnemonic},
  };
  for (const auto& c : cases) {
    auto r = EntropyFromMnemonic(c.words, EnglishWordlist());
    ASSERT_FALSE(r.has_value()) << c.words;
    EXPECT_EQ(r.error(), c.want) << c.words;
    EXPECT_FALSE(CheckMnemonic(c.words).has_value());
    EXPECT_FALSE(NewSeedWithErrorChecking(c.words, "").has_value());
  }
  EXPECT_TRUE(EntropyFromMnemonic("  " + abandon11 + " about ", EnglishWordlist()).has_value());
  EXPECT_EQ(NewMnemonic(std::string(15, 'e'), EnglishWordlist()).error(), kErrEntropyLength);
  EXPECT_EQ(NewMnemonic(std::string(36, 'e'), EnglishWordlist()).error(), kErrEntropyLength);
}

// BIP-32 test vector 1 (keys and chain codes through reference_vectors.py).
TEST(Bip32, Vector1) {
  struct Case {
    std::vector<uint32_t> path;
    const char* key;
    const char* chain;
  } cases[] = {
      {{}, "e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35",
       "873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508"},
      {{kHardened}, "edb2e14f9ee77d26dd93b4ecede8d16ed408ce149b6cd80b0715a2d911a0afea",
       "47fdacbd0f1097043b78c63c20c34ef4ed9a111d980047ad16282c7ae6236141"},
      {{kHardened, 1}, "3c6cb8d0f6a264c91ea8b5030fadaa8e538b020f0a387421a12de9319dc93368",
       "2a7857631386ba23dacac34180dd1983734e444fdbf774041578e9b6adb37c19"},
      {{kHardened, 1, kHardened + 2}, "cbce0d719ecf7431d88e6a89fa1483e02e35092af60c042b1df2ff59fa424dca",
       "04466b9cc8e161e966409ca52986c584f07e9dc81f735db683c3ff6ec7b1503f"},
  };
  for (const auto& c : cases) {
    auto k = NewMasterKey(Unhex("000102030405060708090a0b0c0d0e0f"));
    ASSERT_TRUE(k.has_value());
    for (uint32_t i : c.path) {
      uint32_t parent_fp = k->Fingerprint();
      k = NewChildKey(*k, i);
      ASSERT_TRUE(k.has_value());
      EXPECT_EQ(k->parent_fingerprint, parent_fp);
      EXPECT_EQ(k->child_number, i);
    }
    EXPECT_EQ(k->depth, c.path.size());
    EXPECT_EQ(Hex(k->key), c.key);
    EXPECT_EQ(Hex(k->chain_code), c.chain);
  }
  // The published fingerprint of vector 1's master key.
  EXPECT_EQ(NewMasterKey(Unhex("000102030405060708090a0b0c0d0e0f"))->Fingerprint(), 0x3442193eu);
}

// SLIP-0010 Ed25519 test vector 1.
TEST(Slip10, Ed25519Vector1) {
  struct Case {
    const char* path;
    const char* key;
    const char* chain;
  } cases[] = {
      {"m", "2b4be7f19ee27bbf30c667b642d5f4aa69fd169872f8fc3059c08ebae2eb19e7",
       "90046a93de5380a72b5e45010748567d5ea02bbf6522f979e05c0d8d8ca9fffb"},
      {"m/0'", "68e0fe46dfb67e368c75379acec591dad19df3cde26e63b93a8e704f1dade7a3",
       "8b59aa11380b624e81507a27fedda59fea6d0b779a778918a2fd3590e16e9c69"},
      {"m/0'/1'", "b1d0bad404bf35da785a64ca1ac54b2617211d2777696fbffaf208f746ae84f2",
       "a320425f77d1b5c2505a6b1b27382b37368ee640e3557c315416801243552f14"},
  };
  for (const auto& c : cases) {
    auto k = Slip10DerivePathEd25519(Unhex("000102030405060708090a0b0c0d0e0f"), c.path);
    ASSERT_TRUE(k.has_value()) << c.path;
    EXPECT_EQ(Hex(k->key), c.key);
    EXPECT_EQ(Hex(k->chain_code), c.chain);
  }
  for (const char* bad : {"", "x/0'", "m/0", "m/0'/", "m//0'", "m/-1'", "m/2147483648'", "m/0'x"}) {
    EXPECT_FALSE(Slip10DerivePathEd25519("seed", bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace keystore::v1::derivation
