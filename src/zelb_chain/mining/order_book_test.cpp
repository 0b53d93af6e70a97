#include "zelb_chain/mining/token/order_book.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <cmath>
#include <thread>

#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/token/order_decimal.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/testing/order_txs.h"
#include "zelb_chain/mining/testing/token_world.h"
#include "zelb_chain/protos/go_protos/tx_token_order.pb.h"

namespace zelb_chain::mining {
namespace order_book_test {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::LogCapture;
using testutil::CachedKeys;
using testutil::ChainKey;
using testutil::FeedBook;
using testutil::MakeCancel;
using testutil::MakeOrder;
using testutil::MakeSwapOrder;
using testutil::OrderFields;
using testutil::SeedChainKey;
using testutil::TokenKeys;
using testutil::TokenWorld;

const std::string kTokenA(40, 'A');
const std::string kTokenB(40, 'B');

class OrderBookTest : public ::testing::Test {
 protected:
  OrderBookTest() : w("order book") {
    w.keys->keys = {coinbase, seller, buyer, other};
    w.SetLastBlock(50);
    for (const auto* k : {&seller, &buyer, &other}) w.SetCoin(k->addr, 1'000'000);
  }

  // Ids differ by their payload; the order book keys orders by id.
  std::string Fresh() { return "order book " + std::to_string(n_++); }
  std::shared_ptr<TxTokenNewOrder> Sell(double price, uint64_t a, uint64_t b, const ChainKey* k = nullptr) {
    const ChainKey& owner = k ? *k : seller;
    return MakeOrder(owner, owner,
                     {.buy = false, .price = price, .a = a, .b = b, .tokenA = kTokenA, .tokenB = kTokenB}, Fresh(),
                     ++nonce_[owner.addr.Bytes()]);
  }
  std::shared_ptr<TxTokenNewOrder> Buy(double price, uint64_t a, uint64_t b, const ChainKey* k = nullptr) {
    const ChainKey& owner = k ? *k : buyer;
    return MakeOrder(owner, owner, {.buy = true, .price = price, .a = a, .b = b, .tokenA = kTokenA, .tokenB = kTokenB},
                     Fresh(), ++nonce_[owner.addr.Bytes()]);
  }
  std::unique_ptr<OrderBook> NewBook(std::shared_ptr<keystore::adapter::KeystoreInterface> ks = nullptr) {
    return std::make_unique<OrderBook>(
        OrderBookChain{.Keystore = ks ? ks : w.keys,
                       .LastBlockHeight = [] { return std::optional<uint64_t>(50); },
                       .Stores = w.Stores()});
  }
  std::vector<SwapTxCache> Cached(const OrderBook& b) { return b.CachedSwaps(); }
  // Counts a block through the ledger, as the chain does.
  void Count(std::vector<TxItrPtr> txs) {
    BlockHeadVO b = testutil::BlockOf(std::move(txs), ++height_);
    ASSERT_TRUE(w.ledger->CountBalanceForBlock(b));
  }

  ChainKey coinbase = SeedChainKey(0x80), seller = SeedChainKey(0x81), buyer = SeedChainKey(0x82),
           other = SeedChainKey(0x83);
  TokenWorld w;

 private:
  int n_ = 0;
  std::map<std::string, uint64_t> nonce_;
  uint64_t height_ = 10;
};

// ---- matching

TEST_F(OrderBookTest, PricesMeetAtOrAboveTheSell) {
  struct Case {
    double buy, sell;
    size_t swaps;
  };
  for (const Case& c : {Case{2.0, 2.0, 1}, Case{1.9, 2.0, 0}, Case{2.1, 2.0, 1}}) {
    SCOPED_TRACE(std::to_string(c.buy) + " " + std::to_string(c.sell));
    auto book = NewBook();
    FeedBook(*book, {Buy(c.buy, 10, 21), Sell(c.sell, 10, 20)});
    EXPECT_EQ(Cached(*book).size(), c.swaps);
  }
}

TEST_F(OrderBookTest, TheRestingOrderSetsTheDealsPrice) {
  auto book = NewBook();
  auto sell = Sell(1.5, 3, 5);
  FeedBook(*book, {sell});
  EXPECT_TRUE(Cached(*book).empty());
  EXPECT_EQ(book->NewOrdersCount(), 0u);
  auto buy = Buy(2.0, 3, 6);
  FeedBook(*book, {buy});
  auto c = Cached(*book);
  ASSERT_EQ(c.size(), 1u);
  TxTokenSwapOrder& s = *c[0].Tx;
  EXPECT_EQ(s.OrderID1, sell->Hash);
  EXPECT_EQ(s.OrderID2, buy->Hash);
  // 3 × 1.5 = 4.5, truncated.
  EXPECT_EQ(s.TokenAAmount, 3);
  EXPECT_EQ(s.TokenBAmount, 4);
  EXPECT_FALSE(c[0].IsPackage);
  EXPECT_EQ(s.Vin[0].Puk, coinbase.puk);
  EXPECT_EQ(s.LockHeight, 350u);
  EXPECT_TRUE(s.CheckSign({}));
}

TEST_F(OrderBookTest, InOneBlockTheLaterOrderIsSecond) {
  for (bool buyFirst : {true, false}) {
    SCOPED_TRACE(buyFirst ? "buy entered first" : "sell entered first");
    auto book = NewBook();
    auto buy = Buy(2.0, 3, 6);
    auto sell = Sell(1.5, 3, 5);
    FeedBook(*book, buyFirst ? std::vector<TxItrPtr>{buy, sell} : std::vector<TxItrPtr>{sell, buy});
    auto c = Cached(*book);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].Tx->OrderID1, buyFirst ? buy->Hash : sell->Hash);
    EXPECT_EQ(c[0].Tx->OrderID2, buyFirst ? sell->Hash : buy->Hash);
    EXPECT_EQ(c[0].Tx->TokenBAmount, buyFirst ? 6 : 4);
  }
}

TEST_F(OrderBookTest, AnExpiredMatchComesBackAtTheSellersPrice) {
  auto book = NewBook();
  auto buy = Buy(2.0, 3, 6);
  auto sell = Sell(1.5, 3, 5);
  FeedBook(*book, {buy, sell});
  auto c = Cached(*book);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(book->GetOrder(buy->Hash)->PendingTokenAAmount, 0);
  EXPECT_EQ(book->GetOrder(buy->Hash)->PromisedTokenBAmount, 6);
  // Not yet at its lock height, then at it.
  book->CleanOverTime(c[0].Tx->LockHeight - 1);
  EXPECT_EQ(Cached(*book).size(), 1u);
  book->CleanOverTime(c[0].Tx->LockHeight);
  EXPECT_TRUE(Cached(*book).empty());
  EXPECT_EQ(book->GetOrder(buy->Hash)->PendingTokenAAmount, 3);
  EXPECT_EQ(book->GetOrder(sell->Hash)->PendingTokenAAmount, 3);
  EXPECT_EQ(book->GetOrder(buy->Hash)->PromisedTokenBAmount, 0);
  // Both orders are older than the last pass now: the sell comes first.
  FeedBook(*book, {});
  c = Cached(*book);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].Tx->OrderID1, sell->Hash);
  EXPECT_EQ(c[0].Tx->TokenBAmount, 4);
}

TEST_F(OrderBookTest, ABuyIsServedByTheCheapestSellersFirst) {
  auto book = NewBook();
  auto dear = Sell(1.2, 4, 5);
  auto cheap = Sell(1.0, 4, 4, &other);
  FeedBook(*book, {dear, cheap});
  auto buy = Buy(2.0, 10, 20);
  FeedBook(*book, {buy});
  auto c = Cached(*book);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].Tx->OrderID1, cheap->Hash);
  EXPECT_EQ(c[0].Tx->TokenAAmount, 4);
  EXPECT_EQ(c[0].Tx->TokenBAmount, 4);
  EXPECT_EQ(c[1].Tx->OrderID1, dear->Hash);
  EXPECT_EQ(c[1].Tx->TokenAAmount, 4);
  EXPECT_EQ(c[1].Tx->TokenBAmount, 4);  // 4.8
  auto o = book->GetOrder(buy->Hash);
  EXPECT_EQ(o->PendingTokenAAmount, 2);
  EXPECT_EQ(o->TokenAAmount, 10);
  // The next pass finds nothing more to promise.
  FeedBook(*book, {});
  EXPECT_EQ(Cached(*book).size(), 2u);
}

TEST_F(OrderBookTest, OrdersOfOtherPairsAndPricesThatAreNotNumbersNeverMeet) {
  const double nan = std::nan("");
  auto book = NewBook();
  // (A, B) and (B, A).
  auto ab = Buy(2.0, 10, 20);
  auto ba = MakeOrder(seller, seller, {.buy = false, .price = 0.5, .a = 10, .b = 5, .tokenA = kTokenB, .tokenB = kTokenA},
                      Fresh(), 50);
  // Two pairs whose ids join into one pool key.
  auto joinedBuy = MakeOrder(buyer, buyer, {.buy = true, .price = 9, .a = 1, .b = 9, .tokenA = "ab", .tokenB = "c"},
                             Fresh(), 51);
  auto joinedSell = MakeOrder(seller, seller, {.buy = false, .price = 1, .a = 1, .b = 1, .tokenA = "a", .tokenB = "bc"},
                              Fresh(), 52);
  FeedBook(*book, {ab, ba, joinedBuy, joinedSell});
  EXPECT_TRUE(Cached(*book).empty());
  EXPECT_EQ(book->PoolOrderIds(GetPookKey("ab", "c")).size(), 2u);

  // Not a number on either side.
  auto nanBuy = Buy(nan, 10, 20);
  auto nanSell = Sell(nan, 10, 20, &other);
  auto sell = Sell(3.0, 10, 30);
  FeedBook(*book, {nanBuy, nanSell, sell});
  EXPECT_TRUE(Cached(*book).empty());
  // A pool keeps them last.
  auto ids = book->PoolOrderIds(GetPookKey(kTokenA, kTokenB));
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], ab->Hash);
  EXPECT_EQ(ids[1], sell->Hash);
  EXPECT_EQ(book->GetOrder(ids[2])->Price != book->GetOrder(ids[2])->Price, true);
  EXPECT_EQ(byPrice(*book->GetOrder(nanBuy->Hash), *book->GetOrder(sell->Hash)), 1);
}

TEST_F(OrderBookTest, EqualPricesAreOrderedByOrderId) {
  auto book = NewBook();
  std::vector<std::shared_ptr<TxTokenNewOrder>> sells = {Sell(1.0, 4, 4), Sell(1.0, 4, 4, &other),
                                                          Sell(1.0, 4, 4, &coinbase)};
  FeedBook(*book, {sells[0], sells[1], sells[2]});
  std::vector<std::string> want = {sells[0]->Hash, sells[1]->Hash, sells[2]->Hash};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(book->PoolOrderIds(GetPookKey(kTokenA, kTokenB)), want);
  FeedBook(*book, {Buy(1.0, 4, 4)});
  auto c = Cached(*book);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].Tx->OrderID1, want[0]);
}

TEST_F(OrderBookTest, NoMatchingBeforeTheChainIsSynchronised) {
  auto book = NewBook();
  auto buy = Buy(2.0, 3, 6);
  FeedBook(*book, {buy}, false);
  auto sell = Sell(1.5, 3, 5);
  FeedBook(*book, {sell}, false);
  EXPECT_TRUE(Cached(*book).empty());
  EXPECT_EQ(book->NewOrdersCount(), 2u);
  FeedBook(*book, {}, true);
  auto c = Cached(*book);
  ASSERT_EQ(c.size(), 1u);
  // Both still entered since the last pass: the later one is second.
  EXPECT_EQ(c[0].Tx->OrderID1, buy->Hash);
  EXPECT_EQ(book->NewOrdersCount(), 0u);
}

// ---- the cache, production and import

TEST_F(OrderBookTest, SwapTxPackageHandsEachSwapOrderOutOnce) {
  auto book = NewBook();
  FeedBook(*book, {Sell(1.0, 4, 4), Sell(1.1, 4, 5, &other)});
  FeedBook(*book, {Buy(2.0, 8, 16)});
  auto c = Cached(*book);
  ASSERT_EQ(c.size(), 2u);
  auto [txs, ids] = book->SwapTxPackage();
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(txs[0], c[0].Tx);
  EXPECT_EQ(txs[1], c[1].Tx);
  EXPECT_EQ(ids, (std::vector<std::string>{c[0].Tx->Hash, c[1].Tx->Hash}));
  EXPECT_TRUE(book->CachedSwaps()[0].IsPackage);
  EXPECT_TRUE(book->SwapTxPackage().first.empty());
  // The same match is cached once.
  book->CacheSwapUnder(c[0].Tx->BuildSwapTxKey(), c[1].Tx);
  EXPECT_EQ(Cached(*book).size(), 2u);
}

TEST_F(OrderBookTest, ANodeWithoutItsCoinbaseKeyKeepsTheSameMatchesUnsigned) {
  auto signing = NewBook();
  auto keyless = NewBook(std::make_shared<TokenKeys>());
  std::vector<TxItrPtr> b1 = {Sell(1.0, 4, 4), Sell(1.1, 4, 5, &other)};
  std::vector<TxItrPtr> b2 = {Buy(2.0, 6, 12)};
  LogCapture log;
  for (const auto& b : {b1, b2}) {
    FeedBook(*signing, b);
    FeedBook(*keyless, b);
  }
  EXPECT_EQ(CachedKeys(*signing), CachedKeys(*keyless));
  ASSERT_EQ(CachedKeys(*keyless).size(), 2u);
  EXPECT_FALSE(keyless->CachedSwaps()[0].Tx->IsSigned());
  EXPECT_NE(log.Text().find("swap orders kept unsigned"), std::string::npos);
  // It hands nothing to production, and accepts the producer's copies.
  EXPECT_TRUE(keyless->SwapTxPackage().first.empty());
  auto [txs, ids] = signing->SwapTxPackage();
  EXPECT_TRUE(keyless->CheckSwap(txs));
}

TEST_F(OrderBookTest, CheckSwapRefusesWhatItDidNotMatch) {
  auto book = NewBook();
  auto sell = Sell(1.5, 3, 5);
  auto buy = Buy(2.0, 3, 6);
  FeedBook(*book, {sell});
  FeedBook(*book, {buy});
  ASSERT_EQ(Cached(*book).size(), 1u);
  // Another witness's copy of the same match, among other classes.
  auto mine = MakeSwapOrder(other, sell->Hash, buy->Hash, 3, 4, 999);
  EXPECT_TRUE(book->CheckSwap({buy, mine, MakeCancel(seller, seller, {"x"})}));
  struct Case {
    const char* name;
    SwapOrderPtr cached;  // none: nothing under the block's key
    const Error* want;
  };
  auto shifted = [&](std::string id1, std::string id2, int a, int b) {
    return MakeSwapOrder(other, std::move(id1), std::move(id2), a, b);
  };
  const Case cases[] = {
      {"not matched", nullptr, &kErrSwapNotInCache},
      {"order 1 differs", shifted(buy->Hash, buy->Hash, 3, 4), &kErrSwapBuyOrderId},
      {"order 2 differs", shifted(sell->Hash, sell->Hash, 3, 4), &kErrSwapSellOrderId},
      {"token A differs", shifted(sell->Hash, buy->Hash, 2, 4), &kErrSwapTokenAAmount},
      {"token B differs", shifted(sell->Hash, buy->Hash, 3, 5), &kErrSwapTokenBAmount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = NewBook();
    auto block = MakeSwapOrder(other, sell->Hash, buy->Hash, 3, 4);
    if (c.cached) probe->CacheSwapUnder(block->BuildSwapTxKey(), c.cached);
    auto st = probe->CheckSwap({block});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), *c.want);
  }
}

// ---- settlement

TEST_F(OrderBookTest, SettlementChangesAndUnlocksInOrder) {
  auto book = NewBook();
  auto sell = Sell(1.5, 3, 5);
  auto buy = Buy(2.0, 3, 6);
  FeedBook(*book, {sell});
  FeedBook(*book, {buy});
  auto swap = Cached(*book)[0].Tx;
  // A swap order naming an order not in the book, or two of one side,
  // settles nothing.
  EXPECT_TRUE(book->UpdateOrderV3(*MakeSwapOrder(other, sell->Hash, "unknown", 3, 4)).Changes.empty());
  auto sameSide = Sell(1.0, 1, 1, &other);
  (void)book->NewOrder(*sameSide);
  EXPECT_TRUE(book->UpdateOrderV3(*MakeSwapOrder(other, sell->Hash, sameSide->Hash, 1, 1)).Changes.empty());

  auto s = book->UpdateOrderV3(*swap);
  auto row = [](const AddrToken& t) { return t.TokenId + "/" + t.Addr.B58String() + "/" + t.Value.str(); };
  std::vector<std::string> changes, unlocks;
  for (const auto& c : s.Changes) changes.push_back(row(c));
  for (const auto& u : s.Unlocks) unlocks.push_back(row(u));
  const std::string b = buyer.addr.B58String(), se = seller.addr.B58String();
  EXPECT_EQ(changes, (std::vector<std::string>{kTokenA + "/" + b + "/3", kTokenB + "/" + b + "/-4",
                                               kTokenA + "/" + se + "/-3", kTokenB + "/" + se + "/4"}));
  // The buyer's 6 less the 4 it paid comes back.
  EXPECT_EQ(unlocks, (std::vector<std::string>{kTokenB + "/" + b + "/4", kTokenB + "/" + b + "/2",
                                               kTokenA + "/" + se + "/3"}));
  EXPECT_FALSE(book->GetOrder(buy->Hash).has_value() && book->GetOrder(buy->Hash)->State == OrderStateNormal);
  EXPECT_EQ(book->OpenOrdersCount(), 1u);  // the other seller's
  // The stored copies.
  go_protos::OrderInfo rec;
  ASSERT_TRUE(rec.Unmarshal(**w.Main().Get(OrderBookKey(buy->Hash))));
  EXPECT_EQ(rec.State, OrderStateDone);
  EXPECT_EQ(rec.TxIds, (std::vector<std::string>{buy->Hash, swap->Hash}));
  EXPECT_EQ(db::BytesToBig(rec.GetTokenBAmount()), 2);
  ASSERT_TRUE(rec.Unmarshal(**w.Main().Get(OrderBookKey(sell->Hash))));
  EXPECT_EQ(rec.State, OrderStateDone);
  EXPECT_EQ(db::BytesToBig(rec.GetTokenBAmount()), 1);
}

TEST_F(OrderBookTest, CountedBlocksMoveTokensAndLocks) {
  w.SetToken(kTokenA, seller.addr, 10);
  w.SetToken(kTokenB, buyer.addr, 100);
  auto sell = Sell(1.5, 3, 5);
  Count({sell});
  EXPECT_EQ(w.Locked(kTokenA, seller.addr), 3);
  auto buy = Buy(2.0, 3, 6);
  Count({buy});
  EXPECT_EQ(w.Locked(kTokenB, buyer.addr), 6);
  auto [txs, ids] = w.book->SwapTxPackage();
  ASSERT_EQ(txs.size(), 1u);
  Count({txs[0]});
  EXPECT_EQ(w.Token(kTokenA, seller.addr), 7);
  EXPECT_EQ(w.Token(kTokenB, seller.addr), 4);
  EXPECT_EQ(w.Token(kTokenA, buyer.addr), 3);
  EXPECT_EQ(w.Token(kTokenB, buyer.addr), 96);
  EXPECT_EQ(w.Locked(kTokenA, seller.addr), 0);
  EXPECT_EQ(w.Locked(kTokenB, buyer.addr), 0);
  EXPECT_TRUE(w.book->CachedSwaps().empty());
  EXPECT_EQ(w.book->OpenOrdersCount(), 0u);
  // The gas of the orders was paid; the swap order's producer paid none.
  EXPECT_EQ(w.Coin(seller.addr), 1'000'000u - 10);
  EXPECT_EQ(w.Coin(coinbase.addr), 0u);

  // A cancel of the done order and of an unknown id unlocks nothing.
  w.SetLocked(kTokenB, buyer.addr, 9);
  Count({MakeCancel(buyer, buyer, {buy->Hash, std::string(40, 'u')}, 5)});
  EXPECT_EQ(w.Locked(kTokenB, buyer.addr), 9);
  go_protos::OrderInfo rec;
  ASSERT_TRUE(rec.Unmarshal(**w.Main().Get(OrderBookKey(buy->Hash))));
  EXPECT_EQ(rec.TxIds.size(), 2u);
  // A cancel of an open order unlocks what remains of it.
  auto open = Sell(5.0, 4, 20);
  Count({open});
  EXPECT_EQ(w.Locked(kTokenA, seller.addr), 4);
  Count({MakeCancel(seller, seller, {open->Hash}, 9)});
  EXPECT_EQ(w.Locked(kTokenA, seller.addr), 0);
  ASSERT_TRUE(rec.Unmarshal(**w.Main().Get(OrderBookKey(open->Hash))));
  EXPECT_EQ(rec.State, OrderStateCancel);
}

TEST_F(OrderBookTest, ThePoolsExpiryGivesPendingAmountsBack) {
  auto buy = Buy(2.0, 10, 20);
  auto sell = Sell(1.0, 4, 4);
  Count({sell});
  Count({buy});
  auto c = w.book->CachedSwaps();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(w.book->GetOrder(buy->Hash)->PendingTokenAAmount, 6);
  const uint64_t lock = c[0].Tx->LockHeight;
  EXPECT_TRUE(w.Pending().CleanOverTimeTx(lock - 1).empty());
  EXPECT_EQ(w.book->CachedSwaps().size(), 1u);
  (void)w.Pending().CleanOverTimeTx(lock);
  EXPECT_TRUE(w.book->CachedSwaps().empty());
  EXPECT_EQ(w.book->GetOrder(buy->Hash)->PendingTokenAAmount, 10);
  EXPECT_EQ(w.book->GetOrder(sell->Hash)->PendingTokenAAmount, 4);
  // An order that left the book meanwhile: only the cache entry goes.
  Count({});
  ASSERT_EQ(w.book->CachedSwaps().size(), 1u);
  Count({MakeCancel(seller, seller, {sell->Hash}, 7)});
  (void)w.Pending().CleanOverTimeTx(w.book->CachedSwaps()[0].Tx->LockHeight);
  EXPECT_TRUE(w.book->CachedSwaps().empty());
  EXPECT_EQ(w.book->GetOrder(buy->Hash)->PendingTokenAAmount, 10);
}

TEST_F(OrderBookTest, ABuyerNeverPaysMoreThanItLocked) {
  // The coin as token B: 5 coin units for 3 of token A at 1.66666667.
  {
    auto buy = MakeOrder(buyer, buyer, {.buy = true, .price = OrderPrice(3, 5, OrderPricePlaces(db::ProcessStores(), "")), .a = 3, .b = 5,
                                        .tokenA = kTokenA, .tokenB = {}},
                         Fresh(), 100);
    auto sell = MakeOrder(seller, seller, {.buy = false, .price = 1.6, .a = 3, .b = 5, .tokenA = kTokenA, .tokenB = {}}, Fresh(), 100);
    w.SetToken(kTokenA, seller.addr, 3);
    Count({buy});
    EXPECT_EQ(w.Locked("", buyer.addr), 5);
    Count({sell});
    auto [txs, ids] = w.book->SwapTxPackage();
    ASSERT_EQ(txs.size(), 1u);
    auto* s = dynamic_cast<TxTokenSwapOrder*>(txs[0].get());
    EXPECT_EQ(s->OrderID1, buy->Hash);
    EXPECT_EQ(s->TokenBAmount, 5);  // 5.00000001
    const uint64_t before = w.Coin(buyer.addr);
    Count({txs[0]});
    EXPECT_EQ(w.Coin(buyer.addr), before - 5);
    EXPECT_EQ(w.Coin(seller.addr), 1'000'000u - 10 + 5);
    EXPECT_EQ(w.Locked("", buyer.addr), 0);
  }
  // A token of no decimals as token B: the price rounds up to 2, and
  // three sellers of 1 each would take 6. The buyer's 5 pay two of them in
  // full; the third is not paid 1 for what it sells at 2, and both orders
  // stay open.
  {
    const std::string whole(40, 'W');
    ASSERT_TRUE(SaveTokenInfo(db::ProcessStores(), seller.addr, whole, "whole", "W", 0, 1000));
    w.SetToken(whole, buyer.addr, 100);
    w.SetToken(kTokenA, seller.addr, 1);
    w.SetToken(kTokenA, other.addr, 2);
    const double price = OrderPrice(3, 5, OrderPricePlaces(db::ProcessStores(), whole));
    EXPECT_EQ(price, 2.0);
    auto buy = MakeOrder(buyer, buyer, {.buy = true, .price = price, .a = 3, .b = 5, .tokenA = kTokenA, .tokenB = whole},
                         Fresh(), 101);
    Count({buy});
    std::vector<TxItrPtr> sells = {
        MakeOrder(seller, seller, {.buy = false, .price = 2, .a = 1, .b = 2, .tokenA = kTokenA, .tokenB = whole},
                  Fresh(), 101),
        MakeOrder(other, other, {.buy = false, .price = 2, .a = 1, .b = 2, .tokenA = kTokenA, .tokenB = whole},
                  Fresh(), 101),
        MakeOrder(other, other, {.buy = false, .price = 2, .a = 1, .b = 2, .tokenA = kTokenA, .tokenB = whole},
                  Fresh(), 102)};
    Count(sells);
    auto [txs, ids] = w.book->SwapTxPackage();
    ASSERT_EQ(txs.size(), 2u);
    for (const auto& t : txs) {
      auto* s = dynamic_cast<TxTokenSwapOrder*>(t.get());
      EXPECT_EQ(s->TokenAAmount, 1);
      EXPECT_EQ(s->TokenBAmount, 2);
    }
    Count(txs);
    EXPECT_EQ(w.Token(whole, buyer.addr), 96);
    EXPECT_EQ(w.Token(kTokenA, buyer.addr), 3 + 2);
    EXPECT_EQ(w.Token(whole, seller.addr) + w.Token(whole, other.addr), 4);
    EXPECT_EQ(w.Token(kTokenA, seller.addr) + w.Token(kTokenA, other.addr), 1);
    // What the buyer has left is still locked for the 1 it has yet to buy;
    // no later pass pays the last seller less than it asks.
    EXPECT_EQ(w.Locked(whole, buyer.addr), 1);
    EXPECT_EQ(w.book->OpenOrdersCount(), 2u);
    Count({});
    EXPECT_TRUE(w.book->SwapTxPackage().first.empty());
  }
}

// Seeded blocks of honest orders (the builder's price), of orders priced at
// other places (the import takes them), of orders whose price is not their
// amounts' (refused), cancels and the book's own swap orders. After every
// block: no token is made or lost, each owner's locked amount is what its
// open orders still offer, and every settled match moved token B at its
// first order's price for the token A that changed hands: at least the
// seller's own price, at most the buyer's, within the buyer's lock.
TEST_F(OrderBookTest, SeededBlocksKeepTokensLocksAndPrices) {
  ASSERT_TRUE(SaveTokenInfo(db::ProcessStores(), seller.addr, kTokenB, "B", "B", 2, 1'000'000));
  const std::vector<const ChainKey*> owners = {&seller, &buyer, &other, &coinbase};
  const uint64_t start = 1000;
  for (const auto* k : owners) {
    w.SetToken(kTokenA, k->addr, start);
    w.SetToken(kTokenB, k->addr, start);
    w.SetCoin(k->addr, 1'000'000);
  }
  const double nan = std::nan("");
  // One book and one set of balances for all the seeds, one after another.
  std::map<std::string, uint64_t> nonce;
  std::vector<std::pair<std::shared_ptr<TxTokenNewOrder>, const ChainKey*>> placed;  // with its owner
  for (uint32_t seed : {119u, 7u, 2024u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<TxItrPtr> carried;  // the last pass's swap orders
    size_t settled = 0, refused = 0, coarse = 0;
    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE(step);
      std::vector<TxItrPtr> block = carried;
      // What each owner can still offer in this block, as the import sums it.
      std::map<std::pair<std::string, std::string>, BigInt> free;
      for (const auto* k : owners) {
        for (const auto& t : {kTokenA, kTokenB}) {
          free[{t, k->addr.Bytes()}] = w.Token(t, k->addr) - w.Locked(t, k->addr);
        }
      }
      for (int n = rng() % 5; n > 0; --n) {
        const ChainKey& k = *owners[rng() % owners.size()];
        const bool buy = rng() % 2 == 0;
        const uint64_t a = 1 + rng() % 40, b = 1 + rng() % 120;
        double price = OrderPrice(a, b, 2);
        const uint32_t kind = rng() % 6;
        if (kind == 4) {
          // Mostly rounded to 0 or 1 places: prices that claim more (or
          // less) than their amounts give, as another builder's may.
          price = OrderPrice(a, b, rng() % 3 == 0 ? rng() % 17 : rng() % 2);
        } else if (kind == 5) {
          const double bad[] = {price * 10, price / 2, std::nextafter(price, 1e9), nan, -price, 0.0};
          price = bad[rng() % 6];
        }
        auto t = MakeOrder(k, k, {.buy = buy, .price = price, .a = a, .b = b, .tokenA = kTokenA, .tokenB = kTokenB},
                           Fresh(), ++nonce[k.addr.Bytes()]);
        // The import's rules: its signature check, then what the owner holds.
        if (!t->CheckSign({})) {
          EXPECT_EQ(t->CheckSign({}).error(), kErrOrderPrice);
          EXPECT_TRUE(kind == 5 || !(price > 0)) << price;
          ++refused;
          continue;
        }
        // Only the builder's own price is admitted by the pool.
        if (price != OrderPrice(a, b, 2)) {
          EXPECT_EQ(TokenNewOrderController().CheckMultiplePayments(*t, {}).error(), kErrOrderPrice);
          ++coarse;
        }
        BigInt& left = free[{t->OfferedToken(), k.addr.Bytes()}];
        if (left < t->OfferedAmount()) continue;
        left -= t->OfferedAmount();
        block.push_back(t);
        placed.push_back({t, &k});
      }
      for (int n = rng() % 2; n > 0 && !placed.empty(); --n) {
        const auto& [o, k] = placed[rng() % placed.size()];
        block.push_back(MakeCancel(*k, *k, {o->Hash}, ++nonce[k->addr.Bytes()]));
      }
      // The orders each carried swap order settles, as they stand before.
      std::vector<std::pair<std::optional<OrderInfo>, std::optional<OrderInfo>>> sides;
      for (const auto& t : carried) {
        auto* s = dynamic_cast<TxTokenSwapOrder*>(t.get());
        sides.emplace_back(w.book->GetOrder(s->OrderID1), w.book->GetOrder(s->OrderID2));
      }
      Count(block);
      for (size_t i = 0; i < carried.size(); ++i) {
        auto* s = dynamic_cast<TxTokenSwapOrder*>(carried[i].get());
        const auto& [o1, o2] = sides[i];
        ASSERT_TRUE(o1 && o2);
        const OrderInfo& sell = o1->Buy ? *o2 : *o1;
        const OrderInfo& buyO = o1->Buy ? *o1 : *o2;
        auto at = [&](double price) { return MulTruncate(s->TokenAAmount, *ShortestDecimal(price)); };
        // The first order's price, for all that changed hands.
        EXPECT_EQ(s->TokenBAmount, at(o1->Price)) << "not the deal's price";
        EXPECT_GE(s->TokenBAmount, at(sell.Price)) << "the seller underpaid";
        EXPECT_LE(s->TokenBAmount, at(buyO.Price)) << "the buyer overcharged";
        EXPECT_LE(s->TokenBAmount, buyO.TokenBAmount) << "the buyer paid past its lock";
        EXPECT_LE(s->TokenAAmount, sell.TokenAAmount);
        ++settled;
      }
      // No token made or lost; locks are what open orders still offer.
      std::map<std::pair<std::string, std::string>, BigInt> offered;
      for (const auto& [t, k] : placed) {
        auto o = w.book->GetOrder(t->Hash);
        if (!o || o->State != OrderStateNormal) continue;
        offered[{o->Buy ? kTokenB : kTokenA, o->Address.Bytes()}] += o->Buy ? o->TokenBAmount : o->TokenAAmount;
        EXPECT_LE(o->PendingTokenAAmount, o->TokenAAmount);
      }
      for (const auto& t : {kTokenA, kTokenB}) {
        BigInt total = 0;
        for (const auto* k : owners) {
          total += w.Token(t, k->addr);
          EXPECT_EQ(w.Locked(t, k->addr), (offered[{t, k->addr.Bytes()}]));
          EXPECT_LE(w.Locked(t, k->addr), w.Token(t, k->addr));
        }
        EXPECT_EQ(total, BigInt(start * owners.size()));
      }
      carried = w.book->SwapTxPackage().first;
    }
    EXPECT_GT(settled, 10u);
    EXPECT_GT(refused, 5u);
    EXPECT_GT(coarse, 5u);
  }
}

// ---- determinism

TEST_F(OrderBookTest, TwoEnginesFedTheSameBlocksProduceTheSameSwapKeys) {
  auto ks2 = std::make_shared<TokenKeys>();
  ks2->keys = {SeedChainKey(0x90)};
  auto one = NewBook();
  auto two = NewBook(ks2);
  std::vector<std::vector<TxItrPtr>> blocks;
  blocks.push_back({Sell(1.0, 5, 5), Sell(1.2, 5, 6, &other), Buy(0.9, 5, 5, &coinbase)});
  blocks.push_back({Buy(1.1, 7, 8), Sell(1.2, 2, 3)});
  auto cancelMe = Buy(1.15, 4, 5, &other);
  blocks.push_back({cancelMe, Sell(0.95, 3, 3, &coinbase)});
  std::vector<std::string> seen;
  for (size_t i = 0; i < blocks.size(); ++i) {
    FeedBook(*one, blocks[i]);
    FeedBook(*two, blocks[i]);
    EXPECT_EQ(CachedKeys(*one), CachedKeys(*two));
    // The next block carries the first engine's copies and a cancel.
    if (i + 1 < blocks.size()) {
      auto [txs, ids] = one->SwapTxPackage();
      for (auto& t : txs) blocks[i + 1].push_back(t);
      if (i == 1) blocks[i + 1].push_back(MakeCancel(other, other, {cancelMe->Hash}, 9));
    }
  }
  auto a = one->CachedSwaps(), b = two->CachedSwaps();
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NE(a[i].Tx->Hash, b[i].Tx->Hash);
  EXPECT_TRUE(two->CheckSwap(one->SwapTxPackage().first));
}

TEST_F(OrderBookTest, ABookRebuiltAfterARestartMatchesAsOneThatKeptRunning) {
  w.SetToken(kTokenA, seller.addr, 100);
  w.SetToken(kTokenA, other.addr, 100);
  w.SetToken(kTokenB, buyer.addr, 100);
  auto big = Buy(2.0, 10, 20);
  Count({Sell(1.0, 4, 4), Sell(1.4, 3, 5, &other), Sell(3.0, 5, 15)});
  Count({big});
  auto [txs, ids] = w.book->SwapTxPackage();
  ASSERT_EQ(txs.size(), 2u);
  Count(txs);  // nothing in flight from here
  ASSERT_TRUE(w.book->CachedSwaps().empty());

  std::unique_ptr<OrderBook> running = std::move(w.book);
  w.ReopenStores();
  running->SetStores(w.Stores());  // the book that kept running sees the same stores
  w.NewBook();  // the process started again
  OrderBook& rebuilt = *w.book;
  EXPECT_EQ(rebuilt.OpenOrdersCount(), running->OpenOrdersCount());
  EXPECT_EQ(rebuilt.GetOrder(big->Hash)->PendingTokenAAmount, running->GetOrder(big->Hash)->PendingTokenAAmount);
  EXPECT_EQ(rebuilt.GetOrder(big->Hash)->TokenAAmount, 3);
  for (const auto& block : std::vector<std::vector<TxItrPtr>>{{Sell(1.9, 2, 4, &other), Buy(3.5, 6, 21)},
                                                              {Sell(2.5, 9, 23, &other)}}) {
    FeedBook(*running, block);
    FeedBook(rebuilt, block);
    EXPECT_EQ(CachedKeys(*running), CachedKeys(rebuilt));
  }
  EXPECT_FALSE(CachedKeys(rebuilt).empty());
}

// The rule stated plainly: every open order of a pool in its sorted order,
// each buyer from the highest price down against every seller from the
// lowest up until the prices part. The book's pass must make the same
// deals.
struct StraightDeal {
  std::string first, second;
  BigInt a, b;
  bool operator==(const StraightDeal&) const = default;
};

std::vector<StraightDeal> StraightPass(std::vector<OrderInfo> orders, const std::map<std::string, uint64_t>& entered) {
  std::map<std::string, std::vector<OrderInfo*>> pools;
  for (auto& o : orders) {
    if (o.State == OrderStateNormal) pools[GetPookKey(o.TokenAID, o.TokenBID)].push_back(&o);
  }
  std::vector<StraightDeal> out;
  for (auto& [key, pool] : pools) {
    std::sort(pool.begin(), pool.end(), [](const OrderInfo* x, const OrderInfo* y) { return byPrice(*x, *y) < 0; });
    std::vector<OrderInfo*> buys, sells;
    for (auto* o : pool) (o->Buy ? buys : sells).push_back(o);
    std::reverse(buys.begin(), buys.end());
    for (OrderInfo* buy : buys) {
      if (buy->PendingTokenAAmount <= 0) continue;
      for (OrderInfo* sell : sells) {
        if (std::isnan(buy->Price) || std::isnan(sell->Price) || buy->Price < sell->Price) break;
        if (sell->TokenAID != buy->TokenAID || sell->TokenBID != buy->TokenBID) continue;
        auto nb = entered.find(buy->OrderId), ns = entered.find(sell->OrderId);
        OrderInfo* first = sell;
        OrderInfo* second = buy;
        if (nb != entered.end() && ns != entered.end()) {
          if (ns->second > nb->second) std::swap(first, second);
        } else if (ns != entered.end()) {
          std::swap(first, second);
        }
        auto deal = CalcSwapTokenOrderAmountV3(*first, *second);
        if (!deal) continue;
        out.push_back({first->OrderId, second->OrderId, deal->first, deal->second});
        buy->PendingTokenAAmount -= deal->first;
        sell->PendingTokenAAmount -= deal->first;
        buy->PromisedTokenBAmount += deal->second;
        if (buy->PendingTokenAAmount <= 0) break;
      }
    }
  }
  return out;
}

std::vector<StraightDeal> DealsOf(const std::vector<SwapOrderPtr>& made) {
  std::vector<StraightDeal> out;
  for (const auto& s : made) out.push_back({s->OrderID1, s->OrderID2, s->TokenAAmount, s->TokenBAmount});
  return out;
}

TEST_F(OrderBookTest, APassMakesTheDealsOfTheRuleStatedPlainly) {
  const double nan = std::nan("");
  const double prices[] = {0.5, 1.0, 1.0, 1.25, 1.5, 2.0, nan};
  const std::pair<std::string, std::string> pairs[] = {{kTokenA, kTokenB}, {kTokenB, kTokenA}, {kTokenA, ""}};
  std::mt19937 rng(82);
  size_t deals = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    OrderBook book(OrderBookChain{.Stores = w.Stores()});  // no key: its swap orders stay unsigned
    std::vector<std::shared_ptr<TxTokenNewOrder>> txs;
    std::map<std::string, uint64_t> entered;
    for (int i = 0; i < 90; ++i) {
      const auto& [ta, tb] = pairs[rng() % 3];
      const double price = prices[rng() % 7];
      const uint64_t a = 1 + rng() % 20;
      const bool buy = rng() % 2 == 0;
      const uint64_t b = std::isnan(price) ? 5 : static_cast<uint64_t>(static_cast<double>(a) * price) + rng() % 3;
      auto t = MakeOrder(seller, seller, {.buy = buy, .price = price, .a = a, .b = b, .tokenA = ta, .tokenB = tb},
                         Fresh(), i + 1);
      // Ids that share their first 8 bytes, so that equal prices are told
      // apart by what follows.
      t->Hash = std::string(8, static_cast<char>(rng() % 2)) + t->Hash;
      entered.emplace(t->Hash, i);
      (void)book.NewOrder(*t);
      txs.push_back(t);
    }
    std::vector<OrderInfo> before;
    for (const auto& t : txs) before.push_back(*book.GetOrder(t->Hash));
    book.handlePool();
    auto want = StraightPass(before, entered);
    EXPECT_EQ(DealsOf(book.matchingRuleV3()), want);
    deals += want.size();

    // Some leave; the rest, none of them new now, meet again.
    std::vector<std::string> gone;
    for (const auto& t : txs) {
      if (rng() % 3 == 0) gone.push_back(t->Hash);
    }
    (void)book.CancelOrder(*MakeCancel(seller, seller, gone));
    std::vector<OrderInfo> open;
    for (const auto& t : txs) {
      auto o = book.GetOrder(t->Hash);
      if (o && o->State == OrderStateNormal) open.push_back(*o);
    }
    book.handlePool();
    for (const auto& id : gone) EXPECT_FALSE(book.GetOrder(id)) << "left its pool at the upkeep";
    auto again = StraightPass(open, {});
    EXPECT_EQ(DealsOf(book.matchingRuleV3()), again);
    deals += again.size();
  }
  EXPECT_GT(deals, 40u);
}

// ---- threads

TEST_F(OrderBookTest, LookupsPackingAndChecksRunBesideCounting) {
  auto book = NewBook();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> handed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        if (r == 0) handed += book->SwapTxPackage().first.size();
        if (r == 1) {
          for (const auto& c : book->CachedSwaps()) (void)book->CheckSwap({c.Tx});
        }
        if (r == 2) (void)book->OpenOrdersCount(), (void)book->NewOrdersCount();
      }
    });
  }
  uint64_t produced = 0;
  for (int i = 0; i < 20; ++i) {
    auto s = Sell(1.0 + i * 0.01, 2, 3, i % 2 ? &other : &seller);
    auto b = Buy(1.5, 2, 3, i % 2 ? &coinbase : &buyer);
    const size_t before = book->CachedSwaps().size();
    FeedBook(*book, {s, b});
    produced += book->CachedSwaps().size() - before;
    (void)book->OpenOrderOwner(s->Hash);
    book->CleanOverTime(0);
  }
  stop = true;
  for (auto& t : readers) t.join();
  handed += book->SwapTxPackage().first.size();
  EXPECT_EQ(produced, 20u);
  EXPECT_EQ(handed.load(), produced);
}

// ---- the chain

TEST(ChainOrderBook, ImportedBlocksEnterMatchAndSettleOrders) {
  testutil::ChainHarness h;
  h.Start();
  InitTokens();
  h.chain->SetSyncBlockFinish(true);
  const auto& s = h.users[0];
  const auto& b = h.users[1];
  ASSERT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), kTokenA, s.addr.Bytes(), 10));
  ASSERT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), kTokenB, b.addr.Bytes(), 100));
  auto key = [](const testutil::TestKey& k) { return ChainKey{.prk = k.prk, .puk = k.puk, .addr = k.addr}; };
  auto counted = [&](uint64_t height) {
    for (int i = 0; i < 8 && h.chain->GetCurrentBlock() < height; ++i) ASSERT_TRUE(h.ImportNext());
    ASSERT_GE(h.chain->GetCurrentBlock(), height);
  };
  auto sell = MakeOrder(key(s), key(s), {.buy = false, .price = 1.5, .a = 4, .b = 6, .tokenA = kTokenA, .tokenB = kTokenB},
                        "chain sell", ++h.nonces[0]);
  ASSERT_TRUE(h.ImportNext({sell}));
  counted(h.lastHeight);
  auto buy = MakeOrder(key(b), key(b), {.buy = true, .price = 2.0, .a = 3, .b = 6, .tokenA = kTokenA, .tokenB = kTokenB},
                       "chain buy", ++h.nonces[1]);
  ASSERT_TRUE(h.ImportNext({buy}));
  counted(h.lastHeight);
  OrderBook& book = *h.chain->GetOrderBook();
  ASSERT_EQ(book.CachedSwaps().size(), 1u);
  // This node holds no coinbase key: its copy is unsigned, and a
  // producer's copy is what a block carries.
  EXPECT_TRUE(book.SwapTxPackage().first.empty());
  const auto& producer = h.witnesses[0];
  {
    LogCapture log;
    auto wrong = MakeSwapOrder(key(producer), sell->Hash, buy->Hash, 3, 5, h.lastHeight + 300);
    EXPECT_EQ(h.chain->AddBlockOther(h.Build(h.Next({wrong}))).error(), ERROR_swap_tx_check_fail);
    EXPECT_NE(log.Text().find("CheckSwap failed swap not found in cache pool"), std::string::npos);
  }
  const BigInt producerNonce = db::GetAddrNonce(db::ProcessStores(), producer.addr.Bytes()).value_or(99);
  auto copy = MakeSwapOrder(key(producer), sell->Hash, buy->Hash, 3, 4, h.lastHeight + 300);
  ASSERT_TRUE(h.ImportNext({copy}));
  counted(h.lastHeight);
  EXPECT_EQ(db::getTokenNotSpendBalance(db::ProcessStores(), kTokenA, b.addr.Bytes()), 3);
  EXPECT_EQ(db::getTokenNotSpendBalance(db::ProcessStores(), kTokenB, b.addr.Bytes()), 96);
  EXPECT_EQ(db::getTokenNotSpendBalance(db::ProcessStores(), kTokenA, s.addr.Bytes()), 7);
  EXPECT_EQ(db::getTokenNotSpendBalance(db::ProcessStores(), kTokenB, s.addr.Bytes()), 4);
  EXPECT_EQ(GetTokenLockedBalance(db::ProcessStores(), kTokenB, b.addr), 0);
  EXPECT_EQ(GetTokenLockedBalance(db::ProcessStores(), kTokenA, s.addr), 1);
  EXPECT_TRUE(book.CachedSwaps().empty());
  EXPECT_EQ(book.OpenOrdersCount(), 1u);  // the seller's last 1
  // The producer's stored nonce is left alone.
  EXPECT_EQ(db::GetAddrNonce(db::ProcessStores(), producer.addr.Bytes()).value_or(99), producerNonce);
}


// A seller is paid at least its own price for what it gives, whatever the
// buyer's order claims: an order whose price is not its amounts' price is
// refused by the pool and by the import, and where a buyer's token B runs
// short at the deal's price it buys less token A instead of paying less.
TEST(ChainOrderBook, ASellerIsPaidItsPriceForWhatItGives) {
  struct Row {
    const char* name;
    bool throughPool;  // the buy admitted by the pool, else straight in a block
    uint64_t accuracyB;  // token B's decimals
    OrderFields sell, buy;
    const Error* refused;  // the buy's refusal; none: it trades
    uint64_t gaveA, gotB;  // what the seller gives and gets in the end
  };
  const std::string tokenA(40, 'P'), tokenB(40, 'Q');
  const Row rows[] = {
      {"a buy claiming 10 for 1 B locked, through the pool", true, 2,
       {.buy = false, .price = 5, .a = 100, .b = 500, .tokenA = {}, .tokenB = {}},
       {.buy = true, .price = 10, .a = 100, .b = 1, .tokenA = {}, .tokenB = {}}, &kErrOrderPrice, 0, 0},
      {"the same buy straight in a block", false, 2,
       {.buy = false, .price = 5, .a = 100, .b = 500, .tokenA = {}, .tokenB = {}},
       {.buy = true, .price = 10, .a = 100, .b = 1, .tokenA = {}, .tokenB = {}}, &kErrSetWitnessBlock, 0, 0},
      // 5 ÷ 3 rounds up to 2 at no decimals: at the seller's 2 the buyer's
      // 5 pay for 2 of token A, not for 3.
      {"an honest buy rounded up, short at the deal's price", false, 0,
       {.buy = false, .price = 2, .a = 3, .b = 6, .tokenA = {}, .tokenB = {}},
       {.buy = true, .price = 2, .a = 3, .b = 5, .tokenA = {}, .tokenB = {}}, nullptr, 2, 4},
  };
  char fill = '\x7a';
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::OpenAdmission open;
    testutil::HarnessOptions o;
    o.fill = fill++;
    testutil::ChainHarness h(o);
    h.Start();
    InitTokens();
    h.chain->SetSyncBlockFinish(true);
    const auto& s = h.users[0];
    const auto& b = h.users[1];
    auto key = [](const testutil::TestKey& k) { return ChainKey{.prk = k.prk, .puk = k.puk, .addr = k.addr}; };
    auto counted = [&](uint64_t height) {
      for (int i = 0; i < 8 && h.chain->GetCurrentBlock() < height; ++i) ASSERT_TRUE(h.ImportNext());
      ASSERT_GE(h.chain->GetCurrentBlock(), height);
    };
    ASSERT_TRUE(SaveTokenInfo(db::ProcessStores(), s.addr, tokenB, "Q", "Q", r.accuracyB, 1'000'000));
    ASSERT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), tokenA, s.addr.Bytes(), r.sell.a));
    ASSERT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), tokenB, b.addr.Bytes(), r.buy.b));
    OrderFields sf = r.sell, bf = r.buy;
    sf.tokenA = bf.tokenA = tokenA;
    sf.tokenB = bf.tokenB = tokenB;
    auto sell = MakeOrder(key(s), key(s), sf, std::string("price sell ") + r.name, ++h.nonces[0]);
    ASSERT_TRUE(h.ImportNext({sell}));
    counted(h.lastHeight);
    auto buy = MakeOrder(key(b), key(b), bf, std::string("price buy ") + r.name, ++h.nonces[1]);
    Status entered;
    if (r.throughPool) {
      auto& pool = h.chain->GetTransactionManager();
      entered = pool.AddTx(buy);
      pool.WaitChecked();
      // What the pool admitted, a block carries as it was admitted.
      if (entered) {
        EXPECT_TRUE(pool.GetUnpackedTransaction().ExistTxByAddrTxid(*buy));
        entered = h.ImportNext({buy});
      }
    } else {
      entered = h.ImportNext({buy});
    }
    if (r.refused) {
      EXPECT_FALSE(entered);
      if (!entered) EXPECT_TRUE(entered.error().Is(*r.refused)) << entered.error().message();
    } else {
      EXPECT_TRUE(entered) << entered.error().message();
    }
    if (entered) counted(h.lastHeight);
    // Every match the book makes, in a producer's copy, until none is left.
    OrderBook& book = *h.chain->GetOrderBook();
    for (int round = 0; round < 4 && !book.CachedSwaps().empty(); ++round) {
      std::vector<TxItrPtr> copies;
      for (const auto& c : book.CachedSwaps()) {
        copies.push_back(MakeSwapOrder(key(h.witnesses[0]), c.Tx->OrderID1, c.Tx->OrderID2, c.Tx->TokenAAmount,
                                       c.Tx->TokenBAmount, h.lastHeight + 300 + round));
      }
      ASSERT_TRUE(h.ImportNext(copies));
      counted(h.lastHeight);
    }
    const BigInt gaveA = BigInt(r.sell.a) - db::getTokenNotSpendBalance(db::ProcessStores(), tokenA, s.addr.Bytes());
    const BigInt gotB = db::getTokenNotSpendBalance(db::ProcessStores(), tokenB, s.addr.Bytes());
    const BigInt asked = MulTruncate(gaveA, *ShortestDecimal(r.sell.price));
    EXPECT_GE(gotB, asked) << "the seller was paid " << gotB << " B for " << gaveA << " A, asking " << asked;
    EXPECT_EQ(gaveA, r.gaveA);
    EXPECT_EQ(gotB, r.gotB);
    // What one gives the other gets.
    EXPECT_EQ(db::getTokenNotSpendBalance(db::ProcessStores(), tokenA, b.addr.Bytes()), gaveA);
    EXPECT_EQ(db::getTokenNotSpendBalance(db::ProcessStores(), tokenB, b.addr.Bytes()), BigInt(r.buy.b) - gotB);
  }
}

}  // namespace
}  // namespace order_book_test
}  // namespace zelb_chain::mining
