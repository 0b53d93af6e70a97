#include "zelb_chain/mining/token/tx_swap.h"

#include <gtest/gtest.h>

#include <functional>

#include "rive2duraz/engine/testing/eventually.h"
#include "keystore/adapter/sign.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/mining/testing/token_world.h"

namespace zelb_chain::mining {
namespace tx_swap_test {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::LogCapture;
using testutil::BlockOf;
using testutil::ChainKey;
using testutil::MakeOffer;
using testutil::MakeReceiver;
using testutil::SeedChainKey;
using testutil::TokenWorld;
using testutil::Unhex;

#include "zelb_chain/mining/token_vectors.inc"

const ChainKey& Promoter() {
  static const ChainKey k = SeedChainKey(0x53);
  return k;
}
const ChainKey& Receiver() {
  static const ChainKey k = SeedChainKey(0x54);
  return k;
}

std::string Fresh() {
  static std::atomic<int> n{0};
  return "swap test " + std::to_string(n++);
}

// The offer and receiver record of the independent vector.
std::shared_ptr<TxSwap> VectorOffer() {
  return MakeOffer(Promoter(), Unhex(kPublishVector.id), Unhex(kSwapVector.tokenB), 100, 50, 2000, 1999);
}

std::shared_ptr<TxSwap> VectorReceiver(bool sign = true) {
  auto o = VectorOffer();
  auto r = std::make_shared<TxSwap>();
  r->TokenTxidOut = o->TokenTxidOut;
  r->TokenTxidIn = o->TokenTxidIn;
  r->AmountOut = 100;
  r->AmountIn = 50;
  r->LockhightPromoter = 2000;
  r->PukPromoter = o->PukPromoter;
  r->SignPromoter = o->SignPromoter;
  r->AmountDeal = BigInt(20);
  Vin in;
  in.Puk = Receiver().puk;
  in.Nonce = 7;
  r->Vin_total = 1;
  r->Vin.push_back(in);
  r->Gas = 300;
  r->LockHeight = 1800;
  r->Comment = "swap";
  Vin tin;
  tin.Puk = Receiver().puk;
  r->TokenVinRecv.push_back(tin);
  Vout out;
  out.Value = 40;
  out.Address = Receiver().addr;
  r->TokenVoutRecv.push_back(out);
  if (sign) r->SetSign(0, *r->GetSign(Receiver().prk, 0));
  return r;
}

TEST(SwapBytes, OfferAndReceiverMatchIndependentVector) {
  auto o = VectorOffer();
  EXPECT_EQ(utils::HexEncode(o->OfferBytes()), kSwapVector.offerSigned);
  EXPECT_EQ(utils::HexEncode(*o->SignedBytesStep(0, Swap_Step_Promoter)), kSwapVector.offerSigned);
  EXPECT_EQ(utils::HexEncode(o->SignPromoter), kSwapVector.promoterSig);
  EXPECT_EQ(utils::HexEncode(o->SerializeStep(Swap_Step_Promoter)), kSwapVector.offerBytes);
  EXPECT_EQ(utils::HexEncode(o->Hash), kSwapVector.offerId);
  EXPECT_EQ(utils::HexEncode(*o->Proto()), kSwapVector.offerRecord);
  EXPECT_EQ(utils::HexEncode(o->OfferRecord().Marshal()), kSwapVector.offerRecord);
  EXPECT_TRUE(o->CheckSignStep(Swap_Step_Promoter));

  auto r = VectorReceiver();
  EXPECT_EQ(utils::HexEncode(*r->SignedBytesStep(0, Swap_Step_Receiver)), kSwapVector.recvSigned0);
  EXPECT_EQ(utils::HexEncode(r->Vin[0].Sign), kSwapVector.recvSig);
  EXPECT_EQ(utils::HexEncode(r->Serialize()), kSwapVector.recvSerialize);
  r->BuildHash();
  EXPECT_EQ(utils::HexEncode(r->Hash), kSwapVector.recvId);
  EXPECT_EQ(utils::HexEncode(*r->Proto()), kSwapVector.recvRecord);
  // The offer's id is recomputed from the receiver record, Hash untouched.
  EXPECT_EQ(utils::HexEncode(r->buildHashPromoter()), kSwapVector.offerId);
  EXPECT_EQ(utils::HexEncode(r->Hash), kSwapVector.recvId);
  // A set id stays, for either step.
  r->BuildHashPromoter();
  r->BuildHashReceiver();
  EXPECT_EQ(utils::HexEncode(r->Hash), kSwapVector.recvId);
  EXPECT_TRUE(r->CheckSign({}));

  // TokenVinRecv is in the id, not in the signed bytes.
  auto moved = VectorReceiver();
  moved->TokenVinRecv[0].Nonce = 9;
  moved->BuildHash();
  EXPECT_EQ(utils::HexEncode(moved->Hash), kSwapVector.recvIdTokenNonce9);
  EXPECT_EQ(utils::HexEncode(*moved->SignedBytesStep(0, Swap_Step_Receiver)), kSwapVector.recvSigned0);
  EXPECT_TRUE(moved->CheckSign({}));

  // Read back, both give their bytes again.
  SwapTxController ctrl;
  auto back = ctrl.ParseProto(Unhex(kSwapVector.recvRecord));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(utils::HexEncode(*(*back)->Proto()), kSwapVector.recvRecord);
  EXPECT_TRUE((*back)->CheckSign({}));
  auto offer = ctrl.ParseProto(Unhex(kSwapVector.offerRecord));
  ASSERT_TRUE(offer && *offer);
  auto* s = dynamic_cast<TxSwap*>(offer->get());
  EXPECT_EQ(s->AmountDeal, BigInt(0));
  EXPECT_TRUE(s->Vin.empty());
  EXPECT_TRUE(s->TokenVinRecv.empty());
  EXPECT_EQ(s->LockHeight, 1999u);
  EXPECT_EQ(utils::HexEncode(*s->Proto()), kSwapVector.offerRecord);
}

TEST(SwapBytes, RecordFormAndView) {
  // Zero amounts have no bytes; outputs lose their domains; no GasUsed.
  auto r = VectorReceiver();
  r->AmountDeal = BigInt(0);
  r->AmountOut = 0;
  r->TokenVoutRecv[0].Domain = "dom";
  r->TokenVoutRecv[0].DomainType = 4;
  r->GasUsed = 99;
  Vout withDomain;
  withDomain.Value = 1;
  withDomain.Address = Receiver().addr;
  withDomain.Domain = "d2";
  withDomain.DomainType = 2;
  r->Vout.push_back(withDomain);
  auto rec = r->ToRecord();
  EXPECT_FALSE(rec.AmountDeal);
  EXPECT_FALSE(rec.AmountOut);
  EXPECT_FALSE(rec.TokenVoutRecv[0].Domain);
  EXPECT_EQ(rec.TokenVoutRecv[0].DomainType, 0u);
  EXPECT_FALSE(rec.TxBase->Vout[0].Domain);
  EXPECT_EQ(rec.TxBase->GasUsed, 0u);
  auto back = SwapTxController().ParseProto(rec.Marshal());
  ASSERT_TRUE(back && *back);
  auto* s = dynamic_cast<TxSwap*>(back->get());
  EXPECT_EQ(s->Vout[0].DomainType, 0u);
  EXPECT_TRUE(s->Vout[0].Domain.empty());
  EXPECT_EQ(s->GasUsed, 0u);
  // Zero contributes no bytes to the bytes hashed and signed.
  auto a = VectorReceiver(false);
  a->AmountDeal = BigInt(0);
  auto b = VectorReceiver(false);
  b->AmountDeal.reset();
  EXPECT_EQ(a->Serialize(), b->Serialize());
  EXPECT_EQ(*a->SignedBytesStep(0, 1), *b->SignedBytesStep(0, 1));

  const std::string v = a->GetVOJSON();
  EXPECT_EQ(v.rfind(R"({"hash":)", 0), 0u);
  EXPECT_NE(v.find(std::string(R"("token_txid_out":")") + kPublishVector.id + R"(","token_txid_in":")" +
                   kSwapVector.tokenB + R"(","amount_out":"100","amount_in":"50","amount_deal":"0",)" +
                   R"("lockhight_promoter":2000,"puk_promoter":")" + utils::HexEncode(Promoter().puk) +
                   R"(","sign_promoter":")" + kSwapVector.promoterSig + R"(","token_vin_recv":[{"addr":")"),
            std::string::npos)
      << v;
  EXPECT_NE(v.find(R"("token_vout_recv":[{"value":40,"address":")" + Receiver().addr.B58String() +
                   R"(","frozen_height":0}],"surplus":null})"),
            std::string::npos)
      << v;
  EXPECT_NE(b->GetVOJSON().find(R"("amount_deal":"\u003cnil\u003e")"), std::string::npos);
  auto coin = MakeOffer(Promoter(), "", "", 1, 1);
  EXPECT_NE(coin->GetVOJSON().find(R"("token_txid_out":"","token_txid_in":"")"), std::string::npos);
}

TEST(SwapBytes, ParseProtoRefusals) {
  SwapTxController ctrl;
  auto none = ctrl.ParseProto(std::string_view());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Empty bytes are a record without its common part.
  EXPECT_EQ(ctrl.ParseProto(std::string_view("", 0)).error(), cfg::ERROR_params_fail);
  EXPECT_EQ(ctrl.ParseProto(Unhex("1201aa")).error(), cfg::ERROR_params_fail);
  EXPECT_FALSE(ctrl.ParseProto(std::string("\x0a\x09", 2)));
  EXPECT_TRUE(dynamic_cast<TxSwap*>(ctrl.Factory().get()));
  auto built = ctrl.BuildTx(nullptr, {}, {}, 0, 0, 0, "", "", {}, NoTxContext());
  ASSERT_TRUE(built);
  EXPECT_FALSE(*built);
}

TEST(SwapChecks, CheckSignStepTable) {
  const ChainKey other = SeedChainKey(0x5f);
  struct Case {
    const char* name;
    Swap_Step step;
    std::function<void(TxSwap&)> change;
    bool resign;  // the receiver signs again after the change
    const Error* want;
  };
  const Case cases[] = {
      {"offer", 0, [](TxSwap&) {}, false, nullptr},
      {"receiver", 1, [](TxSwap&) {}, false, nullptr},
      {"promoter's signature broken", 0, [](TxSwap& t) { t.SignPromoter[0] ^= 1; }, false, &cfg::ERROR_sign_fail},
      {"promoter's fields changed", 1, [](TxSwap& t) { t.AmountOut = 101; }, true, &cfg::ERROR_sign_fail},
      {"31-byte promoter key, step 0", 0, [](TxSwap& t) { t.PukPromoter.pop_back(); }, false,
       &cfg::ERROR_sign_fail},
      {"31-byte promoter key, step 1", 1, [](TxSwap& t) { t.PukPromoter.pop_back(); }, true,
       &cfg::ERROR_sign_fail},
      {"two inputs", 1, [](TxSwap& t) { t.Vin.push_back(t.Vin[0]); }, false, &cfg::ERROR_pay_vin_too_much},
      {"no input", 1, [](TxSwap& t) { t.Vin.clear(); }, false, &cfg::ERROR_pay_vin_too_much},
      {"two inputs and a broken promoter: inputs first", 1,
       [](TxSwap& t) {
         t.Vin.push_back(t.Vin[0]);
         t.SignPromoter[0] ^= 1;
       },
       false, &cfg::ERROR_pay_vin_too_much},
      {"the deal changed", 1, [](TxSwap& t) { t.AmountDeal = BigInt(21); }, false, &cfg::ERROR_sign_fail},
      {"a receiver output changed", 1, [](TxSwap& t) { t.TokenVoutRecv[0].Value = 41; }, false,
       &cfg::ERROR_sign_fail},
      {"31-byte receiver key", 1, [](TxSwap& t) { t.Vin[0].Puk.pop_back(); }, true, &cfg::ERROR_sign_fail},
      {"step 2", 2, [](TxSwap&) {}, false, &cfg::ERROR_sign_fail},
      {"step -1", -1, [](TxSwap&) {}, false, &cfg::ERROR_sign_fail},
      {"no receiver input", 1, [](TxSwap& t) { t.TokenVinRecv.clear(); }, false, &cfg::ERROR_sign_fail},
      {"a receiver input of a foreign key", 1, [&](TxSwap& t) { t.TokenVinRecv[0].Puk = other.puk; }, false,
       &cfg::ERROR_sign_fail},
      {"a second receiver input of a foreign key", 1,
       [&](TxSwap& t) {
         t.TokenVinRecv.push_back(t.TokenVinRecv[0]);
         t.TokenVinRecv[1].Puk = other.puk;
       },
       false, &cfg::ERROR_sign_fail},
      {"two receiver inputs of the signer", 1, [](TxSwap& t) { t.TokenVinRecv.push_back(t.TokenVinRecv[0]); }, false,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = c.step == 0 ? VectorOffer() : VectorReceiver();
    c.change(*t);
    if (c.resign) t->SetSign(0, keystore::adapter::Sign(Receiver().prk, *t->SignedBytesStep(0, 1)));
    auto st = t->CheckSignStep(c.step);
    if (!c.want) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), *c.want) << st.error().message();
    }
  }
  // The debug switch logs every verified string.
  cfg::SettingsForTests().Wallet_print_serialize_hex = true;
  LogCapture logs;
  EXPECT_TRUE(VectorReceiver()->CheckSign({}));
  cfg::SettingsForTests().Wallet_print_serialize_hex = false;
  EXPECT_EQ(logs.Count(std::string("sign serialize:") + kSwapVector.offerSigned), 1);
  EXPECT_EQ(logs.Count(std::string("sign serialize:") + kSwapVector.recvSigned0), 1);
}

TEST(SwapAmounts, CalcDstAmount) {
  struct Case {
    BigInt out, in, deal, want;
  };
  const Case cases[] = {
      {1000, 3, 2, 666},
      {10, 4, 4, 10},  // the product first: (10/4)*4 would be 8
      {7, 2, 1, 3},
      {100, 50, 20, 40},
      {BigInt(1) << 100, 3, BigInt(1) << 80, (BigInt(1) << 180) / 3},
      {5, 0, 1, 0},  // no result: 0
  };
  for (const auto& c : cases) EXPECT_EQ(CalcDstAmount(c.out, c.in, c.deal), c.want) << c.out << " " << c.in;
  auto r = VectorReceiver();
  EXPECT_EQ(r->CalcDstAmount(), 40);
}

TEST(SwapAmounts, CoinItemsOfReceiverRecords) {
  const std::string p = Promoter().addr.Bytes(), r = Receiver().addr.Bytes();
  // Two tokens: the nonce and the gas only.
  auto both = VectorReceiver();
  auto m = both->CountTxItemsNew(5);
  EXPECT_EQ(m.AddItems.size(), 1u);
  EXPECT_EQ(m.AddItems[r][0], -300);
  EXPECT_EQ(m.Nonce[r], 7);
  EXPECT_EQ(both->GetSpend(), 300u);
  EXPECT_TRUE(both->CheckRepeatedTx({both}, {}));
  // The coin given for a token: the first receiver output's value moves.
  auto coinOut = MakeOffer(Promoter(), "", "tokB", 1000, 10);
  auto ro = MakeReceiver(*coinOut, Receiver(), 3, 4, 7, 250);
  m = ro->CountTxItemsNew(5);
  EXPECT_EQ(m.AddItems[p][0], -250);
  EXPECT_EQ(m.AddItems[r][0], 250 - 7);
  // The coin asked for a token: the deal moves.
  auto coinIn = MakeOffer(Promoter(), "tokA", "", 10, 1000);
  auto ri = MakeReceiver(*coinIn, Receiver(), 600, 4, 7);
  m = ri->CountTxItemsNew(5);
  EXPECT_EQ(m.AddItems[p][0], 600);
  EXPECT_EQ(m.AddItems[r][0], -600 - 7);
  // A promoter who receives: the changes add up on one address.
  auto self = MakeOffer(Receiver(), "", "", 10, 10);
  auto rs = MakeReceiver(*self, Receiver(), 4, 2, 3);
  m = rs->CountTxItemsNew(5);
  EXPECT_EQ(m.AddItems.size(), 1u);
  EXPECT_EQ(m.AddItems[r][0], -3);
  // No input: nothing to count.
  auto offer = VectorOffer();
  EXPECT_TRUE(offer->CountTxItemsNew(5).AddItems.empty());
}

TEST(SwapMulticast, OfferSentFromATask) {
  TokenWorld w("chain_swap_multicast");
  auto o = VectorOffer();
  o->MulticastTx(w.tokens);
  ASSERT_TRUE(rive2duraz::engine::testing::Eventually([&] { return w.Sent().size() == 1; }));
  EXPECT_EQ(w.Sent()[0].first, 20322u);
  EXPECT_EQ(w.Sent()[0].second, *o->Proto());
  EXPECT_EQ(cfg::MSGID_multicast_swap_transaction, 20322u);
}

// The balance checks of admission, for offers and receiver records.
TEST(SwapChecks, CheckMultiplePayments) {
  TokenWorld w("chain_swap_payments");
  const ChainKey& pr = Promoter();
  const ChainKey& rc = Receiver();
  SwapTxController ctrl;
  const std::string A = "token A " + Fresh(), B = "token B " + Fresh();
  // An offer of 100 A for 50 B: the promoter's spendable A.
  auto offer = MakeOffer(pr, A, B, 100, 50);
  w.SetToken(A, pr.addr, 80);
  EXPECT_EQ(ctrl.CheckMultiplePayments(*offer, w.txContext).error(), cfg::ERROR_token_not_enough);
  w.SetToken(A, pr.addr, 100);
  EXPECT_TRUE(ctrl.CheckMultiplePayments(*offer, w.txContext));
  // Of the coin: the promoter's spendable coin.
  auto coinOffer = MakeOffer(pr, "", B, 100, 50);
  w.SetCoin(pr.addr, 99);
  EXPECT_EQ(ctrl.CheckMultiplePayments(*coinOffer, w.txContext).error(), cfg::ERROR_not_enough);
  w.SetCoin(pr.addr, 100);
  EXPECT_TRUE(ctrl.CheckMultiplePayments(*coinOffer, w.txContext));
  // Nothing asked: "params fail" before anything else.
  auto free = MakeOffer(pr, A, B, 100, 0);
  EXPECT_EQ(ctrl.CheckMultiplePayments(*free, w.txContext).error(), cfg::ERROR_params_fail);

  // Receiver records dealing B.
  w.height = 1500;
  w.SetToken(B, rc.addr, 30);
  struct Case {
    const char* name;
    std::shared_ptr<TxSwap> tx;
    const Error* want;
  };
  auto coinFor = MakeOffer(pr, "", B, 100, 50);
  const Case cases[] = {
      {"20 of B", MakeReceiver(*offer, rc, 20), nullptr},
      {"all B held", MakeReceiver(*offer, rc, 30), nullptr},
      {"more B than held", MakeReceiver(*offer, rc, 31), &cfg::ERROR_token_not_enough},
      {"past the promoter's lock height", MakeReceiver(*MakeOffer(pr, A, B, 100, 50, 1499), rc, 1),
       &cfg::ERROR_tx_lockheight},
      {"at the promoter's lock height", MakeReceiver(*MakeOffer(pr, A, B, 100, 50, 1500), rc, 1), nullptr},
      {"more than the offer gives", MakeReceiver(*MakeOffer(pr, A, B, 10, 1), rc, 2), &cfg::ERROR_token_not_enough},
      {"more coin than the offer gives", MakeReceiver(*MakeOffer(pr, "", B, 10, 1), rc, 2), &cfg::ERROR_not_enough},
      {"coin offer, first output the amount", MakeReceiver(*coinFor, rc, 20), nullptr},
      {"coin offer, first output off by one", MakeReceiver(*coinFor, rc, 20, 1, 10, 41), &cfg::ERROR_params_fail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ctrl.CheckMultiplePayments(*c.tx, w.txContext);
    if (!c.want) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), *c.want) << st.error().message();
    }
  }
  auto noOutput = MakeReceiver(*coinFor, rc, 20);
  noOutput->TokenVoutRecv.clear();
  EXPECT_EQ(ctrl.CheckMultiplePayments(*noOutput, w.txContext).error(), cfg::ERROR_params_fail);
  // The receiver pays the coin: its spendable coin.
  auto coinIn = MakeOffer(pr, A, "", 100, 50);
  w.SetCoin(rc.addr, 19);
  EXPECT_EQ(ctrl.CheckMultiplePayments(*MakeReceiver(*coinIn, rc, 20), w.txContext).error(), cfg::ERROR_not_enough);
  w.SetCoin(rc.addr, 20);
  EXPECT_TRUE(ctrl.CheckMultiplePayments(*MakeReceiver(*coinIn, rc, 20), w.txContext));

  // What is left of a pooled offer is its surplus, less what its pending
  // receiver records deal.
  ASSERT_TRUE(w.swaps->AddTxSignal(offer));
  auto pooled = w.swaps->GetSwapSwapTransaction(offer->Hash);
  ASSERT_TRUE(pooled);
  EXPECT_EQ(pooled->Surplus, 100);
  w.SetToken(B, rc.addr, 1000);
  EXPECT_TRUE(ctrl.CheckMultiplePayments(*MakeReceiver(*offer, rc, 50), w.txContext));
  EXPECT_EQ(ctrl.CheckMultiplePayments(*MakeReceiver(*offer, rc, 51), w.txContext).error(), cfg::ERROR_token_not_enough);
  w.SetCoin(rc.addr, 1'000'000);
  auto pending = MakeReceiver(*offer, rc, 30, 1, 10, std::nullopt, Fresh());
  ASSERT_TRUE(w.pool->AddTx(pending));
  w.pool->WaitChecked();
  ASSERT_TRUE(w.Pending().ExistTxByAddrTxid(*pending));
  EXPECT_EQ(w.swaps->PendingDealt(offer->Hash, ""), 60);
  // 30 pending take 60 of 100: 20 more is 40, 21 more is 42.
  EXPECT_TRUE(ctrl.CheckMultiplePayments(*MakeReceiver(*offer, rc, 20, 2), w.txContext));
  EXPECT_EQ(ctrl.CheckMultiplePayments(*MakeReceiver(*offer, rc, 21, 2), w.txContext).error(), cfg::ERROR_token_not_enough);
  // A record is not counted against itself.
  EXPECT_TRUE(ctrl.CheckMultiplePayments(*pending, w.txContext));
}

// The counting of a block's receiver records: token sides, then the pool.
TEST(SwapCounting, TokenSidesAndPool) {
  TokenWorld w("chain_swap_count");
  const ChainKey& pr = Promoter();
  const ChainKey& rc = Receiver();
  const std::string A = "A " + Fresh(), B = "B " + Fresh();
  w.SetToken(A, pr.addr, 100);
  w.SetToken(B, rc.addr, 50);
  auto offer = MakeOffer(pr, A, B, 100, 50);
  ASSERT_TRUE(w.swaps->AddTxSignal(offer));
  SwapTxController ctrl;
  // Dealing 20 of B: B −20 / +20, A +40 / −40, the surplus falls by 40.
  auto r = MakeReceiver(*offer, rc, 20);
  w.StoreTx(*r);
  ASSERT_TRUE(ctrl.CountBalance(nullptr, BlockOf({r}), db::ProcessStores(), w.txContext));
  EXPECT_EQ(w.Token(B, rc.addr), 30);
  EXPECT_EQ(w.Token(B, pr.addr), 20);
  EXPECT_EQ(w.Token(A, rc.addr), 40);
  EXPECT_EQ(w.Token(A, pr.addr), 60);
  EXPECT_EQ(w.swaps->GetSwapSwapTransaction(offer->Hash)->Surplus, 60);

  // A promoter who is the receiver: each token's changes cancel.
  auto own = MakeOffer(rc, A, B, 10, 10);
  auto selfDeal = MakeReceiver(*own, rc, 5);
  w.StoreTx(*selfDeal);
  ASSERT_TRUE(ctrl.CountBalance(nullptr, BlockOf({selfDeal}), db::ProcessStores(), w.txContext));
  EXPECT_EQ(w.Token(A, rc.addr), 40);
  EXPECT_EQ(w.Token(B, rc.addr), 30);
  // The offer was never seen here: made from the record, linked to it.
  auto made = w.swaps->GetSwapSwapTransaction(own->Hash);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Surplus, 5);
  EXPECT_EQ(made->Tx->LockHeight, selfDeal->LockHeight);

  // Coin on both sides: no token balance is written, the pool still moves.
  auto coin = MakeOffer(pr, "", "", 100, 100);
  auto cr = MakeReceiver(*coin, rc, 10);
  w.StoreTx(*cr);
  const size_t keysBefore = w.State().WrapLevelDBPrekeyRange(cfg::DBKEY_token_addr_value)->size();
  {
    LogCapture logs;
    ASSERT_TRUE(ctrl.CountBalance(nullptr, BlockOf({cr}), db::ProcessStores(), w.txContext));
    EXPECT_EQ(logs.Count("token balance"), 0);
  }
  EXPECT_EQ(w.State().WrapLevelDBPrekeyRange(cfg::DBKEY_token_addr_value)->size(), keysBefore);
  auto coinEntry = w.swaps->GetSwapSwapTransaction(coin->Hash);
  ASSERT_TRUE(coinEntry);
  EXPECT_EQ(coinEntry->Surplus, 90);
  EXPECT_EQ(coinEntry->Linked.size(), 1u);
  // Other classes are not the controller's.
  ASSERT_TRUE(ctrl.CountBalance(nullptr, BlockOf({testutil::MakePay(rc, A, {1}, pr.addr)}), db::ProcessStores(), w.txContext));
  EXPECT_EQ(w.Token(A, rc.addr), 40);
}

}  // namespace
}  // namespace tx_swap_test
}  // namespace zelb_chain::mining
