/*
 * Tests the adapter against a real version-2 wallet in a temporary directory. The fixture creates
 * a keystore and keeps its network pair; each test then builds an adapter from a keystore and a
 * key, and compares its answers with what the keystore gives directly. The refusals are compared
 * by error value or by exact text.
 */
#include "keystore/adapterP2P/p2p_use_keystore.h"

#include <gtest/gtest.h>

#include "keystore/v2/wallet.h"
#include "keystore/v2/wallet_testing.h"

namespace keystore::adapterP2P {
namespace {

// Opens both the network pair and the key-agreement pair of the fixture's keystore.
constexpr char kImPwd[] = "im";

class P2PUseKeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wallet_ = v2::Wallet::New(dir_.File("wallet.bin"), "QZB", stretch_.stretch);
    ASSERT_TRUE(wallet_->NewAddKeystore("", "root", "root", kImPwd, kImPwd, 1));
    ks_ = *wallet_->GetKeystoreUse();
    auto kp = ks_->GetNetAddrKeyPair(kImPwd);
    // A fatal assertion leaves SetUp here, so a failed result is not dereferenced below.
    ASSERT_TRUE(kp);
    net_ = *kp;
  }

  // Members are destroyed in reverse order, so the directory and the stretch function, declared
  // before the wallet that was given them, outlive it.
  v2::testing::TempDir dir_;
  v2::testing::CountingStretch stretch_;
  v2::WalletPtr wallet_;
  std::shared_ptr<v2::Keystore> ks_;
  v2::NetKeyPair net_;
};

TEST_F(P2PUseKeystoreTest, HandsOutTheKeystoresPairs) {
  auto p = P2PUseKeystore::New(ks_, net_.prk);
  ASSERT_TRUE(p);
  auto net = (*p)->GetNetAddr(kImPwd);
  ASSERT_TRUE(net);
  EXPECT_EQ(net->prk, net_.prk);
  EXPECT_EQ(net->puk, net_.puk);
  // Read straight from the keystore by password. The adapter starts from the private key alone, so
  // equal keys show that its way through the stored password works.
  auto want = ks_->GetDhAddrKeyPair(kImPwd);
  ASSERT_TRUE(want);
  auto dh = (*p)->GetDHKeyPair();
  ASSERT_TRUE(dh.status);
  EXPECT_TRUE(std::equal(want->PrivateKey.bytes.begin(), want->PrivateKey.bytes.end(),
                         dh.pair.KeyPair.PrivateKey.begin()));
  EXPECT_TRUE(std::equal(want->PublicKey.bytes.begin(), want->PublicKey.bytes.end(),
                         dh.pair.KeyPair.PublicKey.begin()));
  // The adapter fills in the keys only, so Index keeps its default.
  EXPECT_EQ(dh.pair.Index, 0u);
  auto pwd = (*p)->GetNetAddrPwd(net_.prk);
  ASSERT_TRUE(pwd);
  EXPECT_EQ(*pwd, kImPwd);
}

// Key files keep the network-address password as an encrypted text; one
// left empty is a single padding block and must still read back as "", or
// the key-agreement pair it unlocks is lost.
TEST_F(P2PUseKeystoreTest, EmptyNetworkPasswordStillUnlocks) {
  // Needs a wallet of its own, as the fixture's keystore has a password that is not empty.
  auto wallet = v2::Wallet::New(dir_.File("empty.bin"), "QZB", stretch_.stretch);
  ASSERT_TRUE(wallet->NewAddKeystore("", "root", "root", "", "", 1));
  auto ks = *wallet->GetKeystoreUse();
  auto kp = ks->GetNetAddrKeyPair("");
  ASSERT_TRUE(kp);
  auto p = P2PUseKeystore::New(ks, kp->prk);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->GetNetAddrPwd(kp->prk).value(), "");
  EXPECT_TRUE((*p)->GetDHKeyPair().status.has_value());
}

TEST_F(P2PUseKeystoreTest, Failures) {
  EXPECT_EQ(P2PUseKeystore::New(nullptr, net_.prk).error(), kErrKeystoreNull);
  // The first 32 bytes of a real key: right in content, but refused for its length.
  EXPECT_EQ(P2PUseKeystore::New(ks_, net_.prk.substr(0, 32)).error(), kErrNetPrk);

  auto p = P2PUseKeystore::New(ks_, net_.prk);
  ASSERT_TRUE(p);
  auto wrong = (*p)->GetNetAddr("wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), R"({"c":40005,"m":""})");

  // A held key that does not open the stored password: zero keys, and the reason.
  std::string other = net_.prk;
  // One flipped bit leaves the length at 64, so New accepts the key and the failure appears only
  // when the stored password is opened.
  other[3] ^= 1;
  auto q = P2PUseKeystore::New(ks_, other);
  ASSERT_TRUE(q);
  auto dh = (*q)->GetDHKeyPair();
  ASSERT_FALSE(dh.status);
  EXPECT_EQ(dh.status.error().message(), R"({"c":40018,"m":""})");
  EXPECT_EQ(dh.pair.KeyPair.PrivateKey, adapter::crypto::dh::Key{});
  EXPECT_EQ(dh.pair.KeyPair.PublicKey, adapter::crypto::dh::Key{});
}

// The overlay's start-up creates the network key on this exact error.
TEST_F(P2PUseKeystoreTest, NoNetworkKeyIsAddressEmpty) {
  auto p = P2PUseKeystore::New(ks_, net_.prk);
  ASSERT_TRUE(p);
  // The adapter shares this keystore, so its next call already finds no network key.
  ks_->NetAddrs.clear();
  auto got = (*p)->GetNetAddr(kImPwd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), adapter::kErrAddressEmpty);
  EXPECT_EQ(got.error().message(), "address empty");
}

}  // namespace
}  // namespace keystore::adapterP2P
