#include "zelbstorage/comm/cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keystore/v1/crypto/aes_cbc.h"
#include "keystore/v2/keystore.h"
#include "keystore/v2/wallet.h"
#include "keystore/v2/wallet_testing.h"
#include "utils/hex.h"
#include "utils/log_capture.h"
#include "zelbstorage/areaspace/handles.h"
#include "zelbstorage/config/settings.h"

namespace zelbstorage::comm {
namespace {

std::string H(std::string_view hex) { return utils::HexDecode(hex).value(); }

// cipher_vectors.py's vector text and key.
const std::string kIvText = "T3stVect0rTextForTheChunkCipherOnly012345678";
const std::string kKeyHex = "65dc6593dacf465e065cfb6f499684fe";

// Sets the vector text for one test and catches the standard log.
class CipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config::ChunkIvText;
    config::ChunkIvText = kIvText;
    old_ = &utils::StdLog().SetSink(sink_);
  }
  void TearDown() override {
    utils::StdLog().SetSink(*old_);
    config::ChunkIvText = saved_;
  }
  bool Logged(std::string_view text) const {
    for (const auto& l : sink_.lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string saved_;
  utils::CaptureSink sink_;
  utils::LogSink* old_ = nullptr;
};

TEST_F(CipherTest, EncryptMatchesIndependentVectors) {
  struct Case {
    std::string plainHex, cipherHex;
  } cases[] = {
      {"", "db42ef566ff336c510a17880af6927c2"},
      {"000102030405060708090a0b0c0d0e0f", "7cfeb70535af9b34a10803cbe18ef03cd3e363d4dde48b44e4fde5e44522a118"},
      {"54686520717569636b2062726f776e20666f78206a756d7073206f76657220746865206c617a7920646f67",
       "f336663080c8423ed52b9c451da379074a287069583f863872adaa99d207e942e49d0a578fbc2920b539615556c451bb"},
  };
  for (const Case& c : cases) {
    auto e = Encrypt(H(kKeyHex), H(c.plainHex));
    ASSERT_TRUE(e) << c.plainHex;
    EXPECT_EQ(utils::HexEncode(*e), c.cipherHex);
    auto d = Decrypt(H(kKeyHex), *e);
    ASSERT_TRUE(d);
    // Padding is cut only below the length: nothing comes back as its
    // padding block.
    EXPECT_EQ(*d, c.plainHex.empty() ? std::string(16, '\x10') : H(c.plainHex));
    std::string text = H(c.plainHex);
    ASSERT_TRUE(EncryptInPlace(H(kKeyHex), text));
    EXPECT_EQ(utils::HexEncode(text), c.cipherHex);
  }
  // One block for nothing, two for one whole block.
  EXPECT_EQ(Encrypt(H(kKeyHex), "")->size(), 16u);
  EXPECT_EQ(Encrypt(H(kKeyHex), std::string(16, 'x'))->size(), 32u);
  EXPECT_EQ(ChunkIv(kIvText).size(), 16u);
}

TEST_F(CipherTest, FailuresAreLoggedAndReturned) {
  auto empty = Decrypt(H(kKeyHex), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), keystore::v1::crypto::kErrEmptyCiphertext);
  EXPECT_TRUE(Logged("decrypt error"));
  EXPECT_FALSE(Decrypt(H(kKeyHex), std::string(17, 'a')));  // not whole blocks
  EXPECT_FALSE(Logged("encrypt error"));
  EXPECT_FALSE(Encrypt("short key", "text"));
  EXPECT_TRUE(Logged("encrypt error"));
}

TEST_F(CipherTest, NoVectorTextNoCipher) {
  config::ChunkIvText.clear();
  auto e = Encrypt(H(kKeyHex), "text");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), kErrChunkIvUnset);
  auto d = Decrypt(H(kKeyHex), std::string(16, 'a'));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), kErrChunkIvUnset);
  EXPECT_TRUE(Logged("encrypt error chunk cipher vector not set"));
  EXPECT_TRUE(Logged("decrypt error chunk cipher vector not set"));
}

TEST_F(CipherTest, UserPasswords) {
  // cipher_vectors.py: the 36-byte password of the chunk key under "owner secret A".
  const std::string chunkKey = H("87758871f598e1a3b4679953589ae2f5");
  const std::string pwd = H("95a66e2b4e1e8b72acb1267e3d1f9203ca05d31dde2dc1522c4280b688a9ac23589ae2f5");
  EXPECT_EQ(EncryptUserPwd(chunkKey, "owner secret A").value(), pwd);
  EXPECT_EQ(DecryptUserPwd(pwd, "owner secret A").value(), chunkKey);

  auto wrong = DecryptUserPwd(pwd, "owner secret B");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kErrPasswordError);

  // Too short: refused before any decryption is tried.
  auto shortPwd = DecryptUserPwd("abc", "owner secret A");
  ASSERT_FALSE(shortPwd);
  EXPECT_EQ(shortPwd.error(), kErrPasswordError);
  EXPECT_FALSE(Logged("decrypt error"));
  // Four bytes: only the suffix; the empty rest does not decrypt.
  auto suffixOnly = DecryptUserPwd("abcd", "owner secret A");
  ASSERT_FALSE(suffixOnly);
  EXPECT_EQ(suffixOnly.error(), keystore::v1::crypto::kErrEmptyCiphertext);
  EXPECT_EQ(utils::HexEncode(HashSHA1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Signatures, Rfc8032Vectors) {
  struct Case {
    std::string seed, pub, msg, sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    const std::string prk = H(c.seed) + H(c.pub);
    EXPECT_EQ(utils::HexEncode(Sign(prk, H(c.msg))), c.sig);
    EXPECT_TRUE(Verify(H(c.pub), H(c.msg), H(c.sig)));
    EXPECT_FALSE(Verify(H(c.pub), H(c.msg) + "x", H(c.sig)));
    // A key of another length never verifies.
    EXPECT_FALSE(Verify(H(c.pub) + std::string(1, '\0'), H(c.msg), H(c.sig)));
    EXPECT_FALSE(Verify(H(c.pub).substr(0, 31), H(c.msg), H(c.sig)));
  }
  EXPECT_EQ(Sign("not a key", "m"), "");
}

TEST(UniqueKeys, MurmurHash64AAndTheUniqueKey) {
  // cipher_vectors.py: inputs (i * 37 + 11) & 0xff for i < n, seeds 305419896 and 0.
  struct Case {
    uint64_t seeded, zero;
  } cases[] = {
      {15266489134330424418ull, 0ull},
      {10575383345448961809ull, 962983613142996970ull},
      {381945999600415767ull, 15140794746030462136ull},
      {3753236618859280359ull, 16967868434774014791ull},
      {14028694376585042647ull, 9683411518174257911ull},
      {10606960853431717661ull, 6885311436065374275ull},
      {3826600039443667660ull, 16694174574721095878ull},
      {4573358603875785549ull, 9500016431708928412ull},
      {7885938076970058350ull, 3519427778780009695ull},
      {5434171814406558226ull, 6654553669702233562ull},
      {12695561554412201267ull, 15909696640464075697ull},
      {1180174078449644293ull, 18349000533532130163ull},
      {3390827223527952294ull, 5929912374931765412ull},
      {9521207858190042298ull, 5162142636877846969ull},
      {17963260516044376056ull, 16916292276226471240ull},
      {10863850542432934814ull, 15462641985924557634ull},
      {10099703770279676618ull, 11472461282418768841ull},
      {5050286222227382704ull, 16966729935462341861ull},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data.push_back(static_cast<char>((i * 37 + 11) & 0xff));
    EXPECT_EQ(MurmurHash64A(data, kUniqueKeySeed), cases[n].seeded) << n;
    EXPECT_EQ(MurmurHash64A(data, 0), cases[n].zero) << n;
  }
  EXPECT_EQ(GetUniqueKey({"abc"}), "14319927365455384197");
  EXPECT_EQ(GetUniqueKey({"a", "bc"}), "14319927365455384197");
  const std::vector<std::string> parts{"ab", "c"};
  EXPECT_EQ(GetUniqueKey(parts), "14319927365455384197");
}

class KeyPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wallet_ = keystore::v2::Wallet::New(dir_.File("wallet.bin"), "QZB", stretch_.stretch);
    ks_ = keystore::v2::Keystore::New(wallet_, "QZB", stretch_.stretch);
    ASSERT_TRUE(ks_->ImportMnemonic(keystore::v2::testing::kMnemonic, "nick", "seed", "seed", "net", "dh", 1));
    savedPwd_ = config::ImPwd;
  }
  void TearDown() override {
    areaspace::SetKeyStore(nullptr);
    config::ImPwd = savedPwd_;
  }

  keystore::v2::testing::TempDir dir_;
  keystore::v2::testing::CountingStretch stretch_;
  keystore::v2::WalletPtr wallet_;
  keystore::v2::KeystorePtr ks_;
  std::string savedPwd_;
};

TEST_F(KeyPairTest, NetworkKeyPairOfTheKeyStoreHandle) {
  auto none = GetKeyDefaultPwd();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kErrGetKeyDefaultPwd);

  areaspace::SetKeyStore([ks = ks_] { return ks; });
  config::ImPwd = "wrong";
  auto wrong = GetKeyDefaultPwd();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kErrGetKeyDefaultPwd);
  EXPECT_EQ(wrong.error().message(), "GetKeyDefaultPwd Fail:");

  config::ImPwd = "net";
  auto kp = GetKeyDefaultPwd();
  ASSERT_TRUE(kp);
  const auto want = ks_->GetNetAddrKeyPair("net").value();
  EXPECT_EQ(kp->prk, want.prk);
  EXPECT_EQ(kp->puk, want.puk);
  EXPECT_TRUE(Verify(kp->puk, "m", Sign(kp->prk, "m")));
}

}  // namespace
}  // namespace zelbstorage::comm
