// Test helper: a key store in a private temporary directory whose network
// key unlocks with kNetPassword, seen by the signers as a NetKeySource.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "keystore/v2/keystore.h"
#include "keystore/v2/wallet.h"
#include "keystore/v2/wallet_testing.h"
#include "zelbim/protos/envelope_sign.h"

namespace go_protos::test_support {

inline constexpr const char* kNetPassword = "net";

struct StoreKeys {
  keystore::v2::testing::TempDir dir;
  keystore::v2::testing::CountingStretch stretch;
  std::shared_ptr<keystore::v2::Wallet> wallet;
  std::shared_ptr<keystore::v2::Keystore> ks;
  std::unique_ptr<KeystoreNetKeys> keys;
  std::string public_key;

  StoreKeys() {
    wallet = keystore::v2::Wallet::New(dir.File("wallet.bin"), "QZB", stretch.stretch);
    ks = keystore::v2::Keystore::New(wallet, "QZB", stretch.stretch);
    EXPECT_TRUE(ks->ImportMnemonic("abandon amount liar amount expire adjust cage candy arch gather drum buyer", "nick",
                                   "seed", "seed", kNetPassword, "dh", 1));
    auto kp = ks->GetNetAddrKeyPair(kNetPassword);
    EXPECT_TRUE(kp);
    if (kp) public_key = kp->puk;
    keys = std::make_unique<KeystoreNetKeys>(*ks);
  }
};

}  // namespace go_protos::test_support
