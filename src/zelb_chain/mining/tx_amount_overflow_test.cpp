// Amounts whose sum passes 64 bits: every class that adds a transaction's gas
// and outputs refuses them in its check, never spends or counts a wrapped
// total, and a block that carries one moves no coin.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "keystore/adapter/crypto/address_coin.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/storage/chain_stores_testing.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger_steps.h"
#include "zelb_chain/mining/tx/free_gas.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/testing/order_txs.h"
#include "zelb_chain/mining/testing/token_world.h"
#include "zelb_chain/mining/pool/tx_address_bind.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/pool/tx_multsign.h"
#include "zelb_chain/mining/tx/tx_pay.h"
#include "zelb_chain/mining/tx/tx_reward.h"

namespace zelb_chain::mining {
namespace amount_overflow_test {
namespace {

namespace cfg = zelb_chain::config;
using testutil::ChainHarness;
using testutil::HarnessOptions;
using testutil::KeyOf;
using Key = testutil::TestKey;

// 62 outputs of kBig (each below the largest balance an address may hold)
// and a gas of 1,000 add up to 2^64 + 1,046 (python3:
// 62 * 297528130221121801 + 1000 - 2**64 == 1046).
constexpr uint64_t kBig = 297'528'130'221'121'801ULL;
constexpr size_t kBigOutputs = 62;
constexpr uint64_t kGas = 1000;
constexpr uint64_t kWrapped = 1046;

std::vector<uint64_t> BigOutputs() { return std::vector<uint64_t>(kBigOutputs, kBig); }

// The gas that makes gas + value wrap to kWrapped.
uint64_t WrappingGas(uint64_t value) { return UINT64_MAX - value + 1 + kWrapped; }

// Distinct per seed and index: no recipient holds anything before.
AddressCoin Recipient(char seed, size_t i) {
  std::string key(32, seed);
  key[0] = static_cast<char>(i);
  return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), key);
}

void Fill(TxBase& tx, const std::string& puk, BigNonce nonce, uint64_t gas, const std::vector<uint64_t>& values,
          char seed = '\x2c') {
  Vin in;
  in.Puk = puk;
  in.Nonce = std::move(nonce);
  tx.Vin.push_back(std::move(in));
  tx.Vin_total = 1;
  for (size_t i = 0; i < values.size(); ++i) {
    Vout o;
    o.Address = Recipient(seed, i);
    o.Value = values[i];
    tx.Vout.push_back(std::move(o));
  }
  tx.Vout_total = values.size();
  tx.Gas = gas;
  tx.LockHeight = 1'000'000;
}

template <class T>
std::shared_ptr<T> Signed(std::shared_ptr<T> tx, const Key& k) {
  tx->SetSign(0, *tx->GetSign(k.prk, 0));
  tx->BuildHash();
  return tx;
}

std::vector<Key> Members() { return {KeyOf(61, '\x5e'), KeyOf(62, '\x5e'), KeyOf(63, '\x5e')}; }

std::vector<std::string> Puks(const std::vector<Key>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.puk);
  return out;
}

// The stored set of ms (random number 258) and its address.
AddressCoin StoreSet(const std::vector<Key>& ms) {
  MultsignSet s;
  s.Puks = Puks(ms);
  s.RandNum = NonceBytes(258);
  s.MultAddress = MultAddressOf(mergePublicKeys(s));
  SaveMultsignAddrSet(db::ProcessStores(), s);
  return s.MultAddress;
}

// A class-45 or class-46 transaction of the stored set of ms, signed by
// every member.
template <class T>
std::shared_ptr<T> MultTx(const std::vector<Key>& ms, BigNonce nonce, uint64_t gas, const std::vector<uint64_t>& values,
                          char seed = '\x2c') {
  auto tx = std::make_shared<T>();
  const std::string merged = mergePublicKeys(258, Puks(ms));
  Fill(*tx, merged, std::move(nonce), gas, values, seed);
  tx->MultAddress = MultAddressOf(merged);
  for (const auto& m : ms) tx->MultVins.emplace_back().Puk = m.puk;
  for (size_t i = 0; i < ms.size(); ++i) tx->MultVins[i].Sign = *tx->GetSign(ms[i].prk, i);
  tx->BuildHash();
  return tx;
}

// Collects what a class hands the ledger's sink.
struct Entries final : TxItemSink {
  size_t changes = 0, nonces = 0;
  void Change(const std::string&, uint64_t, int64_t) override { ++changes; }
  void Nonce(const std::string&, const BigNonce&) override { ++nonces; }
};

class AmountOverflow : public ::testing::Test {
 public:
  evm::storage::testing::ChainStores stores_;
};

// One row per class whose spend or count adds gas and outputs: the honest
// transaction passes its check and counts; the one whose total passes 64
// bits is refused, spends all there is and counts nothing.
TEST_F(AmountOverflow, EveryClassThatSumsAmountsRefusesAWrappingTotal) {
  const Key k = KeyOf(51, '\x5e');
  const auto ms = Members();
  const AddressCoin mult = StoreSet(ms);
  struct Row {
    const char* name;
    std::function<TxItrPtr(bool hostile)> make;
    uint64_t countHeight = 5;
    bool spendSaturates = true;  // the class's spend adds what wraps
  };
  const std::vector<Row> rows = {
      {"pay (4)",
       [&](bool hostile) -> TxItrPtr {
         auto tx = std::make_shared<Tx_Pay>();
         Fill(*tx, k.puk, 1, kGas, hostile ? BigOutputs() : std::vector<uint64_t>{10, 20});
         return Signed(tx, k);
       }},
      {"vote reward (16)",
       [&](bool hostile) -> TxItrPtr {
         auto tx = std::make_shared<Tx_Vote_Reward>();
         Fill(*tx, k.puk, 1, kGas, hostile ? BigOutputs() : std::vector<uint64_t>{10, 20});
         tx->StartHeight = 10;
         tx->EndHeight = 20;
         return Signed(tx, k);
       }},
      {"multi-signature payment (45)",
       [&](bool hostile) -> TxItrPtr {
         return MultTx<Tx_Multsign_Pay>(ms, 1, kGas, hostile ? BigOutputs() : std::vector<uint64_t>{10, 20});
       }},
      {"multi-signature name registration (46)",
       [&](bool hostile) -> TxItrPtr {
         auto tx = MultTx<Tx_Multsign_Name>(ms, 1, kGas, hostile ? BigOutputs() : std::vector<uint64_t>{10, 20});
         tx->NameActionType = 1;
         tx->Hash.clear();
         for (size_t i = 0; i < ms.size(); ++i) tx->MultVins[i].Sign = *tx->GetSign(ms[i].prk, i);
         tx->BuildHash();
         return tx;
       }},
      {"multi-signature set (44)",
       [&](bool hostile) -> TxItrPtr {
         auto tx = std::make_shared<Tx_Multsign_Addr>();
         Fill(*tx, k.puk, 1, kGas, hostile ? BigOutputs() : std::vector<uint64_t>{10, 20});
         tx->MultAddress = mult;
         for (const auto& m : ms) tx->MultVins.emplace_back().Puk = m.puk;
         tx->RandNum = 258;
         return Signed(tx, k);
       }},
      {"address transfer (42)",
       [&](bool hostile) -> TxItrPtr {
         auto tx = std::make_shared<Tx_address_transfer>();
         Fill(*tx, k.puk, 1, kGas, hostile ? BigOutputs() : std::vector<uint64_t>{10, 20});
         tx->PayAddress = Recipient('\x2d', 0);
         return Signed(tx, k);
       },
       5, false},
      {"contract outputs (20)",
       [&](bool hostile) -> TxItrPtr {
         auto tx = std::make_shared<Tx_Contract>();
         Fill(*tx, k.puk, 1, kGas, hostile ? BigOutputs() : std::vector<uint64_t>{10});
         tx->Action = "call";
         tx->GasPrice = 1;
         return Signed(tx, k);
       }},
      {"contract gas times its price (20)",
       [&](bool hostile) -> TxItrPtr {
         auto tx = std::make_shared<Tx_Contract>();
         // 2^32 * 2^32 is 2^64, which wraps to nothing.
         Fill(*tx, k.puk, 1, hostile ? uint64_t{1} << 32 : kGas, {10});
         tx->Action = "call";
         tx->GasPrice = hostile ? uint64_t{1} << 32 : 1;
         return Signed(tx, k);
       }},
      {"witness deposit (2)",
       [&](bool hostile) -> TxItrPtr {
         auto tx = std::make_shared<Tx_deposit_in>();
         Fill(*tx, k.puk, 1, hostile ? WrappingGas(cfg::Mining_deposit) : kGas, {cfg::Mining_deposit});
         tx->Puk = k.puk;
         return Signed(tx, k);
       }},
      {"light node deposit (7)",
       [&](bool hostile) -> TxItrPtr {
         auto tx = std::make_shared<Tx_vote_in>();
         Fill(*tx, k.puk, 1, hostile ? WrappingGas(cfg::Mining_light_min) : kGas, {cfg::Mining_light_min});
         tx->VoteType = 3;
         return Signed(tx, k);
       }},
      {"free-gas deposit (47)",
       [&](bool hostile) -> TxItrPtr {
         auto tx = std::make_shared<Tx_DepositFreeGas>();
         Fill(*tx, k.puk, 1, hostile ? WrappingGas(cfg::FreeGasDeposit) : kGas, {});
         tx->DepositAddress = k.addr;
         tx->Deposit = cfg::FreeGasDeposit;
         return Signed(tx, k);
       },
       5, false},
      {"block reward (1)",
       [&](bool hostile) -> TxItrPtr {
         auto tx = std::make_shared<Tx_reward>();
         Fill(*tx, k.puk, 0, 0, hostile ? BigOutputs() : std::vector<uint64_t>{10, 20});
         return Signed(tx, k);
       },
       1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto honest = r.make(false);
    auto s = honest->CheckSign(TxContext{.Stores = db::ProcessStores()});
    EXPECT_TRUE(s.has_value()) << s.error().message();
    EXPECT_FALSE(honest->CountTxItemsNew(r.countHeight).AddItems.empty());

    auto tx = r.make(true);
    s = tx->CheckSign(TxContext{.Stores = db::ProcessStores()});
    EXPECT_FALSE(s.has_value()) << "the check took it";
    if (!s) EXPECT_EQ(s.error(), cfg::ERROR_params_fail) << s.error().message();
    if (r.spendSaturates) EXPECT_EQ(tx->GetSpend(), UINT64_MAX);
    EXPECT_NE(tx->GetSpend(), kWrapped);
    // Counting moves nothing for it, whatever carried it there.
    const TxItemCountMap m = tx->CountTxItemsNew(r.countHeight);
    EXPECT_TRUE(m.AddItems.empty()) << m.AddItems.size();
    EXPECT_TRUE(m.Nonce.empty());
    Entries got;
    if (tx->CountTxItemsInto(r.countHeight, got)) {
      EXPECT_EQ(got.changes, 0u);
      EXPECT_EQ(got.nonces, 0u);
    }
  }
}

// Random blocks of honest and hostile payments of three classes, counted
// over real stores: after every block each account holds what a plain
// model of the honest transactions says, so the coin present falls by the
// honest gas alone and the hostile transactions move nothing.
TEST_F(AmountOverflow, CountingConservesCoinOverRandomHonestAndHostileBlocks) {
  std::mt19937_64 rng(118);
  const auto ms = Members();
  const AddressCoin mult = StoreSet(ms);
  std::vector<Key> keys;
  for (uint64_t i = 0; i < 6; ++i) keys.push_back(KeyOf(80 + i, '\x5e'));
  std::vector<AddressCoin> accounts;
  for (const auto& k : keys) accounts.push_back(k.addr);
  accounts.push_back(mult);
  std::map<std::string, uint64_t> model;
  for (const auto& a : accounts) {
    const uint64_t b = 1'000'000 + rng() % 1'000'000'000;
    ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), a.Bytes(), b));
    model[a.Bytes()] = b;
  }
  auto total = [&] {
    BigNonce sum = 0;
    for (const auto& a : accounts) sum += db::GetNotSpendBalance(db::ProcessStores(), a.Bytes()).second;
    return sum;
  };
  BalanceManager ledger{NewLedgerSteps()};
  ledger.Chain().Stores = db::ProcessStores();
  BigNonce coin = total();
  uint64_t nonce = 0;
  size_t hostileSeen = 0;
  for (uint64_t height = 2; height < 42; ++height) {
    SCOPED_TRACE(height);
    BlockHeadVO b;
    b.BH.Height = height;
    std::map<std::string, uint64_t> want = model;
    uint64_t gasPaid = 0;
    const size_t n = 1 + rng() % 6;
    for (size_t t = 0; t < n; ++t) {
      const size_t from = rng() % accounts.size();
      const std::string& sender = accounts[from].Bytes();
      const bool hostile = rng() % 3 == 0;
      const uint64_t gas = 500 + rng() % 1000;
      std::vector<uint64_t> values;
      if (hostile) {
        // Outputs each below the cap of an address whose sum with the gas
        // passes 64 bits, or what a balance change carries, by a little.
        const bool wraps = rng() % 2 == 0;
        const uint64_t past = wraps ? UINT64_MAX : kMaxTxAmount;
        const size_t k = (wraps ? 62 : 31) + rng() % 30;
        values.assign(k, past / k + 1 + rng() % 1000);
      } else {
        const size_t outs = 1 + rng() % 5;
        for (size_t o = 0; o < outs; ++o) values.push_back(1 + rng() % std::max<uint64_t>(1, model[sender] / 64));
      }
      const bool isMult = from == accounts.size() - 1;
      TxItrPtr tx;
      if (isMult) {
        tx = MultTx<Tx_Multsign_Pay>(ms, ++nonce, gas, values);
      } else if (rng() % 2 == 0) {
        auto p = std::make_shared<Tx_Pay>();
        Fill(*p, keys[from].puk, ++nonce, gas, values);
        tx = p;
      } else {
        auto r = std::make_shared<Tx_Vote_Reward>();
        Fill(*r, keys[from].puk, ++nonce, gas, values);
        tx = r;
      }
      // Recipients among the accounts, so that the coin stays among them.
      for (auto& v : tx->GetVout()) v.Address = accounts[rng() % accounts.size()];
      tx->GetHash().clear();
      if (auto* m = dynamic_cast<TxMultsignBase*>(tx.get())) {
        for (size_t i = 0; i < ms.size(); ++i) m->MultVins[i].Sign = *tx->GetSign(ms[i].prk, i);
      } else {
        tx->SetSign(0, *tx->GetSign(keys[from].prk, 0));
      }
      tx->BuildHash();
      auto s = tx->CheckSign(TxContext{.Stores = db::ProcessStores()});
      EXPECT_EQ(s.has_value(), !hostile) << (s ? "" : s.error().message());
      b.Txs.push_back(tx);
      if (hostile) {
        ++hostileSeen;
        continue;
      }
      uint64_t spent = gas;
      for (const auto& v : tx->GetVout()) {
        want[v.Address.Bytes()] += v.Value;
        spent += v.Value;
      }
      want[sender] -= spent;
      model[sender] -= spent;  // what later transactions of the block may still spend
      gasPaid += gas;
    }
    model = want;
    ASSERT_TRUE(ledger.CountBalancesNew(b).has_value());
    for (const auto& a : accounts) {
      EXPECT_EQ(db::GetNotSpendBalance(db::ProcessStores(), a.Bytes()).second, model[a.Bytes()]) << a.B58String();
    }
    coin -= gasPaid;
    EXPECT_EQ(total(), coin);
  }
  EXPECT_GT(hostileSeen, 10u);
}

// A sender holding 1,046 offers 62 outputs of kBig with a gas of 1,000:
// the block that carries it is refused, and a block counted without its
// checks moves nothing. Every recipient and the sender are looked at after
// the block's group is counted.
TEST(ChainAmountOverflow, ABlockWithAWrappingTotalCreditsNothing) {
  struct Row {
    const char* name;
    // The transaction from the harness's user 0 (or the set it prepares)
    // and the address charged for it.
    std::function<std::pair<TxItrPtr, AddressCoin>(ChainHarness&, char seed)> make;
  };
  const std::vector<Row> rows = {
      {"pay",
       [](ChainHarness& h, char seed) {
         const auto& u = h.users[0];
         auto tx = std::make_shared<Tx_Pay>();
         Fill(*tx, u.puk, ++h.nonces[0], kGas, BigOutputs(), seed);
         tx->SetSign(0, *tx->GetSign(u.prk, 0));
         tx->BuildHash();
         return std::pair<TxItrPtr, AddressCoin>(tx, u.addr);
       }},
      {"vote reward",
       [](ChainHarness& h, char seed) {
         const auto& u = h.users[0];
         auto tx = std::make_shared<Tx_Vote_Reward>();
         Fill(*tx, u.puk, ++h.nonces[0], kGas, BigOutputs(), seed);
         tx->StartHeight = 1;
         tx->EndHeight = 2;
         tx->SetSign(0, *tx->GetSign(u.prk, 0));
         tx->BuildHash();
         return std::pair<TxItrPtr, AddressCoin>(tx, u.addr);
       }},
      {"multi-signature payment",
       [](ChainHarness&, char seed) {
         const auto ms = Members();
         const AddressCoin mult = StoreSet(ms);
         EXPECT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), mult.Bytes(), kWrapped));
         auto tx = MultTx<Tx_Multsign_Pay>(ms, 1, kGas, BigOutputs(), seed);
         return std::pair<TxItrPtr, AddressCoin>(tx, mult);
       }},
  };
  auto balance = [](const AddressCoin& a) { return db::GetNotSpendBalance(db::ProcessStores(), a.Bytes()).second; };
  char fill = '\x1a';
  char seed = '\x30';
  for (const auto& r : rows) {
    for (bool imported : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (imported ? ", imported" : ", counted straight"));
      ChainHarness h(HarnessOptions{.users = 1, .userBalance = kWrapped, .fill = fill++});
      h.Start();
      ASSERT_TRUE(h.ImportNext().has_value());
      ++seed;
      auto [tx, sender] = r.make(h, seed);
      ASSERT_EQ(balance(sender), kWrapped);
      if (imported) {
        auto st = h.Import(h.Next({tx}));
        EXPECT_FALSE(st.has_value()) << "the block was taken";
        for (int i = 0; i < 4; ++i) {
          auto next = h.ImportNext();
          ASSERT_TRUE(next.has_value()) << next.error().message();
        }
        ASSERT_GE(h.chain->GetCurrentBlock(), 4u);
      } else {
        BlockHeadVO b;
        b.BH.Height = h.chain->GetCurrentBlock() + 1;
        b.Txs = {tx};
        ASSERT_TRUE(h.chain->GetBalance().CountBalancesNew(b).has_value());
      }
      BigNonce credited = 0;
      for (size_t i = 0; i < kBigOutputs; ++i) credited += balance(Recipient(seed, i));
      EXPECT_EQ(credited, 0);
      EXPECT_EQ(balance(sender), kWrapped);
    }
  }
}

}  // namespace
}  // namespace amount_overflow_test
}  // namespace zelb_chain::mining

namespace zelb_chain::mining {
namespace amount_overflow_test {
namespace {

// A gas past 2^63 - 1 would count as a credit to its payer in the classes
// that charge gas alone: each class's check refuses it, and takes the same
// transaction with a plain gas.
TEST(ChainAmountOverflow, GasPastWhatABalanceChangeChargesIsRefusedByEveryClass) {
  const auto seeded = testutil::SeedChainKey(0x51);
  const auto other = testutil::SeedChainKey(0x52);
  const std::string tok(20, '\x33');
  struct Row {
    const char* name;
    std::function<TxItrPtr(uint64_t gas)> make;
  };
  const Row rows[] = {
      {"token payment", [&](uint64_t gas) { return testutil::MakePay(seeded, tok, {1}, other.addr, 1, gas); }},
      {"new order",
       [&](uint64_t gas) {
         return testutil::MakeOrder(seeded, seeded, {.buy = false, .price = 1, .a = 1, .b = 1, .tokenA = tok, .tokenB = {}},
                                    "o", 1, gas);
       }},
      {"cancel", [&](uint64_t gas) { return testutil::MakeCancel(seeded, seeded, {std::string(32, '\x01')}, 1, gas); }},
      {"swap receiver",
       [&](uint64_t gas) {
         auto offer = testutil::MakeOffer(other, tok, "", 10, 10);
         return testutil::MakeReceiver(*offer, seeded, 10, 1, gas);
       }},
  };
  const uint64_t past = uint64_t{1} << 63;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto plain = r.make(10);
    auto ok = plain->CheckSign(TxContext{.Stores = db::ProcessStores()});
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    auto hostile = r.make(past + 1);
    auto st = hostile->CheckSign(TxContext{.Stores = db::ProcessStores()});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), cfg::ERROR_params_fail);
  }
}

}  // namespace
}  // namespace amount_overflow_test
}  // namespace zelb_chain::mining
