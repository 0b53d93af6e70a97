// The coin and tokens a block's transactions take, charged at import as
// counting will take them: every class's coin debit (outputs, promised
// amounts, gas), the coin open orders lock, and what the uncounted blocks
// below have taken already. Each hostile row made coin or tokens from
// nothing once counted.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/pool/chain_query.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/testing/order_txs.h"
#include "zelb_chain/mining/testing/token_world.h"
#include "zelb_chain/mining/token/token.h"
#include "zelb_chain/mining/gate/tx_check.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/gate/unpacked_tx.h"

namespace zelb_chain::mining {
namespace import_charges_test {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::LogCapture;
using testutil::ChainHarness;
using testutil::ChainKey;

uint64_t Coin(const AddressCoin& a) { return db::GetNotSpendBalance(db::ProcessStores(), a.Bytes()).second; }

// A harness past its first groups, with the token classes registered.
struct World {
  ChainHarness h{testutil::HarnessOptions{.fill = '\x63'}};
  const std::string tok = std::string(20, '\x3c');
  uint64_t next = 9000;
  std::vector<ChainKey> keys;  // those Funded made, in order

  World() {
    h.Start();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(h.ImportNext().has_value());
    InitTokens();
  }
  // A key outside the genesis holding `coin` and `tokens` of tok.
  ChainKey Funded(uint64_t coin, uint64_t tokens = 0) {
    auto k = testutil::KeyOf(next++, '\x63');
    EXPECT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), k.addr.Bytes(), coin));
    if (tokens) EXPECT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), tok, k.addr.Bytes(), BigInt(tokens)));
    keys.push_back(ChainKey{k.prk, k.puk, k.addr});
    return keys.back();
  }
  std::shared_ptr<Tx_Pay> Pay(const ChainKey& k, uint64_t value, const AddressCoin& to, BigNonce nonce) {
    Vout v;
    v.Address = to;
    v.Value = value;
    return ChainHarness::PayOuts(testutil::TestKey{k.prk, k.puk, k.addr}, nonce, {v}, 10);
  }
  // Imports the next block of txs; the import's result.
  Status Import(std::vector<TxItrPtr> txs) {
    auto s = h.Next(std::move(txs));
    return h.Import(s);
  }
};

struct Row {
  const char* name;
  // Transactions of the blocks imported before (each must import, none
  // counted before the last), then those of the block that must be refused.
  std::function<std::vector<std::vector<TxItrPtr>>(World&)> before;
  std::function<std::vector<TxItrPtr>(World&)> block;
  std::string why;
};

TEST(ChainImportCharges, WhatCountingWouldTakeBeyondTheSpendableIsRefused) {
  const std::vector<Row> rows = {
      {"a swap receiver dealing an unfunded promoter's coin", nullptr,
       [](World& w) -> std::vector<TxItrPtr> {
         // 5,000,000 coin offered by a holder of 1,000,000, for 100 of the token.
         auto promoter = w.Funded(1'000'000);
         auto receiver = w.Funded(1'000, 100);
         auto offer = testutil::MakeOffer(promoter, "", w.tok, 5'000'000, 100, 1'000'000, 999'999);
         return {testutil::MakeReceiver(*offer, receiver, 100, 1)};
       },
       "余额不足"},
      {"a swap receiver beside the promoter's own pay of that coin", nullptr,
       [](World& w) -> std::vector<TxItrPtr> {
         auto promoter = w.Funded(1'000'000);
         auto receiver = w.Funded(1'000, 100);
         auto offer = testutil::MakeOffer(promoter, "", w.tok, 500'000, 100, 1'000'000, 999'999);
         return {testutil::MakeReceiver(*offer, receiver, 100, 1), w.Pay(promoter, 999'000, receiver.addr, 1)};
       },
       "余额不足"},
      {"a swap receiver paying coin it does not hold", nullptr,
       [](World& w) -> std::vector<TxItrPtr> {
         auto promoter = w.Funded(1'000, 100);
         auto receiver = w.Funded(1'000);
         // 100 of the token for 50,000 coin.
         auto offer = testutil::MakeOffer(promoter, w.tok, "", 100, 50'000, 1'000'000, 999'999);
         return {testutil::MakeReceiver(*offer, receiver, 50'000, 1)};
       },
       "余额不足"},
      {"a token payment's gas from an address holding 5", nullptr,
       [](World& w) -> std::vector<TxItrPtr> {
         auto k = w.Funded(5, 100);
         return {testutil::MakePay(k, w.tok, {1}, w.h.users[1].addr, 1, 3'000)};
       },
       "余额不足"},
      {"a sell order's gas from an address holding 5", nullptr,
       [](World& w) -> std::vector<TxItrPtr> {
         auto k = w.Funded(5, 100);
         return {testutil::MakeOrder(k, k, {.buy = false, .price = 1, .a = 10, .b = 10, .tokenA = w.tok, .tokenB = {}},
                                     "sell", 1, 3'000)};
       },
       "余额不足"},
      {"a cancel's gas from an address holding 5", nullptr,
       [](World& w) -> std::vector<TxItrPtr> {
         auto k = w.Funded(5);
         return {testutil::MakeCancel(k, k, {std::string(32, '\x01')}, 1, 3'000)};
       },
       "余额不足"},
      {"a pay of coin an open buy order locks", nullptr,
       [](World& w) -> std::vector<TxItrPtr> {
         auto k = w.Funded(1'000'000);
         EXPECT_TRUE(AddTokenLocked(db::ProcessStores(), {}, k.addr, BigInt(1'000'000)));
         return {w.Pay(k, 999'000, w.h.users[1].addr, 1)};
       },
       "余额不足"},
      {"a coin buy order beside a pay of the same coin", nullptr,
       [](World& w) -> std::vector<TxItrPtr> {
         auto k = w.Funded(1'000'000);
         return {testutil::MakeOrder(k, k, {.buy = true, .price = 1, .a = 900'000, .b = 900'000, .tokenA = w.tok,
                                            .tokenB = {}},
                                     "buy", 1),
                 w.Pay(k, 900'000, w.h.users[1].addr, 2)};
       },
       "余额不足"},
      {"a pay of coin an uncounted block below spent",
       [](World& w) -> std::vector<std::vector<TxItrPtr>> {
         return {{w.Pay(w.Funded(1'000'000), 900'000, w.h.users[1].addr, 1)}};
       },
       [](World& w) -> std::vector<TxItrPtr> { return {w.Pay(w.keys.at(0), 900'000, w.h.users[1].addr, 2)}; },
       "余额不足"},
      {"a token payment of tokens an uncounted block below spent",
       [](World& w) -> std::vector<std::vector<TxItrPtr>> {
         auto k = w.Funded(1'000'000, 1'000);
         return {{testutil::MakePay(k, w.tok, {900}, w.h.users[1].addr, 1)}};
       },
       [](World& w) -> std::vector<TxItrPtr> {
         return {testutil::MakePay(w.keys.at(0), w.tok, {800, 100}, w.h.users[1].addr, 2)};
       },
       "token balance is not enough"},
      {"an offer dealt in full again after an uncounted block dealt it",
       [](World& w) -> std::vector<std::vector<TxItrPtr>> {
         auto promoter = w.Funded(1'000, 100);
         auto receiver = w.Funded(1'000'000);
         auto offer = testutil::MakeOffer(promoter, w.tok, "", 100, 50'000, 1'000'000, 999'999);
         return {{testutil::MakeReceiver(*offer, receiver, 50'000, 1)}};
       },
       [](World& w) -> std::vector<TxItrPtr> {
         // The same offer, dealt by another receiver.
         auto offer = testutil::MakeOffer(w.keys.at(0), w.tok, "", 100, 50'000, 1'000'000, 999'999);
         return {testutil::MakeReceiver(*offer, w.Funded(1'000'000), 50'000, 1)};
       },
       "token balance is not enough"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    World w;
    if (r.before) {
      for (auto& txs : r.before(w)) {
        const uint64_t at = w.h.lastHeight + 1;
        auto st = w.Import(txs);
        ASSERT_TRUE(st.has_value()) << st.error().message();
        ASSERT_EQ(w.h.lastHeight, at);
        // Still uncounted when the next block comes.
        ASSERT_LT(w.h.chain->GetCurrentBlock(), at);
      }
    }
    auto txs = r.block(w);
    LogCapture log;
    auto s = w.h.Next(txs);
    auto st = w.h.Import(s);
    if (st.has_value()) {
      ADD_FAILURE() << "imported";
      continue;
    }
    EXPECT_EQ(st.error(), ERROR_import_block_illegal_tx);
    EXPECT_NE(log.Text().find(r.why), std::string::npos) << log.Text().substr(0, 3000);
    EXPECT_EQ(s.slot->Block, nullptr);
  }
}

// What the spendable balances leave is still taken: the rows above within
// the balance import and count, and move exactly what they say.
TEST(ChainImportCharges, WithinTheSpendableBalanceBlocksImportAndCount) {
  World w;
  auto promoter = w.Funded(1'000'000);
  auto receiver = w.Funded(1'000, 100);
  auto payer = w.Funded(1'000'000, 1'000);
  auto offer = testutil::MakeOffer(promoter, "", w.tok, 500'000, 100, 1'000'000, 999'999);
  const AddressCoin sink = w.h.users[1].addr;
  const uint64_t sinkBefore = Coin(sink);
  // Block k: the deal and a pay; block k+1, uncounted k below: the rest.
  ASSERT_TRUE(w.Import({testutil::MakeReceiver(*offer, receiver, 100, 1), w.Pay(payer, 600'000, sink, 1)}));
  const uint64_t k = w.h.lastHeight;
  ASSERT_LT(w.h.chain->GetCurrentBlock(), k);
  auto st = w.Import({w.Pay(promoter, 499'000, sink, 1), w.Pay(payer, 399'000, sink, 2),
                      testutil::MakePay(payer, w.tok, {1'000}, sink, 3)});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const uint64_t top = w.h.lastHeight;
  for (int i = 0; i < 10 && w.h.chain->GetCurrentBlock() < top; ++i) ASSERT_TRUE(w.h.ImportNext().has_value());
  ASSERT_GE(w.h.chain->GetCurrentBlock(), top);
  // Gas is 10 a transaction.
  EXPECT_EQ(Coin(promoter.addr), 1'000'000 - 500'000 - 499'000 - 10);
  EXPECT_EQ(Coin(receiver.addr), 1'000 + 500'000 - 10);
  EXPECT_EQ(Coin(payer.addr), 1'000'000 - 600'000 - 399'000 - 3 * 10);
  EXPECT_EQ(Coin(sink), sinkBefore + 600'000 + 499'000 + 399'000);
  EXPECT_EQ(db::getTokenNotSpendBalance(db::ProcessStores(), w.tok, receiver.addr.Bytes()), 0);
  EXPECT_EQ(db::getTokenNotSpendBalance(db::ProcessStores(), w.tok, promoter.addr.Bytes()), 100);
  EXPECT_EQ(db::getTokenNotSpendBalance(db::ProcessStores(), w.tok, sink.Bytes()), 1'000);
}

// The pool's and the import's balances leave out the coin open orders lock.
TEST(ChainImportCharges, LockedCoinIsNotSpendable) {
  World w;
  auto k = w.Funded(1'000'000);
  ASSERT_TRUE(AddTokenLocked(db::ProcessStores(), {}, k.addr, BigInt(600'000)));
  const ChainView view = w.h.chain->View();
  EXPECT_EQ(GetSpendableByAddrOther(view, k.addr), 400'000u);
  EXPECT_EQ(std::get<0>(GetNotspendByAddrOther(view, k.addr)), 400'000u);
  ASSERT_TRUE(AddTokenLocked(db::ProcessStores(), {}, k.addr, BigInt(2'000'000)));
  EXPECT_EQ(GetSpendableByAddrOther(view, k.addr), 0u);
  EXPECT_EQ(std::get<0>(GetNotspendByAddrOther(view, k.addr)), 0u);
}

// The pool holds an offer's coin for it: the promoter's pay of that coin
// beside the pending offer is not admitted, one within what is left is.
TEST(ChainImportCharges, ThePoolKeepsAnOffersCoinForIt) {
  using rive2duraz::engine::testing::Eventually;
  World w;
  testutil::OpenAdmission open;
  InitPoolPackages();
  auto promoter = w.Funded(1'000'000);
  auto offer = testutil::MakeOffer(promoter, "", w.tok, 500'000, 100, 1'000'000, 999'999);
  ASSERT_EQ(checkSwapTxQueue().Put(offer), utils::WaitResult::kReady);
  auto& pool = w.h.chain->GetTransactionManager();
  ASSERT_TRUE(Eventually([&] { return pool.GetUnpackedTransaction().getTokenFrozenBalance({}, promoter.addr) > 0; }));
  EXPECT_EQ(pool.GetUnpackedTransaction().getTokenFrozenBalance({}, promoter.addr), 500'000u);
  auto over = w.Pay(promoter, 999'000, w.h.users[1].addr, 1);
  (void)pool.AddTx(over);
  pool.WaitChecked();
  EXPECT_FALSE(pool.GetUnpackedTransaction().ExistTxByAddrTxid(*over));
  auto within = w.Pay(promoter, 499'000, w.h.users[1].addr, 1);
  ASSERT_TRUE(pool.AddTx(within).has_value());
  pool.WaitChecked();
  EXPECT_TRUE(pool.GetUnpackedTransaction().ExistTxByAddrTxid(*within));
}

}  // namespace
}  // namespace import_charges_test
}  // namespace zelb_chain::mining
