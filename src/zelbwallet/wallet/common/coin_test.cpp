/*
 * Checks the JSON form of the records, the defaults of the settings, and key derivation against
 * fixed addresses. The derivation tests load a record from one mnemonic and then ask it for
 * children, so they cover both the stored key and the walk from the master. They also check what a
 * record answers before loading, after cloning and after a failed load.
 */
#include "zelbwallet/wallet/common/coin.h"

#include <gtest/gtest.h>

#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/common/coin_addres.h"

namespace zelbwallet::wallet::common {
namespace {

// The well-known BIP-39 test phrase, whose addresses are widely published.
constexpr std::string_view kMnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

TEST(Records, JsonForms) {
  // The private key is filled in so that the exact comparison would show it if it reached the
  // output.
  Coin c{"ETH", "x", "0xsecret", "0xabc"};
  EXPECT_EQ(c.Json(), R"({"name":"ETH","alias":"x","address":"0xabc"})");
  EXPECT_EQ((EstimateFeeResp{"1", "2"}).Json(), R"({"estimateTotalFee":"1","maxTotalFee":"2"})");
  Fee f;
  f.CoinType = "QZB";
  f.SlowTimeView = 2;
  f.GasLimit = 20000;
  f.UnitPrice = "u";
  // The whole text is compared, which pins the member order and the presence of empty and zero
  // members.
  EXPECT_EQ(f.Json(),
            R"({"coinType":"QZB","chain":"","feeUnit":"","slow":"","slowMaxFee":"","base":"","baseMaxFee":"",)"
            R"("fast":"","fastMaxFee":"","slowView":"","baseView":"","fastView":"","slowTimeView":2,)"
            R"("baseTimeView":0,"fastTimeView":0,"costEnergy":"","costEnergyUseTrx":"","costBandwidth":"",)"
            R"("costBandwidthUseTrx":"","baseFee":"","maxPriority":"","gasLimit":20000,"maxFee":"",)"
            R"("maxTotalFee":"","estimateTotalFee":"","unitPrice":"u"})");
}

// Expects the endpoints to be empty by default, and a contract address to be stored in lower case
// whatever its spelling.
TEST(Settings, EmptyEndpointAndLowerCasedContract) {
  EXPECT_TRUE(config::L1RpcUrl.empty());
  EXPECT_TRUE(config::EthMainNetWorkAddr.empty());
  EXPECT_EQ(config::Required("", "L1RpcUrl").error().message(), "L1RpcUrl is not set");
  std::string addr;
  config::SetContractAddress(addr, "0xDAC17F958D2EE523A2206206994597C13D831EC7");
  EXPECT_EQ(addr, "0xdac17f958d2ee523a2206206994597c13d831ec7");
}

// Addresses and keys from derivation_vectors.py; index 0 is also the key
// store's own reference value.
TEST(CoinAddres, DerivesAlongTheKeyStorePath) {
  coinAddres a("Ethereum", "ETH");
  // No mnemonic has been given yet, so there is no key to derive from.
  EXPECT_EQ(a.GetChildCoin(0, false).error(), ErrorUnLoadWallet);
  EXPECT_EQ(a.GetChildCoin(0, false).error().message(), "wallet not loaded");
  auto c0 = a.GetCoinWithMnemonic(kMnemonic, "ETH", 0);
  ASSERT_TRUE(c0.has_value()) << c0.error();
  EXPECT_EQ(c0->Name, "ETH");
  EXPECT_EQ(c0->Address, "0x9858EfFD232B4033E47d90003D41EC34EcaEda94");
  EXPECT_EQ(c0->PriKey, "0x1ab42cc412b618bdea3a599e3c9bae199ebf030895b039e9db1e30dafb12b727");
  auto c5 = a.GetChildCoin(5, false);
  ASSERT_TRUE(c5.has_value());
  EXPECT_EQ(c5->Address, "0xA40cFBFc8534FFC84E20a7d8bBC3729B26a35F6f");
  EXPECT_EQ(c5->PriKey, "0x5a8787e6b7e11a74a22ee97b8164c7d69cd5668c6065bbfbc87e6a34a24b135c");
  // Loading anew at index 5 must agree with taking child 5 from the key already loaded.
  EXPECT_EQ(a.GetCoinWithMnemonic(kMnemonic, "ETH", 5)->Address, c5->Address);

  // The clone keeps chain and name only.
  auto clone = a.Clone();
  EXPECT_EQ(clone->chain, "Ethereum");
  EXPECT_EQ(clone->name, "ETH");
  // `a` has its keys loaded at this point, so the error shows that cloning left them behind.
  EXPECT_EQ(clone->GetChildCoin(0, false).error(), ErrorUnLoadWallet);
}

TEST(CoinAddres, OtherCurvesWitnessAndFailures) {
  coinAddres btc("Bitcoin", "BTC");
  ASSERT_TRUE(btc.GetCoinWithMnemonic(kMnemonic, "BTC", 0).has_value());
  // The key store's published BIP-44 and BIP-84 first addresses.
  EXPECT_EQ(btc.GetChildCoin(0, false)->Address, "1LqBGSKuX5yYUonjxT5qGfpUsXKYYWeabA");
  // The same loaded record gives both forms: index 0 above uses the stored key under purpose 44,
  // while the witness form is derived from the master under purpose 84.
  EXPECT_EQ(btc.GetChildCoin(0, true)->Address, "bc1qcr8te4kr609gcawutmrza0j4xv80jy8z306fyu");

  coinAddres sol("Solana", "SOL");
  // Covers the Ed25519 branch, which derives from the stored mnemonic and not from the tree.
  auto s = sol.GetCoinWithMnemonic(kMnemonic, "SOL", 0);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->Address, "HAgk14JpMQLgt6rVgv7cBQFJWFto5Dqxi472uT3DKpqk");

  coinAddres own("QZBChain", "QZB");
  // Vorlk is a global that address building reads, so its value is put back for the tests that
  // follow.
  const std::string saved = config::Vorlk;
  config::Vorlk = "QZB";
  EXPECT_EQ(own.GetCoinWithMnemonic(kMnemonic, "QZB", 0)->Address, "QZBHzQuYGvENzhQAdDxjmBWAUs3Gs62Sv2Gb4");
  config::Vorlk = saved;

  coinAddres x("", "");
  // An empty name and an unknown one are both turned down before the mnemonic is looked at.
  EXPECT_EQ(x.GetCoinWithMnemonic(kMnemonic, "", 0).error(), ErrNoSupportCoin);
  EXPECT_EQ(x.GetCoinWithMnemonic(kMnemonic, "NOPE", 0).error(), ErrNoSupportCoin);
  EXPECT_FALSE(x.GetCoinWithMnemonic("abandon abandon abandon", "ETH", 0).has_value());
  // None of the three failed loads left keys behind, so the record still counts as unloaded.
  EXPECT_EQ(x.GetChildCoin(0, false).error(), ErrorUnLoadWallet);
}

}  // namespace
}  // namespace zelbwallet::wallet::common
