/*
 * Tests the vote reward transaction: the order in which its check refuses, the rule of one per
 * signing key, and the balance changes it causes. Reward builds an unsigned transaction from a
 * deterministic key, and SignIt signs its first input. Tests of CheckSign and of the id have to
 * sign first, while the repeat and counting tests work on unsigned ones, since those methods do
 * not look at the signature.
 */
#include <gtest/gtest.h>

#include <functional>

#include "keystore/v1/crypto/curve25519.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/tx/tx_pay.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;

// The seed is one character repeated 32 times, so a letter names the same key in every run.
std::string RewardKey(char seed) { return keystore::v1::crypto::Ed25519FromSeed(std::string(32, seed))->private_key; }

// The second half of the private key is the public key. The address is derived through Vin, the
// same way CountTxItemsNew finds the sender.
AddressCoin RewardAddr(const std::string& prk) {
  Vin v;
  v.Puk = prk.substr(32);
  return v.GetPukToAddr();
}

// Starts from values that pass the check once signed: nonce 4, gas 5, heights 100 to 200. All
// outputs pay the address of key 't'; tests that need distinct receivers replace it.
std::shared_ptr<Tx_Vote_Reward> Reward(const std::string& prk, std::vector<uint64_t> values) {
  auto tx = std::make_shared<Tx_Vote_Reward>();
  auto& in = tx->Vin.emplace_back();
  in.Puk = prk.substr(32);
  in.Nonce = 4;
  tx->Vin_total = 1;
  const AddressCoin to = RewardAddr(RewardKey('t'));
  for (auto v : values) {
    auto& out = tx->Vout.emplace_back();
    out.Value = v;
    out.Address = to;
  }
  tx->Vout_total = values.size();
  tx->Gas = 5;
  tx->StartHeight = 100;
  tx->EndHeight = 200;
  return tx;
}

void SignIt(Tx_Vote_Reward& tx, const std::string& prk) { ASSERT_TRUE(tx.SetSign(0, *tx.GetSign(prk, 0))); }

TEST(ChainTxVoteReward, CheckSignOrder) {
  const std::string a = RewardKey('a'), b = RewardKey('b');
  struct Case {
    const char* name;
    std::function<void(Tx_Vote_Reward&)> before;  // applied before signing
    std::function<void(Tx_Vote_Reward&)> after;   // applied after signing
    const Error* want;  // nullptr: passes
  } cases[] = {
      {"one output", {}, {}, nullptr},
      {"zero output", [](auto& t) { t.Vout[0].Value = 0; }, {}, nullptr},
      {"no output", [](auto& t) { t.Vout.clear(), t.Vout_total = 0; }, {}, nullptr},
      {"10000 outputs", [](auto& t) { t.Vout.resize(10'000, t.Vout[0]), t.Vout_total = 10'000; }, {}, nullptr},
      {"10001 outputs", [](auto& t) { t.Vout_total = 10'001; }, {}, &cfg::ERROR_pay_vout_too_much},
      {"end height changed", {}, [](auto& t) { t.EndHeight = 201; }, &cfg::ERROR_sign_fail},
      {"start height changed", {}, [](auto& t) { t.StartHeight = 0; }, &cfg::ERROR_sign_fail},
      {"signed by another key", {}, [&](auto& t) { t.SetSign(0, *t.GetSign(b, 0)); }, &cfg::ERROR_sign_fail},
      {"short key", {}, [](auto& t) { t.Vin[0].Puk.pop_back(); }, &cfg::ERROR_sign_fail},
      {"nonce 0", [](auto& t) { t.Vin[0].Nonce = 0; }, {}, &cfg::ERROR_pay_nonce_is_nil},
      {"nonce before outputs", [](auto& t) { t.Vin[0].Nonce = 0, t.Vout_total = 10'001; }, {},
       &cfg::ERROR_pay_nonce_is_nil},
      {"two inputs", [](auto& t) { t.Vin.push_back(t.Vin[0]), t.Vin_total = 2; }, {}, &cfg::ERROR_pay_vin_too_much},
      {"no input", {}, [](auto& t) { t.Vin.clear(), t.Vin_total = 0; }, &cfg::ERROR_pay_vin_too_much},
  };
  // What before changes is covered by the signature, what after changes is not. So a height
  // changed afterwards must fail as a bad signature, while nonce 0 set beforehand is refused for
  // itself although the signature fits.
  for (const auto& c : cases) {
    auto tx = Reward(a, {10});
    if (c.before) c.before(*tx);
    SignIt(*tx, a);
    if (c.after) c.after(*tx);
    auto s = tx->CheckSign({});
    if (!c.want) {
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error(), *c.want) << c.name << ": " << s.error().message();
    }
  }
  // The id is made once: a later change of the heights leaves it.
  auto tx = Reward(a, {10});
  SignIt(*tx, a);
  tx->BuildHash();
  const std::string id = tx->Hash;
  tx->EndHeight = 999;
  tx->BuildHash();
  EXPECT_EQ(tx->Hash, id);
  // The heights are part of the signed bytes and of the id's bytes.
  auto signedBytes = *tx->GetWaitSign(0);
  // The last 16 bytes are the two heights, 8 bytes each, low byte first: 0x64 is 100, and e7 03 is
  // 231 + 3 * 256 = 999. The new end height shows up here although the id stayed.
  EXPECT_EQ(signedBytes.substr(signedBytes.size() - 16),
            std::string("\x64\0\0\0\0\0\0\0\xe7\x03\0\0\0\0\0\0", 16));
  EXPECT_EQ(tx->Serialize().substr(tx->Serialize().size() - 16), signedBytes.substr(signedBytes.size() - 16));
}

TEST(ChainTxVoteReward, OnePerSigningKey) {
  const std::string a = RewardKey('a'), b = RewardKey('b');
  // The amounts differ, so a clash can come from the key alone and not from equal transactions.
  auto first = Reward(a, {1});
  auto sameKey = Reward(a, {2});
  auto otherKey = Reward(b, {3});
  auto noInput = Reward(a, {4});
  noInput->Vin.clear();
  auto payOfA = std::make_shared<Tx_Pay>();
  payOfA->Vin.emplace_back().Puk = a.substr(32);
  EXPECT_TRUE(first->CheckRepeatedTx({}, {}));
  EXPECT_FALSE(sameKey->CheckRepeatedTx({first}, {}));
  EXPECT_FALSE(sameKey->CheckRepeatedTx({otherKey, first}, {}));
  EXPECT_TRUE(otherKey->CheckRepeatedTx({first}, {}));
  // Another class by the same key, and a listed entry without inputs, never clash.
  EXPECT_TRUE(sameKey->CheckRepeatedTx({payOfA, noInput, nullptr}, {}));
  // Without an input of its own there is nothing to compare.
  EXPECT_TRUE(noInput->CheckRepeatedTx({first}, {}));
}

TEST(ChainTxVoteReward, CountedLikeAPayment) {
  const std::string a = RewardKey('a');
  auto tx = Reward(a, {10, 20});
  const AddressCoin to1 = RewardAddr(RewardKey('x')), to2 = RewardAddr(RewardKey('y'));
  tx->Vout[0].Address = to1;
  tx->Vout[1].Address = to2;
  tx->Vout[1].FrozenHeight = 77;
  // Gas 5 plus outputs 10 and 20.
  EXPECT_EQ(tx->GetSpend(), 35u);
  auto m = tx->CountTxItemsNew(1);
  const std::string me = RewardAddr(a).Bytes();
  EXPECT_EQ(m.AddItems[to1.Bytes()][0], 10);
  EXPECT_EQ(m.AddItems[to2.Bytes()][77], 20);
  // The sender is charged the whole 35 at height 0, even though 20 of it arrives frozen at height
  // 77.
  EXPECT_EQ(m.AddItems[me][0], -35);
  EXPECT_EQ(m.Nonce[me], 4);
  EXPECT_EQ(m.AddItems.size(), 3u);
  // An output to the sender adds to the sender's change.
  tx->Vout[1].Address = RewardAddr(a);
  // Height 0 puts the output in the same slot as the charge: 20 - 35 = -15. Left at 77 it would be
  // counted apart.
  tx->Vout[1].FrozenHeight = 0;
  m = tx->CountTxItemsNew(1);
  EXPECT_EQ(m.AddItems[me][0], -15);
}

}  // namespace
}  // namespace zelb_chain::mining
