/*
 * Drives one keystore, imported anew from a fixed mnemonic before each test, through password
 * changes, exports, address creation and version conversions. The seed, network and key-agreement
 * secrets have separate passwords, so the tests change one and then check that the right keys
 * open, fail or stay as they were. Failures are checked by error code and sometimes by message
 * text. The tests start no threads, which is why they read guarded fields such as Addrs and
 * Version directly, without the keystore's lock.
 */
#include "keystore/v2/keystore.h"

#include <gtest/gtest.h>

#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/wallet.h"
#include "keystore/v2/wallet_testing.h"

namespace keystore::v2 {
namespace {

using testing::kMnemonic;

class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keystore holds the wallet through a weak pointer, so the fixture has to own the wallet
    // for as long as a test uses ks_.
    wallet_ = Wallet::New(dir_.File("wallet.bin"), "QZB", stretch_.stretch);
    ks_ = Keystore::New(wallet_, "QZB", stretch_.stretch);
    // "seed" serves as both the seed and the chain-coin password, while "net" and "dh" stand
    // apart. The last argument asks for one chain-coin address, which gets index 0.
    ASSERT_TRUE(ks_->ImportMnemonic(kMnemonic, "nick", "seed", "seed", "net", "dh", 1));
  }

  // Members are destroyed in reverse order, so the directory outlives the wallet whose file path
  // lies in it.
  testing::TempDir dir_;
  testing::CountingStretch stretch_;
  WalletPtr wallet_;
  KeystorePtr ks_;
};

TEST_F(KeystoreTest, UpdateSeedPwd) {
  uint64_t rounds = ks_->Rounds;
  std::string salt = ks_->Salt;
  ASSERT_TRUE(ks_->UpdateSeedPwd("seed", "seed2"));
  EXPECT_EQ(ks_->ExportMnemonic("seed").error().Code, config::ERROR_code_seed_password_fail);
  EXPECT_EQ(*ks_->ExportMnemonic("seed2"), kMnemonic);
  // Slow hashes of the other passwords are made from the keystore's salt and rounds too. A seed
  // password change that replaced either would leave the network key, still under "net", unable to
  // open.
  EXPECT_EQ(ks_->Rounds, rounds);
  EXPECT_EQ(ks_->Salt, salt);
  // Chain-coin keys share the seed password, so the change must re-encrypt them along with the
  // seed.
  EXPECT_TRUE(ks_->Addrs[0]->DecryptPrkPuk("seed2"));
  EXPECT_TRUE(ks_->GetNetAddrKeyPair("net"));  // own password, untouched
}

TEST_F(KeystoreTest, NicknameAndLanguage) {
  EXPECT_EQ(ks_->UpdateKeystoreNickname("x", "wrong").error().Code, config::ERROR_code_seed_password_fail);
  EXPECT_EQ(ks_->Nickname, "nick");
  ASSERT_TRUE(ks_->UpdateKeystoreNickname("x", "seed"));
  EXPECT_EQ(ks_->Nickname, "x");
  // The word list is English to begin with, so these three show that the export stays English, not
  // whether an unknown name is ignored or falls back to English.
  for (const char* lan : {"EN", "fr", ""}) {
    ks_->SetLang(lan);
    EXPECT_EQ(*ks_->ExportMnemonic("seed"), kMnemonic) << lan;
  }
  // The language picks the word list used to write out the seed. The seed itself is unchanged, so
  // switching back to "en" below gives the first words again.
  ks_->SetLang("cn");
  EXPECT_NE(*ks_->ExportMnemonic("seed"), kMnemonic);
  ks_->SetLang("en");
  EXPECT_EQ(*ks_->ExportMnemonic("seed"), kMnemonic);
}

TEST_F(KeystoreTest, EncryptedMnemonicRoundTrip) {
  EXPECT_EQ(*ks_->ExportMnemonicEncry("seed", ""), kMnemonic);
  auto words = ks_->ExportMnemonicEncry("seed", "words");
  ASSERT_TRUE(words);
  // Starts at 1 because words outnumber the spaces between them by one: 23 spaces give 24 words.
  int n = 1;
  for (char c : *words) n += c == ' ';
  EXPECT_EQ(n, 24);
  auto other = Keystore::New(wallet_, "QZB", stretch_.stretch);
  // "words" opens the encrypted mnemonic, then "s2" becomes the new keystore's seed password; the
  // two are independent.
  ASSERT_TRUE(other->ImportMnemonicEncry(*words, "", "words", "s2", "s2", "net", "dh"));
  EXPECT_EQ(*other->ExportMnemonic("s2"), kMnemonic);
}

TEST_F(KeystoreTest, NetworkKeyPasswordRecovery) {
  auto kp = ks_->GetNetAddrKeyPair("net");
  ASSERT_TRUE(kp);
  EXPECT_EQ(*ks_->GetPwdByPrk(kp->prk), "net");
  ASSERT_TRUE(ks_->UpdateNetAddrPwd("net", "net2"));
  // The private key stays the same while its password changes, so the update must also renew what
  // recovery reads, or this would still return "net".
  EXPECT_EQ(*ks_->GetPwdByPrk(kp->prk), "net2");
  EXPECT_EQ(ks_->GetNetAddrKeyPair("net").error().Code, config::ERROR_code_netAddr_password_fail);
  EXPECT_EQ(ks_->GetNetAddrKeyPair("net2")->prk, kp->prk);
  EXPECT_EQ(ks_->UpdateDHKeyPwd("wrong", "x").error().Code, config::ERROR_code_dhkey_password_fail);
  // A chain-coin address shares the seed password: no password of its own.
  auto st = ks_->Addrs[0]->UpdatePassword("seed", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code, utils::ERROR_CODE_system_error_self);
  EXPECT_EQ(st.error().Msg, kMsgSharesSeedPassword);
}

TEST_F(KeystoreTest, AddressIndexesAndNoAddresses) {
  // The import already took index 0, so the next three addresses get 1, 2 and 3.
  for (uint32_t want : {1u, 2u, 3u}) {
    auto bytes = ks_->CreateCoinAddr("", "seed", "seed");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(ks_->Addrs.back()->Index, want);
    EXPECT_TRUE(ks_->GetCoinAddrInfo(*bytes, "seed"));
  }
  EXPECT_EQ(ks_->GetCoinAddrInfo("nope", "seed").error().Code, config::ERROR_code_addr_not_found);
  auto zero = ks_->GetZeroAddress();
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero)->Index, 0u);
  EXPECT_EQ((*zero)->Addr->Bytes(), ks_->Addrs[0]->Addr->Bytes());
  EXPECT_NE(zero->get(), ks_->Addrs[0].get()) << "a snapshot, not the stored record";
  auto none = Keystore::New(wallet_, "QZB", stretch_.stretch);
  // With a count of 0 the import makes no chain-coin address, yet still makes one network and one
  // key-agreement entry.
  ASSERT_TRUE(none->ImportMnemonic(kMnemonic, "", "s", "s", "n", "d", 0));
  EXPECT_TRUE(none->Addrs.empty());
  EXPECT_EQ(none->GetZeroAddress().error().Code, config::ERROR_code_addr_not_found);
  EXPECT_EQ(none->NetAddrs.size(), 1u);
  EXPECT_EQ(none->DHAddrs.size(), 1u);
  EXPECT_EQ(none->Version, VERSION_v2);
}

// A caller keeps the public keys it opened while Newest() names the same
// entries: a password change keeps the entries and their keys; a new entry
// is named anew (and opened anew, whatever keys it holds).
TEST_F(KeystoreTest, NewestEntriesNameTheKeysOpened) {
  const auto first = ks_->Newest();
  ASSERT_NE(first.net, nullptr);
  ASSERT_NE(first.dh, nullptr);
  EXPECT_NE(first.net, first.dh);
  const auto netKeys = ks_->GetNetAddrKeyPair("net");
  const auto dhKeys = ks_->GetDhAddrKeyPair("dh");
  ASSERT_TRUE(netKeys);
  ASSERT_TRUE(dhKeys);

  ASSERT_TRUE(ks_->UpdateNetAddrPwd("net", "net2"));
  ASSERT_TRUE(ks_->UpdateDHKeyPwd("dh", "dh2"));
  EXPECT_EQ(ks_->Newest().net, first.net);
  EXPECT_EQ(ks_->Newest().dh, first.dh);
  EXPECT_EQ(ks_->GetNetAddrKeyPair("net2")->puk, netKeys->puk);
  EXPECT_EQ(ks_->GetDhAddrKeyPair("dh2")->PublicKey.bytes, dhKeys->PublicKey.bytes);

  // The second argument becomes the new network entry's own password, as opening it with "net3"
  // below shows. The key-agreement entry must keep its identity.
  ASSERT_TRUE(ks_->CreateNetAddr("seed", "net3"));
  const auto afterNet = ks_->Newest();
  EXPECT_NE(afterNet.net, first.net);
  EXPECT_EQ(afterNet.dh, first.dh);
  EXPECT_TRUE(ks_->GetNetAddrKeyPair("net3"));

  ASSERT_TRUE(ks_->CreateDHKey("seed", "dh3"));
  EXPECT_EQ(ks_->Newest().net, afterNet.net);
  EXPECT_NE(ks_->Newest().dh, first.dh);

  // A keystore read back from its record holds entries of its own.
  auto again = ConverProtoKeystore(ks_->Conver(), stretch_.stretch);
  ASSERT_NE(again, nullptr);
  // Identity is that of the object, not of its content: equal records read back are different
  // entries.
  EXPECT_NE(again->Newest().net, ks_->Newest().net);
  EXPECT_NE(again->Newest().dh, ks_->Newest().dh);

  auto empty = Keystore::New(wallet_, "QZB", stretch_.stretch);
  EXPECT_EQ(empty->Newest().net, nullptr);
  EXPECT_EQ(empty->Newest().dh, nullptr);
}

TEST_F(KeystoreTest, RecordConversionKeepsStoredFields) {
  const auto& e = *ks_->NetAddrs[0];
  auto back = ConverProtoCoinAddr(e.Conver());
  EXPECT_EQ(back->Conver().Marshal(), e.Conver().Marshal());
  EXPECT_TRUE(back->CheckHashTemp().empty());
  // A network entry comes back without an address object, and so does an unknown coin name below.
  // The conversion still returns an entry in both cases.
  EXPECT_EQ(back->Addr, nullptr);
  protobuf::CoinAddress unknown;
  unknown.CoinName = "NOPE";
  unknown.Addr = "xyz";
  EXPECT_EQ(ConverProtoCoinAddr(unknown)->Addr, nullptr);
}

TEST_F(KeystoreTest, OtherCoinAddresses) {
  struct Case {
    const char* coin;
    uint32_t index;
    uint64_t code;  // 0: created
    std::string msg;
  } cases[] = {
      {"BTC_NativeSegWit", 0, 0, ""},
      {"SOL", 1, 0, ""},
      {"ETH", 0, 0, ""},
      {"ETH", 0, config::ERROR_code_address_already_exists, ""},
      {"QZB", 0, config::ERROR_code_coin_type_addr_not_achieve, "创建QZB地址请使用CreateCoinAddr方法"},
      {"QZB_DH", 0, config::ERROR_code_coin_type_addr_not_achieve, "创建QZB_DH地址请使用CreateDHKey方法"},
      {"NOPE", 0, config::ERROR_code_coin_type_addr_not_achieve, ""},
  };
  // Rows share one keystore and their order matters: the second ETH row fails as a duplicate
  // because the first created index 0.
  for (const auto& c : cases) {
    auto e = ks_->CreateAddressCoinType("", "seed", "seed", c.coin, c.index);
    if (c.code == 0) {
      ASSERT_TRUE(e) << c.coin << e.error().String();
      auto keys = ks_->GetAddressKeyCoinType("seed", c.coin, c.index);
      ASSERT_TRUE(keys) << c.coin;
      EXPECT_EQ(keys->puk.substr(0, 2), "0x");
      EXPECT_FALSE(keys->addr.empty());
    } else {
      ASSERT_FALSE(e) << c.coin;
      EXPECT_EQ(e.error().Code, c.code) << c.coin;
      EXPECT_EQ(e.error().Msg, c.msg) << c.coin;
    }
  }
  // Keys of this map are the coin name, an underscore and the index, so SOL at index 1 is "SOL_1".
  auto btc = ks_->addrOtherMap.Load("BTC_NativeSegWit_0");
  ASSERT_TRUE(btc);
  // 0x54 is 84, with the top bit that marks a hardened derivation step. The SOL entry below stores
  // 44 and its coin type without that bit.
  EXPECT_EQ((*btc)->Purpose, 0x80000054u);
  auto sol = ks_->addrOtherMap.Load("SOL_1");
  ASSERT_TRUE(sol);
  EXPECT_EQ((*sol)->Purpose, 44u);
  EXPECT_EQ((*sol)->CoinType & 0x80000000u, 0u);
  EXPECT_EQ(ks_->GetCoinAddrKeyByIndex("seed", 9).error().Msg, "地址不存在");
  EXPECT_EQ(ks_->GetCoinAddrKeyByIndex("wrong", 0).error().Code, config::ERROR_code_password_fail);
  EXPECT_EQ(ks_->GetCoinAddrKeyByIndex("seed", 0)->puk.substr(0, 2), "0x");

  EXPECT_EQ(ks_->UpdateCoinTypeAddressNickname("ETH", 0, "wrong", "n").error().Code,
            config::ERROR_code_coinAddr_password_fail);
  EXPECT_EQ(ks_->UpdateCoinTypeAddressNickname("ETH", 5, "seed", "n").error().Code,
            config::ERROR_code_addr_not_found);
  ASSERT_TRUE(ks_->UpdateCoinTypeAddressNickname("ETH", 0, "seed", "n"));
  std::string chain = ks_->Addrs[0]->Addr->Bytes();
  ASSERT_TRUE(ks_->UpdateCoinAddrNickname(chain, "seed", "c"));
  EXPECT_EQ(ks_->Addrs[0]->Nickname, "c");
  // Addresses share the seed password; it cannot be changed on its own.
  EXPECT_EQ(ks_->UpdateCoinAddrPwd(chain, "seed", "x").error().Msg, kMsgSharesSeedPassword);
}

TEST_F(KeystoreTest, AddressVersionConversions) {
  struct Case {
    const char* name;
    int64_t position;
    const char* pwd;
    uint64_t code;
  } cases[] = {
      {"wrong password", 0, "wrong", config::ERROR_code_seed_password_fail},
      {"negative position", -1, "seed", config::ERROR_code_addr_not_found},
      {"past the end", 1, "seed", config::ERROR_code_addr_not_found},
  };
  // The fixture has one address, so position 1 is the first one out of range. Both conversions
  // must refuse alike and leave Version as it was.
  for (const auto& c : cases) {
    EXPECT_EQ(ks_->ConvertOldVersionAddress(c.position, c.pwd).error().Code, c.code) << c.name;
    EXPECT_EQ(ks_->ConvertNewVersionAddress(c.position, c.pwd).error().Code, c.code) << c.name;
  }
  EXPECT_EQ(ks_->Version, VERSION_v2);

  // Shares the stored record instead of copying it, so later checks through e see what a
  // conversion wrote. The address bytes in good are a copy and keep the expected value.
  const auto e = ks_->Addrs[0];
  const std::string good = e->Addr->Bytes();
  const auto keys = e->DecryptPrkPuk("seed");
  ASSERT_TRUE(keys);
  // A record whose address and private key were lost: both conversions
  // rebuild them from the seed or from the public key.
  auto spoil = [&] {
    // The map is keyed by address bytes, so the old key must go before Addr is replaced;
    // afterwards e could no longer supply it.
    ks_->addrMap.Delete(e->Addr->Bytes());
    e->Addr = std::make_shared<coin_address::AddressCoin>(std::string("bogus\x05", 6));
    ks_->addrMap.Store(e->Addr->Bytes(), e);
    (void)e->GetAddrStr();  // fills the text cache with the bogus address
  };
  spoil();
  // Puts the encrypted public key in the private key's place, so the conversion has to derive the
  // private key from the seed again.
  e->CryptedPrk = e->CryptedPuk;
  ASSERT_TRUE(ks_->ConvertOldVersionAddress(0, "seed"));
  EXPECT_EQ(ks_->Version, VERSION_v1);
  // In the short layout the first version's address is the same byte string.
  EXPECT_EQ(e->Addr->Bytes(), good);
  // Fails if the conversion replaces Addr but keeps the cached text of the bogus address.
  EXPECT_EQ(e->GetAddrStr(), e->Addr->String());
  EXPECT_FALSE(ks_->addrMap.Contains(std::string("bogus\x05", 6)));
  EXPECT_TRUE(ks_->GetCoinAddrInfo(good, "seed"));
  auto after = e->DecryptPrkPuk("seed");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->prk, keys->prk);
  EXPECT_EQ(after->puk, keys->puk);
  EXPECT_EQ(ks_->CreateCoinAddr("", "seed", "seed").error().Code, config::ERROR_code_version_old);

  // Spoils just the address this time, since this conversion rebuilds it from the public key,
  // which is intact.
  spoil();
  ASSERT_TRUE(ks_->ConvertNewVersionAddress(0, "seed"));
  EXPECT_EQ(e->Addr->Bytes(), good);
  EXPECT_EQ(e->GetAddrStr(), e->Addr->String());
  EXPECT_TRUE(ks_->GetCoinAddrInfo(good, "seed"));
  EXPECT_EQ(ks_->Version, VERSION_v1) << "converting back does not lift the version";
}

}  // namespace
}  // namespace keystore::v2
