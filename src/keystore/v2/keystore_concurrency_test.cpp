// Readers of a keystore running while other tasks reload it or change its
// passwords. Every reader must see one whole state: the old one or the new
// one. A reader that reads fields while they are rewritten shows up as a
// wrong result here, and as a data race under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/keystore.h"
#include "keystore/v2/wallet.h"
#include "keystore/v2/wallet_testing.h"

namespace keystore::v2 {
namespace {

using testing::kMnemonic;
constexpr int kWrites = 40;

class KeystoreConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wallet_ = Wallet::New("", "QZB", std::make_shared<testing::MemoryStore>(), stretch_.stretch);
    ASSERT_TRUE(wallet_->ImportMnemonic(kMnemonic, "", "seed", "seed", "net", "net"));
    ks_ = *wallet_->GetKeystore(0);
    ASSERT_TRUE(ks_->CreateAddressCoinType("", "seed", "seed", "ETH", 0));
    // A store of its own as well, so the keystore can be loaded again.
    ks_->store = std::make_shared<testing::MemoryStore>();
    ASSERT_TRUE(ks_->store->Save(ks_->Proto()));
    prk_ = ks_->GetNetAddrKeyPair("net")->prk;
    coinPuk_ = ks_->GetCoinAddrKeyByIndex("seed", 0)->puk;
    ethPuk_ = ks_->GetAddressKeyCoinType("seed", "ETH", 0)->puk;
    addrBytes_ = ks_->GetCoinAddrAll()[0]->Addr->Bytes();
  }

  // Runs write kWrites times in one thread while read runs in another until
  // the writes are done; returns the number of wrong results of either.
  static int Race(const std::function<bool(int)>& write, const std::function<bool()>& read) {
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
      while (!done.load() || reads.load() < 2) {
        if (!read()) ++wrong;
        ++reads;
      }
    });
    for (int i = 0; i < kWrites; ++i) {
      if (!write(i)) ++wrong;
    }
    done = true;
    reader.join();
    return wrong.load();
  }

  // Seed password "seed" on even writes' ends, "seed2" on odd ones'.
  bool ToggleSeed(int i) {
    return i % 2 == 0 ? ks_->UpdateSeedPwd("seed", "seed2").has_value()
                      : ks_->UpdateSeedPwd("seed2", "seed").has_value();
  }

  testing::CountingStretch stretch_;
  WalletPtr wallet_;
  KeystorePtr ks_;
  std::string prk_, coinPuk_, ethPuk_, addrBytes_;
};

TEST_F(KeystoreConcurrencyTest, ReloadWhileCheckingPasswords) {
  struct Case {
    const char* name;
    std::function<bool()> read;
  } cases[] = {
      // The wallet checks the seed password without the keystore's lock.
      {"Use", [&] { return wallet_->Use(0, "seed").has_value(); }},
      {"seed check", [&] { return ks_->CheckSeedPassword("seed").value_or(false); }},
      {"network key pair", [&] { return ks_->GetNetAddrKeyPair("net").has_value(); }},
      {"key-agreement pair", [&] { return ks_->GetDhAddrKeyPair("net").has_value(); }},
      {"password by key", [&] { return ks_->GetPwdByPrk(prk_).value_or("") == "net"; }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Race([&](int) { return ks_->Load().has_value(); }, c.read), 0) << c.name;
  }
}

TEST_F(KeystoreConcurrencyTest, PasswordChangesWhileReading) {
  // A reader trying "seed" gets the keys or a plain wrong-password code,
  // never a half-changed record.
  auto keyOrWrong = [](const config::CodeResult<Keystore::AddressKeyText>& r, const std::string& puk) {
    return r ? r->puk == puk : r.error().Code == config::ERROR_code_password_fail;
  };
  struct Case {
    const char* name;
    std::function<bool(int)> write;
    std::function<bool()> read;
  } cases[] = {
      {"network password vs recovery",
       [&](int i) {
         return i % 2 == 0 ? ks_->UpdateNetAddrPwd("net", "net2").has_value()
                           : ks_->UpdateNetAddrPwd("net2", "net").has_value();
       },
       [&] {
         auto p = ks_->GetPwdByPrk(prk_);
         return p && (*p == "net" || *p == "net2");
       }},
      {"seed password vs chain-coin key export", [&](int i) { return ToggleSeed(i); },
       [&] { return keyOrWrong(ks_->GetCoinAddrKeyByIndex("seed", 0), coinPuk_); }},
      {"seed password vs other-coin key export", [&](int i) { return ToggleSeed(i); },
       [&] { return keyOrWrong(ks_->GetAddressKeyCoinType("seed", "ETH", 0), ethPuk_); }},
      {"seed password vs address record", [&](int i) { return ToggleSeed(i); },
       [&] {
         auto r = ks_->GetCoinAddrInfo(addrBytes_, "seed");
         if (!r) return r.error().Code == config::ERROR_code_coinAddr_password_fail;
         // A copy, whole: its keys are those of one moment.
         return (*r)->Addr->Bytes() == addrBytes_ && (*r)->CryptedPuk.size() == 48;
       }},
      {"seed password vs Use", [&](int i) { return ToggleSeed(i); },
       [&] {
         auto r = wallet_->Use(0, "seed");
         return r || r.error().Code == config::ERROR_code_seed_password_fail;
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Race(c.write, c.read), 0) << c.name;
    ASSERT_TRUE(ks_->ExportMnemonic("seed")) << c.name << ": an even number of changes ends where it began";
  }
}

}  // namespace
}  // namespace keystore::v2
