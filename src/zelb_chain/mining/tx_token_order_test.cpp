#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/token/order_book.h"
#include "zelb_chain/mining/token/order_decimal.h"
#include "zelb_chain/mining/testing/order_txs.h"
#include "zelb_chain/mining/testing/token_world.h"
#include "zelb_chain/mining/token/tx_token_cancel_order.h"
#include "zelb_chain/mining/token/tx_token_new_order.h"
#include "zelb_chain/mining/token/tx_token_swap_order.h"
#include "zelb_chain/mining/gate/unpacked_tx.h"
#include "zelb_chain/protos/go_protos/tx_token_order.pb.h"

namespace zelb_chain::mining {
namespace tx_token_order_test {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::LogCapture;
using testutil::ChainKey;
using testutil::MakeCancel;
using testutil::MakeOrder;
using testutil::OrderFields;
using testutil::SeedChainKey;
using testutil::TokenWorld;
using testutil::Unhex;

#include "zelb_chain/mining/order_vectors.inc"

std::shared_ptr<TxTokenNewOrder> VectorOrder() {
  auto t = std::make_shared<TxTokenNewOrder>();
  Vin in;
  in.Puk = SeedChainKey(0x61).puk;
  in.Nonce = 7;
  t->Vin_total = 1;
  t->Vin.push_back(in);
  t->Gas = 100;
  t->LockHeight = 1500;
  t->Payload = "order";
  t->TokenAID = Unhex(kNewOrderVector.tokenA);
  t->TokenAAmount = 3000;
  t->TokenBID = Unhex(kNewOrderVector.tokenB);
  t->TokenBAmount = 5000;
  t->TokenVin.Puk = SeedChainKey(0x62).puk;
  t->Price = OrderPrice(3000, 5000, 2);
  t->Buy = true;
  return t;
}

std::shared_ptr<TxTokenCancelOrder> VectorCancel() {
  auto t = std::make_shared<TxTokenCancelOrder>();
  Vin in;
  in.Puk = SeedChainKey(0x61).puk;
  in.Nonce = 8;
  t->Vin_total = 1;
  t->Vin.push_back(in);
  t->Gas = 50;
  t->LockHeight = 1600;
  t->Payload = "cancel";
  t->TokenVin.Puk = SeedChainKey(0x62).puk;
  t->OrderIDs = {Unhex(kNewOrderVector.id), Unhex(kCancelVector.otherId)};
  return t;
}

std::shared_ptr<TxTokenSwapOrder> VectorSwap(uint64_t lock = 1800) {
  auto t = std::make_shared<TxTokenSwapOrder>();
  Vin in;
  in.Puk = SeedChainKey(0x63).puk;
  t->Vin_total = 1;
  t->Vin.push_back(in);
  t->LockHeight = lock;
  t->OrderID1 = Unhex(kNewOrderVector.id);
  t->OrderID2 = Unhex(kCancelVector.otherId);
  t->TokenAAmount = 300;
  t->TokenBAmount = 30;
  return t;
}

// The base input's signature alone, over its base bytes.
bool BaseSignatureHolds(TxBase& t) { return VerifyChainSign(t.Vin[0].Puk, *t.GetWaitSign(0), t.Vin[0].Sign); }

TEST(OrderBytes, NewOrderMatchesIndependentVector) {
  auto t = VectorOrder();
  EXPECT_EQ(t->Price, 1.67);
  EXPECT_EQ(utils::HexEncode(*t->GetWaitSign(0)), kNewOrderVector.signed0);
  auto sig = t->GetSign(SeedChainKey(0x61).prk, 0);
  ASSERT_TRUE(sig);
  EXPECT_EQ(utils::HexEncode(*sig), kNewOrderVector.baseSig);
  t->SetSign(0, *sig);
  EXPECT_EQ(utils::HexEncode(t->Serialize()), kNewOrderVector.serialize);
  ASSERT_TRUE(t->SignToken(SeedChainKey(0x62).prk));
  EXPECT_EQ(utils::HexEncode(t->TokenVin.Sign), kNewOrderVector.tokenSig);
  // The token input's signature is in neither the id's bytes nor the base's.
  EXPECT_EQ(utils::HexEncode(t->Serialize()), kNewOrderVector.serialize);
  t->BuildHash();
  EXPECT_EQ(utils::HexEncode(t->Hash), kNewOrderVector.id);
  EXPECT_EQ(utils::HexEncode(*t->Proto()), kNewOrderVector.record);
  EXPECT_TRUE(t->CheckSign({}));
  EXPECT_EQ(t->GetSpend(), 100u);
  EXPECT_EQ(t->GetWitness(), SeedChainKey(0x61).addr);
  EXPECT_EQ(t->Owner(), SeedChainKey(0x62).addr);
  EXPECT_TRUE(t->CheckRepeatedTx({t}, {}));
  auto items = t->CountTxItemsNew(5);
  EXPECT_EQ(items.AddItems[SeedChainKey(0x61).addr.Bytes()][0], -100);
  EXPECT_EQ(items.Nonce[SeedChainKey(0x61).addr.Bytes()], 7);

  auto back = TokenNewOrderController().ParseProto(Unhex(kNewOrderVector.record));
  ASSERT_TRUE(back && *back);
  auto* p = dynamic_cast<TxTokenNewOrder*>(back->get());
  ASSERT_TRUE(p);
  EXPECT_EQ(utils::HexEncode(*p->Proto()), kNewOrderVector.record);
  EXPECT_EQ(p->TokenBAmount, 5000);
  EXPECT_TRUE(p->Buy);
  EXPECT_TRUE(p->CheckSign({}));

  // Any changed order field: only the token input's signature fails.
  struct Change {
    const char* name;
    std::function<void(TxTokenNewOrder&)> apply;
  };
  for (const Change& c : {Change{"price", [](TxTokenNewOrder& o) { o.Price = 1.68; }},
                          Change{"side", [](TxTokenNewOrder& o) { o.Buy = false; }},
                          Change{"token-A amount", [](TxTokenNewOrder& o) { o.TokenAAmount = 3001; }},
                          Change{"token-B id", [](TxTokenNewOrder& o) { o.TokenBID.clear(); }},
                          Change{"owner key", [](TxTokenNewOrder& o) { o.TokenVin.Puk = SeedChainKey(0x64).puk; }}}) {
    SCOPED_TRACE(c.name);
    auto q = std::dynamic_pointer_cast<TxTokenNewOrder>(*TokenNewOrderController().ParseProto(
        Unhex(kNewOrderVector.record)));
    c.apply(*q);
    EXPECT_TRUE(BaseSignatureHolds(*q));
    EXPECT_EQ(q->CheckSign({}).error(), cfg::ERROR_sign_fail);
  }
}

// The pool's record of what its admission checked covers the token input's
// signature, which neither the id nor the serialisation holds: a copy with
// another token signature is not the admitted one.
TEST(OrderBytes, ThePoolsCheckedBytesCoverTheTokenSignature) {
  auto t = VectorOrder();
  t->SetSign(0, *t->GetSign(SeedChainKey(0x61).prk, 0));
  ASSERT_TRUE(t->SignToken(SeedChainKey(0x62).prk));
  t->BuildHash();
  UnpackedTransaction pending;
  ASSERT_TRUE(pending.AddTx(MakeTransactionRatio(t)));
  struct Row {
    const char* name;
    std::function<void(TxTokenNewOrder&)> change;
    bool checked;
  };
  for (const Row& r : {Row{"as admitted", [](TxTokenNewOrder&) {}, true},
                       Row{"token signature byte", [](TxTokenNewOrder& o) { o.TokenVin.Sign[5] ^= 1; }, false},
                       Row{"token signature dropped", [](TxTokenNewOrder& o) { o.TokenVin.Sign.clear(); }, false},
                       Row{"base signature byte", [](TxTokenNewOrder& o) { o.Vin[0].Sign[0] ^= 1; }, false}}) {
    SCOPED_TRACE(r.name);
    auto q = std::dynamic_pointer_cast<TxTokenNewOrder>(*TokenNewOrderController().ParseProto(*t->Proto()));
    ASSERT_TRUE(q);
    r.change(*q);
    ASSERT_EQ(q->GetHash(), t->GetHash());
    EXPECT_TRUE(pending.ExistTxByAddrTxid(*q));
    EXPECT_EQ(pending.ExistCheckedTx(*q, q->Serialize()), r.checked);
  }
}

TEST(OrderBytes, CancelOrderMatchesIndependentVector) {
  auto t = VectorCancel();
  EXPECT_EQ(utils::HexEncode(*t->GetWaitSign(0)), kCancelVector.signed0);
  auto sig = t->GetSign(SeedChainKey(0x61).prk, 0);
  EXPECT_EQ(utils::HexEncode(*sig), kCancelVector.baseSig);
  t->SetSign(0, *sig);
  EXPECT_EQ(utils::HexEncode(t->Serialize()), kCancelVector.serialize);
  ASSERT_TRUE(t->SignToken(SeedChainKey(0x62).prk));
  EXPECT_EQ(utils::HexEncode(t->TokenVin.Sign), kCancelVector.tokenSig);
  t->BuildHash();
  EXPECT_EQ(utils::HexEncode(t->Hash), kCancelVector.id);
  EXPECT_EQ(utils::HexEncode(*t->Proto()), kCancelVector.record);
  EXPECT_TRUE(t->CheckSign({}));

  auto back = TokenCancelOrderController().ParseProto(Unhex(kCancelVector.record));
  ASSERT_TRUE(back && *back);
  auto* p = dynamic_cast<TxTokenCancelOrder*>(back->get());
  EXPECT_EQ(utils::HexEncode(*p->Proto()), kCancelVector.record);
  ASSERT_EQ(p->OrderIDs.size(), 2u);
  EXPECT_TRUE(p->CheckSign({}));
  // An order id appended: only the token input's signature fails.
  p->OrderIDs.push_back(std::string(40, '\x09'));
  EXPECT_TRUE(BaseSignatureHolds(*p));
  EXPECT_EQ(p->CheckSign({}).error(), cfg::ERROR_sign_fail);
}

TEST(OrderBytes, SwapOrderMatchesIndependentVector) {
  auto t = VectorSwap();
  EXPECT_EQ(utils::HexEncode(*t->SignedBytes(0)), kSwapOrderVector.signed0);
  auto sig = t->GetSign(SeedChainKey(0x63).prk, 0);
  EXPECT_EQ(utils::HexEncode(*sig), kSwapOrderVector.sig);
  t->SetSign(0, *sig);
  EXPECT_EQ(utils::HexEncode(t->Serialize()), kSwapOrderVector.serialize);
  t->BuildHash();
  EXPECT_EQ(utils::HexEncode(t->Hash), kSwapOrderVector.id);
  EXPECT_EQ(utils::HexEncode(t->BuildSwapTxKey()), kSwapOrderVector.key);
  EXPECT_EQ(utils::HexEncode(*t->Proto()), kSwapOrderVector.record);
  EXPECT_TRUE(t->CheckSign({}));
  // Another lock height: another id, the same swap key.
  auto later = VectorSwap(1801);
  later->SetSign(0, *later->GetSign(SeedChainKey(0x63).prk, 0));
  later->BuildHash();
  EXPECT_EQ(utils::HexEncode(later->Hash), kSwapOrderVector.idAt1801);
  EXPECT_EQ(later->BuildSwapTxKey(), t->BuildSwapTxKey());

  auto back = TokenSwapOrderController().ParseProto(Unhex(kSwapOrderVector.record));
  ASSERT_TRUE(back && *back);
  auto* p = dynamic_cast<TxTokenSwapOrder*>(back->get());
  EXPECT_EQ(utils::HexEncode(*p->Proto()), kSwapOrderVector.record);
  EXPECT_EQ(p->TokenBAmount, 30);
  EXPECT_TRUE(p->CheckSign({}));
  // A zero nonce is what a swap order carries; the signer's gas (0) is all
  // it counts: no nonce of the producer's is touched.
  EXPECT_TRUE(p->Vin[0].Nonce.is_zero());
  EXPECT_TRUE(p->CountTxItemsNew(9).Nonce.empty());
  EXPECT_TRUE(p->CountTxItemsNew(9).AddItems.empty());
  // Its repeat test looks at swap orders of the same id only.
  auto cancel = VectorCancel();
  cancel->Hash = p->Hash;
  EXPECT_TRUE(p->CheckRepeatedTx({cancel}, {}));
  EXPECT_FALSE(p->CheckRepeatedTx({cancel, *back}, {}));
  // Nothing builds one from a wallet.
  auto built = TokenSwapOrderController().BuildTx(nullptr, {}, {}, 0, 0, 0, "", "", {}, NoTxContext());
  ASSERT_TRUE(built);
  EXPECT_FALSE(*built);
  EXPECT_TRUE(TokenSwapOrderController().CheckMultiplePayments(*p, {}));
}

TEST(OrderBytes, SignatureChecksRefuseInOrder) {
  auto order = [] {
    return MakeOrder(SeedChainKey(0x61), SeedChainKey(0x62), OrderFields{.buy = true, .price = 2, .a = 1, .b = 2, .tokenA = {}, .tokenB = {}},
                     "check");
  };
  auto cancel = [] { return MakeCancel(SeedChainKey(0x61), SeedChainKey(0x62), {std::string(40, '\x05')}); };
  auto swap = [] { return testutil::MakeSwapOrder(SeedChainKey(0x63), "a", "b", 1, 1); };
  struct Case {
    const char* name;
    std::function<TxItrPtr()> make;
    const Error* want;
  };
  const Case cases[] = {
      {"order: two base inputs", [&] { auto t = order(); t->Vin.push_back(t->Vin[0]); return t; },
       &cfg::ERROR_pay_vin_too_much},
      {"order: no base input", [&] { auto t = order(); t->Vin.clear(); return t; }, &cfg::ERROR_pay_vin_too_much},
      {"order: zero nonce", [&] { auto t = order(); t->Vin[0].Nonce = 0; return t; }, &cfg::ERROR_pay_nonce_is_nil},
      {"order: an output declared", [&] { auto t = order(); t->Vout_total = 1; return t; },
       &cfg::ERROR_pay_vout_too_much},
      {"order: base signature", [&] { auto t = order(); t->Vin[0].Sign[3] ^= 1; return t; }, &cfg::ERROR_sign_fail},
      {"order: token signature", [&] { auto t = order(); t->TokenVin.Sign[3] ^= 1; return t; },
       &cfg::ERROR_sign_fail},
      // Checked once both signatures hold: 3 is not what 2 for 1 gives.
      {"order: a price its amounts do not give",
       [&] {
         return MakeOrder(SeedChainKey(0x61), SeedChainKey(0x62),
                          OrderFields{.buy = true, .price = 3, .a = 1, .b = 2, .tokenA = {}, .tokenB = {}}, "check");
       },
       &kErrOrderPrice},
      {"order: valid", [&] { return order(); }, nullptr},
      {"cancel: two base inputs", [&] { auto t = cancel(); t->Vin.push_back(t->Vin[0]); return t; },
       &cfg::ERROR_pay_vin_too_much},
      {"cancel: zero nonce", [&] { auto t = cancel(); t->Vin[0].Nonce = 0; return t; }, &cfg::ERROR_pay_nonce_is_nil},
      {"cancel: an output declared", [&] { auto t = cancel(); t->Vout_total = 2; return t; },
       &cfg::ERROR_pay_vout_too_much},
      {"cancel: token signature", [&] { auto t = cancel(); t->TokenVin.Sign[0] ^= 1; return t; },
       &cfg::ERROR_sign_fail},
      {"cancel: no order id",
       [&] { return MakeCancel(SeedChainKey(0x61), SeedChainKey(0x62), {}); }, &cfg::ERROR_params_fail},
      {"cancel: valid", [&] { return cancel(); }, nullptr},
      {"swap: two inputs", [&] { auto t = swap(); t->Vin.push_back(t->Vin[0]); return t; },
       &cfg::ERROR_pay_vin_too_much},
      {"swap: an output declared", [&] { auto t = swap(); t->Vout_total = 1; return t; },
       &cfg::ERROR_pay_vout_too_much},
      {"swap: signature", [&] { auto t = swap(); t->TokenAAmount = 2; return t; }, &cfg::ERROR_sign_fail},
      {"swap: valid with a zero nonce", [&] { return swap(); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.make()->CheckSign({});
    if (c.want) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), *c.want);
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
  }
  // The logged bytes are the base input's alone.
  cfg::SettingsForTests().Wallet_print_serialize_hex = true;
  LogCapture log;
  auto t = order();
  EXPECT_TRUE(t->CheckSign({}));
  cfg::SettingsForTests().Wallet_print_serialize_hex = false;
  EXPECT_NE(log.Text().find("sign serialize:" + utils::HexEncode(*t->GetWaitSign(0))), std::string::npos);
}

TEST(OrderBytes, ParseProtoRefusals) {
  TokenNewOrderController n;
  TokenCancelOrderController c;
  TokenSwapOrderController s;
  struct Case {
    const char* name;
    TxController* ctrl;
    std::string noTokenInput;  // a record with its common part only
  };
  go_protos::TxTokenNewOrder onlyBase;
  onlyBase.TxBase = go_protos::TxBase{};
  go_protos::TxTokenCancelOrder onlyBaseCancel;
  onlyBaseCancel.TxBase = go_protos::TxBase{};
  for (const Case& k : {Case{"new", &n, onlyBase.Marshal()}, Case{"cancel", &c, onlyBaseCancel.Marshal()},
                        Case{"swap", &s, {}}}) {
    SCOPED_TRACE(k.name);
    auto none = k.ctrl->ParseProto(std::string_view());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // No common part; bytes that do not decode.
    EXPECT_EQ(k.ctrl->ParseProto(Unhex("1a03616263")).error(), cfg::ERROR_params_fail);
    EXPECT_FALSE(k.ctrl->ParseProto(std::string("\x0a\x05", 2)));
    if (!k.noTokenInput.empty()) EXPECT_EQ(k.ctrl->ParseProto(k.noTokenInput).error(), cfg::ERROR_params_fail);
    EXPECT_TRUE(k.ctrl->Factory());
  }
  // A swap order decodes with both amounts, 0 when absent.
  go_protos::TxTokenSwapOrder rec;
  rec.TxBase = go_protos::TxBase{};
  auto tx = s.ParseProto(rec.Marshal());
  ASSERT_TRUE(tx && *tx);
  EXPECT_EQ(dynamic_cast<TxTokenSwapOrder*>(tx->get())->TokenBAmount, 0);
}

TEST(OrderBytes, JsonViews) {
  auto o = VectorOrder();
  o->SetSign(0, *o->GetSign(SeedChainKey(0x61).prk, 0));
  ASSERT_TRUE(o->SignToken(SeedChainKey(0x62).prk));
  o->BuildHash();
  const std::string v = o->GetVOJSON();
  EXPECT_EQ(v.rfind(R"({"hash":")" + utils::HexEncode(o->Hash), 0), 0u) << v;
  EXPECT_NE(v.find(R"("tokena_id":")" + std::string(kNewOrderVector.tokenA) + R"(","tokena_amount":"3000","tokenb_id":")" +
                   kNewOrderVector.tokenB + R"(","tokenb_amount":"5000","token_vin":{"addr":")" +
                   SeedChainKey(0x62).addr.B58String()),
            std::string::npos)
      << v;
  EXPECT_NE(v.find(R"(,"Price":1.67,"buy":true})"), std::string::npos) << v;

  auto c = VectorCancel();
  const std::string cv = c->GetVOJSON();
  EXPECT_NE(cv.find(R"("ids":[")" + std::string(kNewOrderVector.id) + R"(",")" + kCancelVector.otherId + R"("]})"),
            std::string::npos)
      << cv;

  auto s = VectorSwap();
  s->TokenAAmount = (BigInt(1) << 64) + 7;
  const std::string sv = s->GetVOJSON();
  EXPECT_NE(sv.find(R"("order_id1":")" + std::string(kNewOrderVector.id) + R"(","order_id2":")" +
                    kCancelVector.otherId + R"(","tokena_amount":7,"tokenb_amount":30})"),
            std::string::npos)
      << sv;
}

// ---- arithmetic

TEST(OrderArithmetic, PricesMatchDecimalVectors) {
  for (const auto& r : kPriceRows) {
    SCOPED_TRACE(std::to_string(r.a) + " " + std::to_string(r.b) + " " + std::to_string(r.places));
    EXPECT_EQ(std::bit_cast<uint64_t>(OrderPrice(r.a, r.b, r.places)), r.bits);
  }
  // 3 and 5 at accuracy 2, and the coin's 8 places.
  EXPECT_EQ(OrderPrice(3, 5, 2), 1.67);
  EXPECT_EQ(OrderPrice(3, 5, 8), 1.66666667);
  // Places past 16 change nothing.
  EXPECT_EQ(OrderPrice(3, 5, 40), OrderPrice(3, 5, 16));
  EXPECT_EQ(DecimalText(DivideHalfUp(5, 3, 16)), "1.6666666666666667");
  EXPECT_EQ(DecimalText(RoundHalfUp(DivideHalfUp(1, 8, 16), 2)), "0.13");
}

TEST(OrderArithmetic, DealsMatchDecimalVectors) {
  for (const auto& r : kDealRows) {
    SCOPED_TRACE(r.a);
    auto d = ShortestDecimal(std::bit_cast<double>(r.priceBits));
    ASSERT_TRUE(d);
    EXPECT_EQ(MulTruncate(BigInt(r.a), *d).str(), r.b);
  }
  EXPECT_EQ(DecimalText(*ShortestDecimal(0.1)), "0.1");
  EXPECT_EQ(DecimalText(*ShortestDecimal(-2.5e-3)), "-0.0025");
  EXPECT_EQ(DecimalText(*ShortestDecimal(1e21)), "1000000000000000000000");
  EXPECT_FALSE(ShortestDecimal(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(ShortestDecimal(std::nan("")));
}

OrderInfo Ord(bool buy, double price, const BigInt& pending, const BigInt& tokenB = 1'000'000) {
  OrderInfo o;
  o.Buy = buy;
  o.Price = price;
  o.PendingTokenAAmount = pending;
  o.TokenAAmount = pending;
  o.TokenBAmount = tokenB;
  o.State = OrderStateNormal;
  return o;
}

TEST(OrderArithmetic, CalcSwapTokenOrderAmountV3) {
  struct Case {
    const char* name;
    OrderInfo o1, o2;
    const Error* want;
    uint64_t a = 0, b = 0;
  };
  OrderInfo promised = Ord(true, 2.0, 10, 7);
  promised.PromisedTokenBAmount = 5;
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"1,000 against 300 at 0.1", Ord(true, 0.1, 1000), Ord(false, 0.1, 300), nullptr, 300, 30},
      {"7 and 7 at 0.15: 1.05 truncated", Ord(false, 0.15, 7), Ord(true, 0.15, 7), nullptr, 7, 1},
      {"3 and 3 at a third", Ord(true, 1.0 / 3, 3), Ord(false, 1.0 / 3, 3), &kErrSwapOrderTokenB},
      {"the first argument's price, a seller's", Ord(false, 1.5, 3), Ord(true, 2.0, 3), nullptr, 3, 4},
      {"the first argument's price, a buyer's", Ord(true, 2.0, 3), Ord(false, 1.5, 3), nullptr, 3, 6},
      {"two buys", Ord(true, 1, 3), Ord(true, 1, 3), &kErrSwapOrderSide},
      {"two sells", Ord(false, 1, 3), Ord(false, 1, 3), &kErrSwapOrderSide},
      {"a buy below the sell", Ord(true, 0.5, 3), Ord(false, 0.6, 3), &kErrSwapOrderPrice},
      {"equal prices meet", Ord(true, 0.5, 4), Ord(false, 0.5, 6), nullptr, 4, 2},
      {"a price that is not a number", Ord(true, std::nan(""), 3), Ord(false, 1, 3), &kErrSwapOrderPrice},
      {"an infinite first price", Ord(true, inf, 3), Ord(false, 1, 3), &kErrSwapOrderPrice},
      {"an infinite buyer second", Ord(false, 1, 3), Ord(true, inf, 3), nullptr, 3, 3},
      {"a pending amount of 0", Ord(true, 1, 0), Ord(false, 1, 3), &kErrSwapOrderPending},
      {"a negative pending amount", Ord(true, 1, -1), Ord(false, 1, 3), &kErrSwapOrderTokenA},
      {"a negative price", Ord(false, -1, 3), Ord(true, -0.5, 3), &kErrSwapOrderTokenB},
      // 3 at 2 would be 6; the buyer locked 5, which pays for 2.
      {"capped at the buyer's token B", Ord(true, 2.0, 3, 5), Ord(false, 1, 3), nullptr, 2, 4},
      {"capped at what the buyer has not promised", promised, Ord(false, 2.0, 4), nullptr, 1, 2},
      {"capped at the seller's price", Ord(false, 5.0, 100), Ord(true, 10.0, 100, 1), &kErrSwapOrderTokenA},
      {"capped with nothing left", Ord(true, 0.5, 3, 0), Ord(false, 0.5, 3), &kErrSwapOrderTokenB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CalcSwapTokenOrderAmountV3(c.o1, c.o2);
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.want) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->first, c.a);
      EXPECT_EQ(r->second, c.b);
    }
  }
}

// A buyer short of token B at the deal's price buys the most token A the
// rest pays for, and pays just that.
TEST(OrderArithmetic, CappedDealsMatchDecimalVectors) {
  for (const auto& r : kCappedDealRows) {
    SCOPED_TRACE(std::string(r.a) + " " + r.left);
    const double price = std::bit_cast<double>(r.priceBits);
    auto deal =
        CalcSwapTokenOrderAmountV3(Ord(true, price, BigInt(r.a), BigInt(r.left)), Ord(false, price, BigInt(r.a)));
    if (std::string_view(r.dealA) == "0") {
      ASSERT_FALSE(deal);
      EXPECT_TRUE(deal.error() == kErrSwapOrderTokenA || deal.error() == kErrSwapOrderTokenB) << deal.error().message();
      continue;
    }
    ASSERT_TRUE(deal) << deal.error().message();
    EXPECT_EQ(deal->first.str(), r.dealA);
    EXPECT_EQ(deal->second.str(), r.dealB);
  }
}

// ---- controllers

class OrderControllers : public ::testing::Test {
 protected:
  OrderControllers() : w("order controllers") {
    w.keys->keys = {coinbase, owner, payer};
    w.SetLastBlock(40);
    w.height = 30;
    tokenA = Unhex(kNewOrderVector.tokenA);
    tokenB = Unhex(kNewOrderVector.tokenB);
  }
  std::string Fresh() {
    static std::atomic<int> n{0};
    return "controllers " + std::to_string(n++);
  }
  ChainKey coinbase = SeedChainKey(0x70), owner = SeedChainKey(0x71), payer = SeedChainKey(0x72);
  TokenWorld w;
  std::string tokenA, tokenB;
};

TEST_F(OrderControllers, CheckMultiplePaymentsCountsTheOfferedSide) {
  TokenNewOrderController ctrl;
  w.SetToken(tokenA, owner.addr, 100);
  w.SetToken(tokenB, owner.addr, 50);
  w.SetLocked(tokenA, owner.addr, 20);
  w.SetCoin(owner.addr, 1000);
  w.SetCoin(payer.addr, 1000);
  ASSERT_TRUE(SaveTokenInfo(db::ProcessStores(), owner.addr, tokenB, "B", "B", 2, 1'000'000));
  struct Case {
    const char* name;
    OrderFields s;
    bool ownerPays;
    bool ok;
  };
  const Case cases[] = {
      {"a sell within what is not locked", {.buy = false, .a = 80, .b = 80, .tokenA = tokenA, .tokenB = tokenB},
       false, true},
      {"a sell above it", {.buy = false, .a = 81, .b = 81, .tokenA = tokenA, .tokenB = tokenB}, false, false},
      {"a buy offers token B", {.buy = true, .a = 500, .b = 50, .tokenA = tokenA, .tokenB = tokenB}, false,
       true},
      {"a buy above token B", {.buy = true, .a = 1, .b = 51, .tokenA = tokenA, .tokenB = tokenB}, false,
       false},
      {"the coin, another payer", {.buy = true, .a = 1, .b = 1000, .tokenA = tokenA, .tokenB = {}}, false, true},
      // The owner's gas (10) comes out of the same coin.
      {"the coin, the owner paying", {.buy = true, .a = 1, .b = 991, .tokenA = tokenA, .tokenB = {}}, true, false},
      {"the coin less the gas", {.buy = true, .a = 1, .b = 990, .tokenA = tokenA, .tokenB = {}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = MakeOrder(c.ownerPays ? owner : payer, owner, testutil::Priced(c.s), Fresh());
    auto st = ctrl.CheckMultiplePayments(*t, w.txContext);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) EXPECT_EQ(st.error(), cfg::ERROR_token_not_enough);
  }
  // The whole amount counts, not its low 64 bits.
  auto huge = MakeOrder(payer, owner, {.buy = false, .price = 1, .a = 0, .b = 1, .tokenA = tokenA, .tokenB = tokenB},
                        Fresh());
  huge->TokenAAmount = huge->TokenBAmount = (BigInt(1) << 64) + 5;
  EXPECT_EQ(ctrl.CheckMultiplePayments(*huge, w.txContext).error(), cfg::ERROR_token_not_enough);
  // A cancel always passes.
  EXPECT_TRUE(TokenCancelOrderController().CheckMultiplePayments(*MakeCancel(payer, owner, {"x"}), w.txContext));
}

// The book trades at the orders' own prices; a price that is not its
// amounts' price let a buy of 100 of token A claim 10 with 1 of token B
// locked. The import takes the price of the amounts at any places (the
// registry it would read for token B's may not be counted yet); admission
// takes only the builder's own, at token B's places.
TEST_F(OrderControllers, AnOrdersPriceIsItsAmountsPrice) {
  TokenNewOrderController ctrl;
  const BigInt plenty = UINT64_MAX;
  w.SetToken(tokenB, owner.addr, plenty);
  w.SetCoin(owner.addr, 1'000'000);
  ASSERT_TRUE(SaveTokenInfo(db::ProcessStores(), owner.addr, tokenB, "B", "B", 2, 1'000'000));
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    BigInt a, b;
    bool coin;  // token B the coin (8 places), else tokenB (2 places)
    double price;
    bool signs;
    const Error* admission;  // none: admitted
  };
  const Case cases[] = {
      {"the builder's at token B's 2 places", 3, 5, false, 1.67, true, nullptr},
      {"the builder's at the coin's 8 places", 3, 5, true, 1.66666667, true, nullptr},
      {"the same amounts at no places", 3, 5, false, 2.0, true, &kErrOrderPrice},
      {"the same amounts at 16 places", 3, 5, false, OrderPrice(3, 5, 16), true, &kErrOrderPrice},
      {"the coin's amounts at 2 places", 3, 5, true, 1.67, true, &kErrOrderPrice},
      {"ten for one of token B locked", 100, 1, false, 10.0, false, &kErrOrderPrice},
      {"one step of the double above", 3, 5, false, std::nextafter(1.67, 2.0), false, &kErrOrderPrice},
      {"one step of the double below", 3, 5, false, std::nextafter(1.67, 0.0), false, &kErrOrderPrice},
      {"not a number", 3, 5, false, nan, false, &kErrOrderPrice},
      {"infinite", 3, 5, false, inf, false, &kErrOrderPrice},
      {"0, as too little token B gives at its places", 1000, 1, false, 0.0, false, &kErrOrderPrice},
      {"negative zero", 1000, 1, false, -0.0, false, &kErrOrderPrice},
      {"negative", 3, 5, false, -1.67, false, &kErrOrderPrice},
      {"no token A", 0, 5, false, 1.0, false, &kErrOrderPrice},
      {"no token B", 3, 0, false, 0.0, false, &kErrOrderPrice},
      // Priced as any; the owner's balance at admission is 64 bits.
      {"amounts past 64 bits", BigInt(1) << 70, BigInt(3) << 70, false, 3.0, true, &cfg::ERROR_token_not_enough},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = MakeOrder(payer, owner, {.buy = true, .price = c.price, .a = 1, .b = 1, .tokenA = tokenA,
                                      .tokenB = c.coin ? std::string() : tokenB},
                       Fresh());
    t->TokenAAmount = c.a;
    t->TokenBAmount = c.b;
    ASSERT_TRUE(t->SignToken(owner.prk));
    auto sign = t->CheckSign({});
    EXPECT_EQ(sign.has_value(), c.signs);
    if (!sign) EXPECT_EQ(sign.error(), kErrOrderPrice);
    auto admit = ctrl.CheckMultiplePayments(*t, w.txContext);
    EXPECT_EQ(admit.has_value(), c.admission == nullptr);
    if (!admit && c.admission) EXPECT_EQ(admit.error(), *c.admission);
  }
}

TEST_F(OrderControllers, BuildTxNewOrder) {
  TokenNewOrderController ctrl;
  w.SetToken(tokenA, owner.addr, 100);
  w.SetCoin(payer.addr, 1000);
  w.SetCoin(owner.addr, 100);
  (void)SaveTokenInfo(db::ProcessStores(), owner.addr, tokenB, "B", "B", 2, 1'000'000);
  const paramsCreateTokenOrder sell{.TokenAID = tokenA, .TokenAAmount = 3, .TokenBID = tokenB, .TokenBAmount = 5,
                                    .Buy = false, .TokenAddr = owner.addr};
  auto build = [&](const AddressCoin& src, std::vector<std::any> params, std::string_view pwd = "pw") {
    return ctrl.BuildTx(nullptr, src, {}, 0, 10, 0, pwd, "a comment", params, w.txContext);
  };
  struct Case {
    const char* name;
    std::function<Result<TxItrPtr>()> run;
    const Error* want;
  };
  paramsCreateTokenOrder zeroA = sell;
  zeroA.TokenAAmount = 0;
  paramsCreateTokenOrder stranger = sell;
  stranger.TokenAddr = SeedChainKey(0x7f).addr;
  paramsCreateTokenOrder tooMuch = sell;
  tooMuch.TokenAAmount = 101;
  // 1 of token B for 1000 of token A is 0 at 2 places.
  paramsCreateTokenOrder priceless{.TokenAID = tokenA, .TokenAAmount = 1000, .TokenBID = tokenB, .TokenBAmount = 1,
                                   .Buy = true, .TokenAddr = owner.addr};
  w.SetToken(tokenB, owner.addr, 1);
  paramsCreateTokenOrder coinBuy{.TokenAID = tokenA, .TokenAAmount = 3, .TokenBID = {}, .TokenBAmount = 91,
                                 .Buy = true, .TokenAddr = owner.addr};
  const Case cases[] = {
      {"no parameter", [&] { return build(payer.addr, {}); }, &cfg::ERROR_params_not_enough},
      {"another kind", [&] { return build(payer.addr, {std::string("x")}); }, &cfg::ERROR_params_fail},
      {"a token-A amount of 0", [&] { return build(payer.addr, {zeroA}); }, &cfg::ERROR_params_fail},
      {"an owner without a key", [&] { return build(payer.addr, {stranger}); }, &cfg::ERROR_public_key_not_exist},
      {"more than the owner holds", [&] { return build(payer.addr, {tooMuch}); }, &cfg::ERROR_token_not_enough},
      // 100 of coin less the gas of 10 is 90.
      {"the owner paying gas out of the coin it offers", [&] { return build(owner.addr, {coinBuy}); },
       &cfg::ERROR_token_not_enough},
      {"a payer without the gas", [&] { return build(SeedChainKey(0x70).addr, {sell}); }, &cfg::ERROR_not_enough},
      {"a price of 0", [&] { return build(payer.addr, {priceless}); }, &kErrOrderPrice},
      {"a password that does not unlock", [&] { return build(payer.addr, {sell}, "no"); },
       &testutil::TokenKeys::kBadPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.want) << r.error().message();
  }

  auto built = build(payer.addr, {sell});
  ASSERT_TRUE(built) << built.error().message();
  auto* t = dynamic_cast<TxTokenNewOrder*>(built->get());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->CheckSign({}));
  EXPECT_EQ(t->Price, 1.67);
  EXPECT_EQ(t->Vin[0].Puk, payer.puk);
  EXPECT_EQ(t->Vin[0].Nonce, 1);
  EXPECT_EQ(t->TokenVin.Puk, owner.puk);
  EXPECT_EQ(t->Payload, "a comment");
  EXPECT_TRUE(t->Comment.empty());
  EXPECT_GE(t->LockHeight, 340u);
  EXPECT_LT(t->LockHeight, 40u + 300 + 10'000);
  EXPECT_TRUE(w.ledger->HasLockList(payer.addr));
  EXPECT_EQ(w.ledger->FindNonce(payer.addr), 1);
  // The lock list gives the next build the next nonce.
  auto again = build(payer.addr, {sell});
  ASSERT_TRUE(again);
  EXPECT_EQ(dynamic_cast<TxTokenNewOrder*>(again->get())->Vin[0].Nonce, 2);
  // The coin as token B: 8 places.
  paramsCreateTokenOrder coin{.TokenAID = tokenA, .TokenAAmount = 3, .TokenBID = {}, .TokenBAmount = 5, .Buy = true,
                              .TokenAddr = owner.addr};
  auto c = build(payer.addr, {coin});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(dynamic_cast<TxTokenNewOrder*>(c->get())->Price, 1.66666667);
  // No witness block: no lock height to build on.
  w.SetLastBlock(std::nullopt);
  EXPECT_EQ(build(payer.addr, {sell}).error(), cfg::ERROR_params_fail);
}

TEST_F(OrderControllers, BuildTxCancelOrder) {
  TokenCancelOrderController ctrl;
  w.SetCoin(payer.addr, 1000);
  auto build = [&](std::vector<std::any> params) {
    return ctrl.BuildTx(nullptr, payer.addr, {}, 0, 10, 0, "pw", "", params, w.txContext);
  };
  // One order left open, one cancelled by a counted block.
  auto open = MakeOrder(payer, owner, {.buy = false, .price = 1, .a = 3, .b = 3, .tokenA = tokenA, .tokenB = {}}, Fresh());
  auto gone = MakeOrder(payer, owner, {.buy = false, .price = 1, .a = 3, .b = 3, .tokenA = tokenA, .tokenB = {}}, Fresh());
  (void)w.book->NewOrder(*open);
  (void)w.book->NewOrder(*gone);
  (void)w.book->CancelOrder(*MakeCancel(payer, owner, {gone->Hash}));
  EXPECT_EQ(build({}).error(), cfg::ERROR_params_not_enough);
  EXPECT_EQ(build({std::string("x")}).error(), cfg::ERROR_params_fail);
  EXPECT_EQ(build({paramsCancelTokenOrder{.Address = owner.addr, .OrderIDs = {}}}).error(), cfg::ERROR_params_fail);
  EXPECT_EQ(build({paramsCancelTokenOrder{.Address = owner.addr, .OrderIDs = {open->Hash, gone->Hash}}}).error(),
            cfg::ERROR_token_invalid_order_id);
  EXPECT_EQ(build({paramsCancelTokenOrder{.Address = SeedChainKey(0x7e).addr, .OrderIDs = {open->Hash}}}).error(),
            cfg::ERROR_public_key_not_exist);
  auto r = build({paramsCancelTokenOrder{.Address = owner.addr, .OrderIDs = {open->Hash, std::string(40, 'u')}}});
  ASSERT_TRUE(r) << r.error().message();
  auto* t = dynamic_cast<TxTokenCancelOrder*>(r->get());
  EXPECT_TRUE(t->CheckSign(w.txContext));
  EXPECT_EQ(t->OrderIDs.size(), 2u);
  EXPECT_TRUE(w.ledger->HasLockList(payer.addr));
  // Another owner's open order in any place of the list.
  auto theirs = MakeOrder(payer, payer, {.buy = false, .price = 1, .a = 3, .b = 3, .tokenA = tokenA, .tokenB = {}}, Fresh());
  (void)w.book->NewOrder(*theirs);
  for (auto ids : {std::vector<std::string>{theirs->Hash, open->Hash}, {open->Hash, theirs->Hash}}) {
    EXPECT_EQ(MakeCancel(payer, owner, ids)->CheckSign(w.txContext).error(), cfg::ERROR_token_invalid_order_id);
  }
  EXPECT_TRUE(MakeCancel(payer, owner, {open->Hash, gone->Hash, std::string(40, 'u')})->CheckSign(w.txContext));
}

TEST_F(OrderControllers, CountingLocksAndUnlocks) {
  auto buy = MakeOrder(payer, owner, {.buy = true, .price = 2, .a = 3, .b = 6, .tokenA = tokenA, .tokenB = tokenB},
                       Fresh());
  auto sell = MakeOrder(payer, owner, {.buy = false, .price = 9, .a = 4, .b = 36, .tokenA = tokenA, .tokenB = tokenB},
                        Fresh());
  auto nothing = MakeOrder(payer, payer, {.buy = false, .price = 9, .a = 0, .b = 0, .tokenA = tokenA, .tokenB = {}}, Fresh());
  w.SetLocked(tokenB, owner.addr, 1);
  ASSERT_TRUE(TokenNewOrderController().CountBalance(nullptr, testutil::BlockOf({buy, sell, nothing}), db::ProcessStores(), w.txContext));
  EXPECT_EQ(w.Locked(tokenB, owner.addr), 7);
  EXPECT_EQ(w.Locked(tokenA, owner.addr), 4);
  // An order offering 0 to an owner without a locked amount leaves no key.
  std::string key(cfg::DBKEY_token_addr_frozen_value);
  key.append(tokenA).append(payer.addr.Bytes());
  EXPECT_EQ(w.Main().Exists(key).value_or(-1), 0);
  // A cancel unlocks what remains; a lock brought to 0 goes.
  ASSERT_TRUE(TokenCancelOrderController().CountBalance(
      nullptr, testutil::BlockOf({MakeCancel(payer, owner, {buy->Hash, sell->Hash})}), db::ProcessStores(), w.txContext));
  EXPECT_EQ(w.Locked(tokenB, owner.addr), 1);
  std::string keyA(cfg::DBKEY_token_addr_frozen_value);
  keyA.append(tokenA).append(owner.addr.Bytes());
  EXPECT_EQ(w.Main().Exists(keyA).value_or(-1), 0);
  EXPECT_EQ(w.book->OpenOrdersCount(), 1u);  // the order of 0
}

// The pool admits an order within what its owner has not locked nor
// reserved, and reserves the offered side until it is packed.
TEST_F(OrderControllers, ThePoolReservesTheOfferedSide) {
  w.SetToken(tokenA, owner.addr, 100);
  w.SetCoin(payer.addr, 1'000'000);
  auto over = MakeOrder(payer, owner, {.buy = false, .price = 1, .a = 101, .b = 101, .tokenA = tokenA, .tokenB = tokenB},
                        Fresh());
  EXPECT_EQ(w.pool->AddTx(over).error(), cfg::ERROR_token_not_enough);
  auto first = MakeOrder(payer, owner, {.buy = false, .price = 1, .a = 70, .b = 70, .tokenA = tokenA, .tokenB = tokenB},
                         Fresh(), 1);
  auto second = MakeOrder(payer, owner, {.buy = false, .price = 1, .a = 31, .b = 31, .tokenA = tokenA, .tokenB = tokenB},
                          Fresh(), 2);
  ASSERT_TRUE(w.pool->AddTx(first));
  (void)w.pool->AddTx(second);
  w.pool->WaitChecked();
  EXPECT_TRUE(w.Pending().ExistTxByAddrTxid(*first));
  EXPECT_FALSE(w.Pending().ExistTxByAddrTxid(*second));
  EXPECT_EQ(w.Pending().getTokenFrozenBalance(tokenA, owner.addr), 70u);
  // A buy reserves token B, not token A.
  w.SetToken(tokenB, owner.addr, 40);
  auto buy = MakeOrder(payer, owner, {.buy = true, .price = 2, .a = 20, .b = 40, .tokenA = tokenA, .tokenB = tokenB},
                       Fresh(), 2);
  ASSERT_TRUE(w.pool->AddTx(buy));
  w.pool->WaitChecked();
  EXPECT_TRUE(w.Pending().ExistTxByAddrTxid(*buy));
  EXPECT_EQ(w.Pending().getTokenFrozenBalance(tokenB, owner.addr), 40u);
  EXPECT_EQ(w.Pending().getTokenFrozenBalance(tokenA, owner.addr), 70u);
}

// A block's orders are summed per owner and offered side at import; coin
// offers count the owner's gas when the owner pays it.
TEST_F(OrderControllers, ImportSumsTheBlocksOrders) {
  w.SetToken(tokenA, owner.addr, 100);
  w.SetCoin(owner.addr, 1000);
  auto sell = [&](uint64_t a) {
    return MakeOrder(payer, owner, {.buy = false, .price = 1, .a = a, .b = a, .tokenA = tokenA, .tokenB = tokenB},
                     Fresh());
  };
  auto coinBuy = [&](const ChainKey& by, uint64_t b) {
    return MakeOrder(by, owner, {.buy = true, .price = 1, .a = 1, .b = b, .tokenA = tokenA, .tokenB = {}}, Fresh());
  };
  struct Case {
    const char* name;
    std::vector<TxItrPtr> txs;
    bool ok;
  };
  const Case cases[] = {
      {"two sells within the balance", {sell(60), sell(40)}, true},
      {"two sells summed over it", {sell(60), sell(41)}, false},
      {"coin offers within the balance, another payer", {coinBuy(payer, 600), coinBuy(payer, 400)}, true},
      {"coin offers with the owner's gas over it", {coinBuy(owner, 600), coinBuy(payer, 400)}, false},
      {"coin offers with the owner's gas within it", {coinBuy(owner, 590), coinBuy(payer, 400)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckTokenTxsOfBlock(db::ProcessStores(), w.tokens, c.txs);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) EXPECT_EQ(st.error(), cfg::ERROR_token_not_enough);
  }
  // What is locked already counts too.
  w.SetLocked(tokenA, owner.addr, 1);
  EXPECT_EQ(CheckTokenTxsOfBlock(db::ProcessStores(), w.tokens, {sell(100)}).error(), cfg::ERROR_token_not_enough);
}

// The matching node's swap order: its coinbase key unlocked with the
// default key-store password setting, built on the witness chain's newest
// block, filed in no lock list.
TEST_F(OrderControllers, BuildSwapTokenOrderByWitness) {
  const std::string id1(40, '\x31'), id2(40, '\x32');
  auto built = BuildSwapTokenOrderByWitness(w.tokens, id1, id2, 3, 4);
  ASSERT_TRUE(built) << built.error().message();
  TxTokenSwapOrder& t = **built;
  EXPECT_EQ(t.Class(), cfg::Wallet_tx_type_token_swap_order);
  ASSERT_EQ(t.Vin.size(), 1u);
  EXPECT_EQ(t.Vin[0].Puk, coinbase.puk);
  EXPECT_TRUE(t.Vin[0].Nonce.is_zero());
  EXPECT_EQ(t.Gas, 0u);
  EXPECT_EQ(t.Vout_total, 0u);
  EXPECT_TRUE(t.Payload.empty());
  EXPECT_EQ(t.LockHeight, 40u + 300);
  EXPECT_EQ(t.OrderID1, id1);
  EXPECT_EQ(t.OrderID2, id2);
  EXPECT_TRUE(t.CheckSign({}));
  EXPECT_FALSE(w.ledger->HasLockList(coinbase.addr));
  // Its id stored: the next lock height, the same swap key.
  w.StoreTx(t);
  auto next = BuildSwapTokenOrderByWitness(w.tokens, id1, id2, 3, 4);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ((*next)->LockHeight, 40u + 301);
  EXPECT_EQ((*next)->BuildSwapTxKey(), t.BuildSwapTxKey());

  struct Case {
    const char* name;
    std::function<void()> arrange, restore;
    const Error* want;
  };
  const auto keys = w.keys->keys;
  const Case cases[] = {
      {"the default password setting unlocks nothing",
       [] { cfg::SettingsForTests().Wallet_keystore_default_pwd = "another"; }, [] { cfg::SettingsForTests().Wallet_keystore_default_pwd = "pw"; },
       &testutil::TokenKeys::kBadPassword},
      {"no witness block", [&] { w.SetLastBlock(std::nullopt); }, [&] { w.SetLastBlock(40); }, &cfg::ERROR_params_fail},
      {"no coinbase key", [&] { w.keys->keys.clear(); }, [&] { w.keys->keys = keys; },
       &cfg::ERROR_public_key_not_exist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = BuildSwapTokenOrderByWitness(w.tokens, id1, id2, 3, 4);
    c.restore();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.want) << r.error().message();
  }
  // Every one of the 10,000 lock heights taken.
  for (uint64_t i = 0; i < 10'000; ++i) w.StoreTx(*testutil::MakeSwapOrder(coinbase, id1, id2, 3, 4, 40 + 300 + i));
  auto full = BuildSwapTokenOrderByWitness(w.tokens, id1, id2, 3, 4);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), cfg::ERROR_tx_check_fail);
}

}  // namespace
}  // namespace tx_token_order_test
}  // namespace zelb_chain::mining
