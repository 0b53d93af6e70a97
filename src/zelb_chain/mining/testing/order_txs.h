// Signed order transactions for the order tests: new orders, cancels and
// swap orders made from seeded keys, and the feeding of an order book with
// a block as counting does (new orders, then swap orders, then cancels, in
// block order each; upkeep; a matching pass).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelb_chain/mining/token/order_book.h"
#include "zelb_chain/mining/token/order_decimal.h"
#include "zelb_chain/mining/testing/token_world.h"
#include "zelb_chain/mining/token/tx_token_cancel_order.h"
#include "zelb_chain/mining/token/tx_token_new_order.h"
#include "zelb_chain/mining/token/tx_token_swap_order.h"

namespace zelb_chain::mining::testutil {

struct OrderFields {
  bool buy = false;
  double price = 0;
  uint64_t a = 0;  // token A
  uint64_t b = 0;  // token B
  std::string tokenA, tokenB;
};

// The fields with the price this chain's builder gives their amounts.
inline OrderFields Priced(OrderFields s) {
  s.price = OrderPrice(s.a, s.b, OrderPricePlaces(db::ProcessStores(), s.tokenB));
  return s;
}

// Paid by `payer` (nonce, gas), owned by `owner`; the payload makes the id.
inline std::shared_ptr<TxTokenNewOrder> MakeOrder(const ChainKey& payer, const ChainKey& owner, const OrderFields& s,
                                                  std::string payload, BigNonce nonce = 1, uint64_t gas = 10,
                                                  uint64_t lockHeight = 1000) {
  auto t = std::make_shared<TxTokenNewOrder>();
  OneInput(*t, payer.puk, nonce, gas, lockHeight);
  t->Payload = std::move(payload);
  t->TokenAID = s.tokenA;
  t->TokenAAmount = s.a;
  t->TokenBID = s.tokenB;
  t->TokenBAmount = s.b;
  t->TokenVin.Puk = owner.puk;
  t->Price = s.price;
  t->Buy = s.buy;
  t->SetSign(0, *t->GetSign(payer.prk, 0));
  (void)t->SignToken(owner.prk);
  t->BuildHash();
  return t;
}

inline std::shared_ptr<TxTokenCancelOrder> MakeCancel(const ChainKey& payer, const ChainKey& owner,
                                                      std::vector<std::string> ids, BigNonce nonce = 1,
                                                      uint64_t gas = 10, std::string payload = {},
                                                      uint64_t lockHeight = 1000) {
  auto t = std::make_shared<TxTokenCancelOrder>();
  OneInput(*t, payer.puk, nonce, gas, lockHeight);
  t->Payload = std::move(payload);
  t->TokenVin.Puk = owner.puk;
  t->OrderIDs = std::move(ids);
  t->SetSign(0, *t->GetSign(payer.prk, 0));
  (void)t->SignToken(owner.prk);
  t->BuildHash();
  return t;
}

inline SwapOrderPtr MakeSwapOrder(const ChainKey& witness, std::string id1, std::string id2, const BigInt& a,
                                  const BigInt& b, uint64_t lockHeight = 1000) {
  auto t = std::make_shared<TxTokenSwapOrder>();
  Vin in;
  in.Puk = witness.puk;
  t->Vin_total = 1;
  t->Vin.push_back(in);
  t->LockHeight = lockHeight;
  t->OrderID1 = std::move(id1);
  t->OrderID2 = std::move(id2);
  t->TokenAAmount = a;
  t->TokenBAmount = b;
  t->SetSign(0, *t->GetSign(witness.prk, 0));
  t->BuildHash();
  return t;
}

// What counting a block does to the book alone.
inline void FeedBook(OrderBook& book, const std::vector<TxItrPtr>& block, bool synchronised = true) {
  for (const auto& t : block) {
    if (auto* o = dynamic_cast<TxTokenNewOrder*>(t.get())) (void)book.NewOrder(*o);
  }
  for (const auto& t : block) {
    if (auto* s = dynamic_cast<TxTokenSwapOrder*>(t.get())) {
      (void)book.UpdateOrderV3(*s);
      book.RemoveTxCache(*s);
    }
  }
  for (const auto& t : block) {
    if (auto* c = dynamic_cast<TxTokenCancelOrder*>(t.get())) (void)book.CancelOrder(*c);
  }
  book.handlePool();
  book.Matching(synchronised);
}

// The swap keys of the book's cache, in insertion order.
inline std::vector<std::string> CachedKeys(const OrderBook& book) {
  std::vector<std::string> out;
  for (const auto& c : book.CachedSwaps()) out.push_back(c.Tx->BuildSwapTxKey());
  return out;
}

}  // namespace zelb_chain::mining::testutil
