/*
 * Exercises the class 47 free-gas deposit from its check through signed bytes, balance change and
 * history entry to its encoded form. The fixture stands in for the ledger with a map of deposits
 * and a height, which CheckSign reaches through the callbacks in the context, so a test steers the
 * outcome by changing those members before the call. The remaining tests use no ledger lookup:
 * they build transactions directly and compare what the class computes with worked figures. Keys
 * come from fixed seeds, so runs are repeatable.
 */
#include <gtest/gtest.h>

#include <map>

#include "keystore/adapter/testing/stub_keystore.h"
#include "keystore/v1/crypto/curve25519.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/tx/free_gas.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/tx/tx_decode.h"
#include "zelb_chain/protos/go_protos/tx_deposit_free_gas.pb.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;


// The seed is one character repeated 32 times, so the same letter gives the same key wherever a
// test asks for it again.
std::string FgKey(char seed) { return keystore::v1::crypto::Ed25519FromSeed(std::string(32, seed))->private_key; }

// Takes the public key, found from byte 32 of the private key on, and derives the address through
// an input, the same route CheckSign and CountTxItemsNew take to the sender. Expected and computed
// addresses therefore agree.
AddressCoin FgAddr(const std::string& prk) {
  Vin v;
  v.Puk = prk.substr(32);
  return v.GetPukToAddr();
}

// The ledger's deposits and the chain height as the check sees them.
class FreeGasCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both callbacks capture the fixture and read its members when called, so a test may change
    // items_ or height_ after SetUp and the next check sees it.
    lookup_.Item = [this](const AddressCoin& a) -> std::optional<DepositFreeGasItem> {
      auto it = items_.find(a.Bytes());
      if (it == items_.end()) return std::nullopt;
      return it->second;
    };
    lookup_.CurrentHeight = [this] { return height_; };
  }

  // A transaction of `payer` for `target`, signed by `signer`.
  static Tx_DepositFreeGas Make(const std::string& payer, const AddressCoin& target, uint64_t deposit,
                                const std::string* signer, int inputs = 1) {
    Tx_DepositFreeGas tx;
    // The inputs share one key and nonce 3, which is enough to pass the nonce test; only their
    // number matters to the cases that ask for 0 or 2.
    for (int k = 0; k < inputs; ++k) {
      auto& in = tx.Vin.emplace_back();
      in.Puk = payer.substr(32);
      in.Nonce = 3;
    }
    tx.Vin_total = inputs;
    tx.Gas = 10;
    tx.DepositAddress = target;
    tx.Deposit = deposit;
    // Signing comes last because the signature covers fields set above; a later change to the
    // deposit breaks it. Only input 0 is signed, and a null signer leaves the transaction
    // unsigned.
    if (signer && inputs > 0) tx.SetSign(0, *tx.GetSign(*signer, 0));
    return tx;
  }

  // Keyed by address bytes, as the Item callback searches it.
  std::map<std::string, DepositFreeGasItem> items_;
  uint64_t height_ = 0;
  FreeGasLookup lookup_;
  // Points at the member itself, so assigning a new value to lookup_ changes what the context
  // offers without rebuilding it.
  TxContext ctx_{.FreeGas = &lookup_};
};

// Runs the check over a table with one recorded deposit, for b. Cancelling opens at the deposit's
// height plus the interval, here 1'209'700, so the table tries that height and the one before. The
// unsigned repeated deposit must report the repetition, which pins the ledger test ahead of the
// signature test.
TEST_F(FreeGasCheck, CheckSignOrder) {
  const std::string a = FgKey('a'), b = FgKey('b');
  const AddressCoin addrA = FgAddr(a), addrB = FgAddr(b), addrC = FgAddr(FgKey('c'));
  items_[addrB.Bytes()] = {addrB, cfg::FreeGasDeposit, 100, 5};
  struct Case {
    const char* name;
    const std::string* payer;
    AddressCoin target;
    uint64_t deposit;
    const std::string* signer;
    int inputs;
    uint64_t height;
    const Error* want;  // nullptr: passes
  } cases[] = {
      {"deposit", &a, addrA, 5'000'000'000, &a, 1, 0, nullptr},
      {"deposit paid for another address", &a, addrC, 5'000'000'000, &a, 1, 0, nullptr},
      {"deposit one below", &a, addrA, 4'999'999'999, &a, 1, 0, &cfg::ERROR_tx_check_fail},
      {"deposit one above", &a, addrA, 5'000'000'001, &a, 1, 0, &cfg::ERROR_tx_check_fail},
      {"repeated deposit", &a, addrB, 5'000'000'000, &a, 1, 0, &cfg::ERROR_tx_repeated_deposit},
      {"repeated deposit before the signature", &a, addrB, 5'000'000'000, nullptr, 1, 0,
       &cfg::ERROR_tx_repeated_deposit},
      {"cancel without deposit", &a, addrA, 0, &a, 1, 2'000'000, &cfg::ERROR_tx_check_fail},
      {"cancel by another address", &a, addrB, 0, &a, 1, 2'000'000, &cfg::ERROR_tx_check_fail},
      {"cancel too early", &b, addrB, 0, &b, 1, 1'209'699, &cfg::ERROR_tx_cancel_deposit_too_often},
      {"cancel at height 0", &b, addrB, 0, &b, 1, 0, &cfg::ERROR_tx_cancel_deposit_too_often},
      {"cancel on time", &b, addrB, 0, &b, 1, 1'209'700, nullptr},
      {"cancel later", &b, addrB, 0, &b, 1, 5'000'000, nullptr},
      {"cancel unsigned", &b, addrB, 0, nullptr, 1, 1'209'700, &cfg::ERROR_sign_fail},
      {"signed by another key", &a, addrA, 5'000'000'000, &b, 1, 0, &cfg::ERROR_sign_fail},
      {"two inputs", &a, addrA, 5'000'000'000, &a, 2, 0, &cfg::ERROR_pay_vin_too_much},
      {"no input", &a, addrA, 5'000'000'000, nullptr, 0, 0, &cfg::ERROR_pay_vin_too_much},
  };
  for (const auto& c : cases) {
    // The height callback reads this member, so it has to be set before CheckSign runs.
    height_ = c.height;
    Tx_DepositFreeGas tx = Make(*c.payer, c.target, c.deposit, c.signer, c.inputs);
    auto s = tx.CheckSign(ctx_);
    if (!c.want) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    } else {
      // ASSERT rather than EXPECT: the next line reads error(), which a successful result does not
      // have.
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error(), *c.want) << c.name << ": " << s.error().message();
    }
  }
  // Nonce 0, the deposit changed after signing, a short key.
  Tx_DepositFreeGas zero = Make(a, addrA, cfg::FreeGasDeposit, &a);
  // Changing the nonce also spoils the signature, yet the nonce error is expected, because that
  // test comes first.
  zero.Vin[0].Nonce = 0;
  EXPECT_EQ(zero.CheckSign(ctx_).error(), cfg::ERROR_pay_nonce_is_nil);
  height_ = 2'000'000;
  Tx_DepositFreeGas changed = Make(b, addrB, 0, &b);
  EXPECT_TRUE(changed.CheckSign(ctx_).has_value());
  // With b's deposit still recorded the changed transaction would stop at the repeated-deposit
  // test. Removing it lets the check reach the signature, which was made over a deposit of 0.
  items_.erase(addrB.Bytes());
  changed.Deposit = cfg::FreeGasDeposit;
  EXPECT_EQ(changed.CheckSign(ctx_).error(), cfg::ERROR_sign_fail);
  Tx_DepositFreeGas shortKey = Make(a, addrA, cfg::FreeGasDeposit, &a);
  // A key of 31 bytes must end in a signature error. The address it yields is not compared with
  // the target, since that test belongs to cancelling only.
  shortKey.Vin[0].Puk.pop_back();
  EXPECT_EQ(shortKey.CheckSign(ctx_).error(), cfg::ERROR_sign_fail);
  // Outputs are not looked at: neither their number nor their values.
  Tx_DepositFreeGas outs = Make(a, addrA, cfg::FreeGasDeposit, nullptr);
  // One more than a plain payment may declare; this class has no such limit. The signature is made
  // after the outputs are set.
  outs.Vout_total = cfg::Mining_pay_vout_max + 1;
  outs.Vout.resize(2);
  outs.SetSign(0, *outs.GetSign(a, 0));
  EXPECT_TRUE(outs.CheckSign(ctx_).has_value());
}

TEST_F(FreeGasCheck, WithoutTheLedgerNothingIsDeposited) {
  // Replaces the lookup in place, leaving both callbacks unset. The check then finds no deposit: a
  // new one is not a repetition, and a cancellation has nothing to take back.
  lookup_ = FreeGasLookup{};
  const std::string a = FgKey('a');
  EXPECT_TRUE(Make(a, FgAddr(a), cfg::FreeGasDeposit, &a).CheckSign(ctx_).has_value());
  EXPECT_EQ(Make(a, FgAddr(a), 0, &a).CheckSign(ctx_).error(), cfg::ERROR_tx_check_fail);
}

TEST(ChainTxDepositFreeGas, SignedBytesSpendAndBalance) {
  const std::string a = FgKey('a');
  Tx_DepositFreeGas tx;
  tx.Vin.emplace_back().Puk = a.substr(32);
  tx.Vin[0].Nonce = 9;
  // A second input, so that index 1 exists while index 7 does not; it is dropped again before the
  // balance is counted.
  tx.Vin.emplace_back().Puk = std::string(32, 'z');
  tx.DepositAddress = FgAddr(FgKey('c'));
  tx.Deposit = cfg::FreeGasDeposit;
  tx.Gas = 10;
  // Every index signs input 0's bytes.
  ASSERT_TRUE(tx.GetWaitSign(0).has_value());
  EXPECT_EQ(*tx.GetWaitSign(1), *tx.GetWaitSign(0));
  EXPECT_EQ(*tx.GetWaitSign(7), *tx.GetWaitSign(0));
  // The spend is gas plus outputs and leaves the deposit out, while the balance change below
  // includes it.
  EXPECT_EQ(tx.GetSpend(), 10u);
  tx.Vin.pop_back();

  const std::string me = FgAddr(a).Bytes();
  auto m = tx.CountTxItemsNew(1);
  ASSERT_EQ(m.AddItems.size(), 1u);
  // Gas 10 and deposit 5'000'000'000 leave the sender together, as one change at frozen height 0.
  EXPECT_EQ(m.AddItems[me][0], -5'000'000'010);
  EXPECT_EQ(m.Nonce[me], 9);
  tx.Deposit = 0;
  tx.Vout.emplace_back().Value = 20;
  tx.Vout[0].Address = FgAddr(FgKey('d'));
  EXPECT_EQ(tx.GetSpend(), 30u);
  m = tx.CountTxItemsNew(1);
  ASSERT_EQ(m.AddItems.size(), 1u);  // outputs are not credited
  // Only the gas is charged here: the output's 20 shows in GetSpend, 10 + 20 = 30, but not in the
  // balance change.
  EXPECT_EQ(m.AddItems[me][0], -10);
  // Without inputs there is no sender, so the count returns before it reads Vin[0].
  EXPECT_TRUE(Tx_DepositFreeGas().CountTxItemsNew(1).AddItems.empty());
}

// A keystore that owns exactly one address, so a test can tell its own outputs from foreign ones.
class OwnAddresses : public keystore::adapter::testutil::StubKeystore {
 public:
  explicit OwnAddresses(AddressCoin a) : a_(std::move(a)) {}
  std::optional<keystore::adapter::AddressInfo> FindAddress(const AddressCoin& a) override {
    if (!(a == a_)) return std::nullopt;
    keystore::adapter::AddressInfo info;
    info.Addr = a;
    return info;
  }

 private:
  AddressCoin a_;
};

TEST(ChainTxDepositFreeGas, HistoryOfOwnOutputs) {
  const AddressCoin mine = FgAddr(FgKey('m')), other = FgAddr(FgKey('o'));
  TxServices s;
  const TxContext ctx{.Services = &s};
  // The context holds a pointer to s, so services filled in after its construction are still seen.
  s.Keystore = std::make_shared<OwnAddresses>(mine);
  std::vector<go_protos::HistoryItem> got;
  s.BalanceHistoryAdd = [&](go_protos::HistoryItem it) -> Status {
    got.push_back(std::move(it));
    return {};
  };
  Tx_DepositFreeGas tx;
  tx.Vin.emplace_back().Puk = FgKey('m').substr(32);  // the sender is ours too: not listed
  tx.Hash = "id47";
  tx.Deposit = cfg::FreeGasDeposit;
  for (const auto& a : {mine, other, mine}) tx.Vout.emplace_back().Address = a;
  // A value that must not reach the entry: its Value is expected to stay 0.
  tx.Vout[0].Value = 7;
  tx.CountTxHistory(12, ctx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].IsIn);
  EXPECT_EQ(got[0].Type, 47u);
  EXPECT_EQ(got[0].Txid, "id47");
  EXPECT_EQ(got[0].Height, 12u);
  EXPECT_TRUE(got[0].InAddr.empty());
  EXPECT_EQ(got[0].OutAddr, (std::vector<std::string>{mine.Bytes(), mine.Bytes()}));  // repeats kept
  EXPECT_EQ(got[0].Value, 0u);
  got.clear();
  // Removing the first and last outputs leaves only the foreign address, and then no entry may be
  // added.
  tx.Vout.erase(tx.Vout.begin());
  tx.Vout.pop_back();
  tx.CountTxHistory(12, ctx);  // no output of ours
  EXPECT_TRUE(got.empty());
}

TEST(ChainTxDepositFreeGas, DecodingKeepsDomainsEncodingDropsThem) {
  Tx_DepositFreeGas tx;
  tx.Type = 47;
  tx.Hash = "carried";
  tx.Vin.emplace_back().Nonce = 1;
  tx.Vin_total = 1;
  tx.Vout.emplace_back().Value = 5;
  tx.Vout[0].Domain = "dom.im";
  tx.Vout[0].DomainType = 2;
  tx.Vout_total = 1;
  tx.Deposit = cfg::FreeGasDeposit;
  tx.DepositAddress = FgAddr(FgKey('c'));
  auto bytes = tx.Proto();
  ASSERT_TRUE(bytes.has_value());
  auto back = ParseTxBaseProto(47, &*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The cast proves that class 47 decodes to this type; the fields below can only be read through
  // it.
  auto* got = dynamic_cast<Tx_DepositFreeGas*>(back->get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Hash, "carried");  // the id travels, it is not computed again
  ASSERT_EQ(got->Vout.size(), 1u);
  EXPECT_EQ(got->Vout[0].Value, 5u);
  EXPECT_TRUE(got->Vout[0].Domain.empty());
  EXPECT_EQ(got->Vout[0].DomainType, 0u);
  EXPECT_EQ(got->Deposit, cfg::FreeGasDeposit);
  EXPECT_EQ(got->DepositAddress.Bytes(), tx.DepositAddress.Bytes());
  // Another class's record.
  Tx_DepositFreeGas other;
  // A marker value: it must survive the refused record, showing that ConvertFrom tests the type
  // before it writes the deposit.
  other.Deposit = 1;
  go_protos::TxDepositFreeGas rec;
  rec.TxBase = go_protos::TxBase{};
  rec.TxBase->Type = 4;
  EXPECT_EQ(other.ConvertFrom(rec).error(), kErrTxTypeError);
  EXPECT_EQ(other.Deposit, 1u);
}

}  // namespace
}  // namespace zelb_chain::mining
