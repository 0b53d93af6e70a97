#include "zelb_chain/mining/token/token.h"

#include <gtest/gtest.h>

#include <functional>

#include "keystore/adapter/sign.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/pool/ledger_builders.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/testing/token_world.h"

namespace zelb_chain::mining {
namespace token_test {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::LogCapture;
using testutil::ChainKey;
using testutil::MakePay;
using testutil::SeedChainKey;
using testutil::TokenWorld;
using testutil::Unhex;

#include "zelb_chain/mining/token_vectors.inc"

AddressCoin AddrOf(char c) {
  return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), std::string(32, c));
}

// Every run of the binary makes new ids: the pool's duplicate cache is
// process-wide.
std::string Fresh() {
  static std::atomic<int> n{0};
  return "token test " + std::to_string(n++);
}

std::shared_ptr<TxTokenPublish> VectorPublish() {
  const ChainKey k = SeedChainKey(0x51);
  auto t = std::make_shared<TxTokenPublish>();
  Vin in;
  in.Puk = k.puk;
  in.Nonce = 3;
  t->Vin_total = 1;
  t->Vin.push_back(in);
  t->Gas = 1000;
  t->LockHeight = 1300;
  t->Payload = "first token";
  t->Token_name = "Zelb Gold";
  t->Token_symbol = "ZG";
  t->Token_supply = BigInt(2'100'000'000'000'000);
  t->Token_accuracy = 8;
  Vout o;
  o.Value = 2'100'000'000'000'000;
  o.Address = AddrOf('\x61');
  t->Token_Vout_total = 1;
  t->Token_Vout.push_back(o);
  return t;
}

std::shared_ptr<TxTokenPay> VectorPay() {
  const ChainKey k = SeedChainKey(0x52);
  auto t = std::make_shared<TxTokenPay>();
  Vin in;
  in.Puk = k.puk;
  in.Nonce = 5;
  t->Vin_total = 1;
  t->Vin.push_back(in);
  t->Gas = 500;
  t->LockHeight = 1400;
  t->Payload = "pay";
  t->Token_txid = Unhex(kPublishVector.id);
  Vin tin;
  tin.Puk = k.puk;
  t->Token_Vin_total = 1;
  t->Token_Vin.push_back(tin);
  Vout a, b;
  a.Value = 300;
  a.Address = AddrOf('\x62');
  b.Value = 200;
  b.Address = AddrOf('\x63');
  b.FrozenHeight = 9;
  t->Token_Vout_total = 2;
  t->Token_Vout = {a, b};
  return t;
}

TEST(TokenBytes, PublishMatchesIndependentVector) {
  auto t = VectorPublish();
  EXPECT_EQ(utils::HexEncode(*t->SignedBytes(0)), kPublishVector.signed0);
  // The common signed bytes alone come from the common part.
  EXPECT_EQ(*t->GetWaitSign(0) + t->OwnBytes(), *t->SignedBytes(0));
  auto sig = t->GetSign(SeedChainKey(0x51).prk, 0);
  ASSERT_TRUE(sig);
  EXPECT_EQ(utils::HexEncode(*sig), kPublishVector.sig);
  t->SetSign(0, *sig);
  EXPECT_EQ(utils::HexEncode(t->Serialize()), kPublishVector.serialize);
  t->BuildHash();
  EXPECT_EQ(utils::HexEncode(t->Hash), kPublishVector.id);
  EXPECT_EQ(utils::HexEncode(*t->Proto()), kPublishVector.record);
  EXPECT_TRUE(t->CheckSign({}));
  EXPECT_EQ(t->GetSpend(), 1000u);
  EXPECT_EQ(t->GetWitness(), SeedChainKey(0x51).addr);

  // Read back: the same record and id; a set id is never recomputed.
  auto back = TokenPublishController().ParseProto(Unhex(kPublishVector.record));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(utils::HexEncode(*(*back)->Proto()), kPublishVector.record);
  auto* p = dynamic_cast<TxTokenPublish*>(back->get());
  p->Payload = "changed";
  p->BuildHash();
  EXPECT_EQ(utils::HexEncode(p->Hash), kPublishVector.id);
  p->Hash.clear();
  p->BuildHash();
  EXPECT_NE(utils::HexEncode(p->Hash), kPublishVector.id);
}

TEST(TokenBytes, PayMatchesIndependentVector) {
  auto t = VectorPay();
  EXPECT_EQ(utils::HexEncode(*t->GetWaitSignSerialize(0)), kPayVector.signed0);
  auto sig = t->GetSign(SeedChainKey(0x52).prk, 0);
  ASSERT_TRUE(sig);
  EXPECT_EQ(utils::HexEncode(*sig), kPayVector.sig);
  t->SetSign(0, *sig);
  EXPECT_EQ(utils::HexEncode(t->Serialize()), kPayVector.serialize);
  t->BuildHash();
  EXPECT_EQ(utils::HexEncode(t->Hash), kPayVector.id);
  EXPECT_EQ(utils::HexEncode(*t->Proto()), kPayVector.record);
  EXPECT_TRUE(t->CheckSign({}));

  // A token input's signature is in the id's bytes, not in the signed ones.
  auto signedTokenIn = VectorPay();
  signedTokenIn->Token_Vin[0].Sign = "x";
  EXPECT_EQ(*signedTokenIn->GetWaitSignSerialize(0), *VectorPay()->GetWaitSignSerialize(0));
  EXPECT_NE(signedTokenIn->Serialize(), VectorPay()->Serialize());

  // Outputs with domains lose them in the record; decoding gives GasUsed 0.
  auto d = VectorPay();
  d->SetSign(0, *sig);
  d->BuildHash();
  d->Token_Vout[0].Domain = "name";
  d->Token_Vout[0].DomainType = 3;
  d->GasUsed = 77;
  EXPECT_EQ(utils::HexEncode(*d->Proto()), kPayVector.record);
  auto back = TokenPaymentController().ParseProto(Unhex(kPayVector.record));
  ASSERT_TRUE(back && *back);
  auto* p = dynamic_cast<TxTokenPay*>(back->get());
  EXPECT_EQ(p->GasUsed, 0u);
  EXPECT_EQ(p->Token_Vout[1].FrozenHeight, 9u);
  EXPECT_EQ(p->Token_Vout[1].DomainType, 0u);
  EXPECT_EQ(utils::HexEncode(p->Hash), kPayVector.id);
  EXPECT_TRUE(p->CheckSign({}));
}

TEST(TokenBytes, ParseProtoRefusals) {
  struct Case {
    const char* name;
    TxController* ctrl;
  };
  TokenPublishController pub;
  TokenPaymentController pay;
  for (const Case& c : {Case{"publish", &pub}, Case{"pay", &pay}}) {
    SCOPED_TRACE(c.name);
    // No bytes: nothing, no error.
    auto none = c.ctrl->ParseProto(std::string_view());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // A record without its common part; bytes that do not decode.
    const std::string noBase = Unhex("1203616263");
    EXPECT_EQ(c.ctrl->ParseProto(noBase).error(), cfg::ERROR_params_fail);
    EXPECT_FALSE(c.ctrl->ParseProto(std::string("\x0a\x05", 2)));
    EXPECT_TRUE(c.ctrl->Factory());
  }
  // Decoding always yields a supply, 0 when absent.
  go_protos::TxTokenPublish rec;
  rec.TxBase = go_protos::TxBase{};
  auto tx = pub.ParseProto(rec.Marshal());
  ASSERT_TRUE(tx && *tx);
  EXPECT_EQ(dynamic_cast<TxTokenPublish*>(tx->get())->Token_supply, BigInt(0));
}

TEST(TokenBytes, JsonViews) {
  auto t = VectorPublish();
  const std::string v = t->GetVOJSON();
  EXPECT_EQ(v.rfind(R"({"hash":)", 0), 0u);
  EXPECT_NE(v.find(R"("token_name":"Zelb Gold","token_symbol":"ZG","token_supply":"2100000000000000",)"
                   R"("token_accuracy":8,"token_vout_total":1,"token_vout":[{"value":2100000000000000,"address":")" +
                   AddrOf('\x61').B58String() + R"(","frozen_height":0}])"),
            std::string::npos)
      << v;
  t->Token_supply.reset();
  // The writer escapes '<' and '>' as every JSON text of the node does.
  EXPECT_NE(t->GetVOJSON().find(R"("token_supply":"\u003cnil\u003e")"), std::string::npos) << t->GetVOJSON();

  auto p = VectorPay();
  const std::string pv = p->GetVOJSON();
  EXPECT_NE(pv.find(R"("token_name":"","token_symbol":"","token_supply":0,"token_txid":")" +
                    std::string(kPublishVector.id) + R"(","token_vin_total":1,"token_vin":[{"addr":")"),
            std::string::npos)
      << pv;
  EXPECT_NE(pv.find(R"("token_vout_total":2,"token_vout":[{"value":300,)"), std::string::npos);
  EXPECT_TRUE(pv.ends_with(R"(,"token_publish_txid":""})")) << pv;
}

TEST(TokenChecks, PublishCheckSignTable) {
  const ChainKey k = SeedChainKey(0x51);
  struct Case {
    const char* name;
    std::function<void(TxTokenPublish&)> change;
    const Error* want;  // nullptr: passes
  };
  const Case cases[] = {
      {"valid", [](TxTokenPublish&) {}, nullptr},
      {"two inputs", [](TxTokenPublish& t) { t.Vin.push_back(t.Vin[0]); }, &cfg::ERROR_pay_vin_too_much},
      {"no input", [](TxTokenPublish& t) { t.Vin.clear(); }, &cfg::ERROR_pay_vin_too_much},
      {"declared 2 inputs, one there: the list counts", [](TxTokenPublish& t) { t.Vin_total = 2; }, nullptr},
      {"zero nonce", [](TxTokenPublish& t) { t.Vin[0].Nonce = 0; }, &cfg::ERROR_pay_nonce_is_nil},
      {"declared outputs", [](TxTokenPublish& t) { t.Vout_total = 1; }, &cfg::ERROR_pay_vout_too_much},
      {"no token output", [](TxTokenPublish& t) { t.Token_Vout.clear(); }, &cfg::ERROR_params_fail},
      {"outputs below the supply", [](TxTokenPublish& t) { t.Token_Vout[0].Value -= 1; }, &cfg::ERROR_params_fail},
      {"outputs above the supply",
       [](TxTokenPublish& t) {
         t.Token_Vout.push_back(t.Token_Vout[0]);
         t.Token_Vout[1].Value = 1;
       },
       &cfg::ERROR_params_fail},
      {"outputs that wrap",
       [](TxTokenPublish& t) {
         t.Token_supply = BigInt(5);
         t.Token_Vout[0].Value = UINT64_MAX;
         t.Token_Vout.push_back(t.Token_Vout[0]);
         t.Token_Vout[1].Value = 6;
       },
       &cfg::ERROR_params_fail},
      {"no supply", [](TxTokenPublish& t) { t.Token_supply.reset(); }, &cfg::ERROR_params_fail},
      {"two outputs making the supply",
       [](TxTokenPublish& t) {
         t.Token_Vout.push_back(t.Token_Vout[0]);
         t.Token_Vout[0].Value = 100;
         t.Token_Vout[1].Value = 2'100'000'000'000'000 - 100;
       },
       nullptr},
      {"signed name changed", [](TxTokenPublish& t) { t.Token_name = "Other"; }, &cfg::ERROR_sign_fail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = VectorPublish();
    t->SetSign(0, *t->GetSign(k.prk, 0));
    const bool afterSign = std::string(c.name) == "signed name changed";
    if (!afterSign) {
      c.change(*t);
      if (!t->Vin.empty()) t->Vin[0].Sign = t->GetSign(k.prk, 0).value_or("");
    } else {
      c.change(*t);
    }
    auto st = t->CheckSign({});
    if (!c.want) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), *c.want) << st.error().message();
    }
  }
  // The debug switch logs what is verified.
  cfg::SettingsForTests().Wallet_print_serialize_hex = true;
  LogCapture logs;
  auto t = VectorPublish();
  t->SetSign(0, *t->GetSign(k.prk, 0));
  EXPECT_TRUE(t->CheckSign({}));
  cfg::SettingsForTests().Wallet_print_serialize_hex = false;
  EXPECT_EQ(logs.Count(std::string("sign serialize:") + kPublishVector.signed0), 1);
  EXPECT_TRUE(TokenPublishController().CheckMultiplePayments(*t, {}));
}

TEST(TokenChecks, PayCheckSignTable) {
  const ChainKey k = SeedChainKey(0x52);
  const ChainKey other = SeedChainKey(0x59);
  struct Case {
    const char* name;
    std::function<void(TxTokenPay&)> change;
    const Error* want;
  };
  const Case cases[] = {
      {"valid", [](TxTokenPay&) {}, nullptr},
      {"two inputs", [](TxTokenPay& t) { t.Vin.push_back(t.Vin[0]); }, &cfg::ERROR_pay_vin_too_much},
      {"two token inputs, one declared", [](TxTokenPay& t) { t.Token_Vin.push_back(t.Token_Vin[0]); },
       &cfg::ERROR_pay_vin_too_much},
      {"no token input, one declared", [](TxTokenPay& t) { t.Token_Vin.clear(); }, &cfg::ERROR_pay_vin_too_much},
      {"zero nonce", [](TxTokenPay& t) { t.Vin[0].Nonce = 0; }, &cfg::ERROR_pay_nonce_is_nil},
      {"declared outputs, none there", [](TxTokenPay& t) { t.Vout_total = 3; }, &cfg::ERROR_pay_vout_too_much},
      {"token input of another key", [&](TxTokenPay& t) { t.Token_Vin[0].Puk = other.puk; }, &cfg::ERROR_sign_fail},
      {"a signature on the token input is dropped", [](TxTokenPay& t) { t.Token_Vin[0].Sign = "sig"; }, nullptr},
      {"31-byte key", [](TxTokenPay& t) {
         t.Vin[0].Puk.pop_back();
         t.Token_Vin[0].Puk.pop_back();
       },
       &cfg::ERROR_sign_fail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = VectorPay();
    c.change(*t);
    if (!t->Vin.empty()) t->Vin[0].Sign = keystore::adapter::Sign(k.prk, *t->GetWaitSignSerialize(0));
    auto st = t->CheckSign({});
    if (!c.want) {
      EXPECT_TRUE(st) << st.error().message();
      for (const auto& v : t->Token_Vin) EXPECT_TRUE(v.Sign.empty());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), *c.want) << st.error().message();
    }
  }
  // Any byte the signature covers changed after signing.
  auto t = VectorPay();
  t->SetSign(0, *t->GetSign(k.prk, 0));
  t->Token_Vout[0].Value = 301;
  EXPECT_EQ(t->CheckSign({}).error(), cfg::ERROR_sign_fail);
}

TEST(TokenRegistry, InfoRecordsAndBalances) {
  TokenWorld w("chain_token_registry");
  // Never published: the empty record.
  auto none = FindTokenInfo(db::ProcessStores(), "no such token");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->TokenAccuracy, 0u);
  EXPECT_TRUE(none->GetTokenName().empty());
  EXPECT_TRUE(none->GetOwner().empty());
  // The second description replaces the first.
  ASSERT_TRUE(SaveTokenInfo(db::ProcessStores(), AddrOf(1), "tok", "One", "O", 2, BigInt(10)));
  ASSERT_TRUE(SaveTokenInfo(db::ProcessStores(), AddrOf(2), "tok", "Two", "T", 6, BigInt(1) << 70));
  auto got = FindTokenInfo(db::ProcessStores(), "tok");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GetTokenId(), "tok");
  EXPECT_EQ(got->GetTokenName(), "Two");
  EXPECT_EQ(got->GetTokenSymbol(), "T");
  EXPECT_EQ(got->TokenAccuracy, 6u);
  EXPECT_EQ(db::BytesToBig(got->GetTokenSupply()), BigInt(1) << 70);
  EXPECT_EQ(got->GetOwner(), AddrOf(2).Bytes());
  // Under 01 07 ‖ id in the state store.
  EXPECT_TRUE(*w.State().Get(std::string("\x01\x07tok", 5)));
  // A record that does not decode is an error.
  ASSERT_TRUE(w.State().Set(std::string("\x01\x07") + "bad", std::string("\x0a\x09", 2)));
  EXPECT_FALSE(FindTokenInfo(db::ProcessStores(), "bad"));

  // Changes: -5 of 12 leaves 7; an address without a balance starts at 0.
  w.SetToken("tok", AddrOf(3), 12);
  EXPECT_TRUE(CountToken(db::ProcessStores(), {{"tok", {{AddrOf(3).Bytes(), BigInt(-5)}, {AddrOf(4).Bytes(), BigInt(9)}}}}));
  EXPECT_EQ(w.Token("tok", AddrOf(3)), 7);
  EXPECT_EQ(w.Token("tok", AddrOf(4)), 9);
  // Below zero has no stored form: 0, and the log says so.
  {
    LogCapture logs;
    EXPECT_TRUE(CountToken(db::ProcessStores(), {{"tok", {{AddrOf(3).Bytes(), BigInt(-8)}}}}));
    EXPECT_EQ(w.Token("tok", AddrOf(3)), 0);
    EXPECT_EQ(logs.Count("token balance underflow " +
                         utils::HexEncode(std::string(cfg::DBKEY_token_addr_value) + "tok" + AddrOf(3).Bytes())),
              1);
  }

  // Locked amounts: main store, 01 2d ‖ token ‖ address; the coin's id is empty.
  EXPECT_EQ(GetTokenLockedBalance(db::ProcessStores(), "tok", AddrOf(3)), 0);
  w.SetLocked("tok", AddrOf(3), BigInt(1) << 65);
  w.SetLocked("", AddrOf(3), 44);
  EXPECT_EQ(GetTokenLockedBalance(db::ProcessStores(), "tok", AddrOf(3)), BigInt(1) << 65);
  EXPECT_EQ(GetTokenLockedBalance(db::ProcessStores(), "", AddrOf(3)), 44);
  EXPECT_EQ(GetTokenLockedBalance(db::ProcessStores(), "tok", AddrOf(4)), 0);

  // What is spendable: less the pending reservations (admission) and the
  // locked amount (both).
  w.SetToken("tok", AddrOf(5), 100);
  w.SetLocked("tok", AddrOf(5), 30);
  w.Pending().AddTokenFrozen("tok", AddrOf(5), 20);
  EXPECT_EQ(TokenSpendableAtAdmission(w.tokens, "tok", AddrOf(5)), 50u);
  EXPECT_EQ(TokenSpendableAtImport(db::ProcessStores(), "tok", AddrOf(5)), 70);
  w.SetLocked("tok", AddrOf(5), 200);
  EXPECT_EQ(TokenSpendableAtAdmission(w.tokens, "tok", AddrOf(5)), 0u);
  EXPECT_EQ(TokenSpendableAtImport(db::ProcessStores(), "tok", AddrOf(5)), 0);
}

// The ledger's token queries read the stores opened again, not the ones
// they were linked over.
TEST(TokenRegistry, LockedAmountsAreReadFromTheStoresOpenedAgain) {
  TokenWorld w("chain_token_reopen");
  w.ReopenStores();
  w.SetToken("tok", AddrOf(6), 100);
  w.SetLocked("tok", AddrOf(6), 30);
  EXPECT_EQ(w.ledger->GetTokenNotSpendAndLockedBalance("tok", AddrOf(6)),
            (std::tuple<uint64_t, uint64_t, uint64_t>{70, 0, 30}));
}

TEST(TokenRegistry, WithoutStores) {
  EXPECT_EQ(FindTokenInfo(db::ProcessStores(), "x").error(), db::kErrStoreNotOpen);
  EXPECT_EQ(SaveTokenInfo(db::ProcessStores(), AddrOf(1), "x", "", "", 0, 1).error(), db::kErrStoreNotOpen);
  EXPECT_EQ(GetTokenLockedBalance(db::ProcessStores(), "x", AddrOf(1)), 0);
  EXPECT_EQ(TokenSpendableAtAdmission(TokensOf(NoTxContext()), "x", AddrOf(1)), 0u);
}

TEST(TokenCounting, PaymentsAndPublications) {
  TokenWorld w("chain_token_count");
  const ChainKey a = SeedChainKey(0x71), b = SeedChainKey(0x72);
  const std::string tok = "tok-count";
  w.SetToken(tok, a.addr, 1000);
  w.SetToken(tok, b.addr, 50);
  TokenPaymentController ctrl;
  // Paying oneself leaves the balance; two outputs to one address are
  // summed; two payments of one block are summed per address; an output
  // frozen until a later height is credited at once.
  auto self = MakePay(a, tok, {100}, a.addr, 1);
  auto twice = MakePay(a, tok, {30, 40}, b.addr, 2);
  auto frozen = MakePay(b, tok, {20}, a.addr, 1);
  frozen->Token_Vout[0].FrozenHeight = 1'000'000;
  auto gas = twice->CountTxItemsNew(10);
  EXPECT_EQ(gas.AddItems.size(), 1u);
  EXPECT_EQ(gas.AddItems[a.addr.Bytes()][0], -10);
  EXPECT_EQ(gas.Nonce[a.addr.Bytes()], 2);
  ASSERT_TRUE(ctrl.CountBalance(nullptr, testutil::BlockOf({self, twice, frozen}), db::ProcessStores(), w.txContext));
  EXPECT_EQ(w.Token(tok, a.addr), 1000 - 70 + 20);
  EXPECT_EQ(w.Token(tok, b.addr), 50 + 70 - 20);

  // Publications: the description stored and the outputs credited.
  auto p = VectorPublish();
  p->Token_Vout[0].Value = 600;
  Vout second;
  second.Value = 400;
  second.Address = b.addr;
  p->Token_Vout.push_back(second);
  p->Token_supply = BigInt(1000);
  p->BuildHash();
  ASSERT_TRUE(TokenPublishController().CountBalance(nullptr, testutil::BlockOf({p, self}), db::ProcessStores(), w.txContext));
  auto info = FindTokenInfo(db::ProcessStores(), p->Hash);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetOwner(), AddrOf('\x61').Bytes());
  EXPECT_EQ(info->GetTokenName(), "Zelb Gold");
  EXPECT_EQ(db::BytesToBig(info->GetTokenSupply()), 1000);
  EXPECT_EQ(w.Token(p->Hash, AddrOf('\x61')), 600);
  EXPECT_EQ(w.Token(p->Hash, b.addr), 400);
  // The payment of the block is not the publish controller's.
  EXPECT_EQ(w.Token(tok, a.addr), 950);
}

TEST(TokenBuild, PublishBuilder) {
  TokenWorld w("chain_token_build10");
  const ChainKey payer = SeedChainKey(0x81), coinbase = SeedChainKey(0x80);
  w.keys->keys = {coinbase, payer};
  w.SetCoin(payer.addr, 5000);
  w.height = 700;
  TokenPublishController ctrl;
  auto build = [&](std::vector<std::any> params, const AddressCoin& src, uint64_t gas = 1000,
                   std::string_view pwd = "pw") {
    return ctrl.BuildTx(nullptr, src, AddrOf(9), 0, gas, 0, pwd, "my token", params, w.txContext);
  };
  const std::vector<std::any> ok = {std::string("Gold"), std::string("G"), BigInt(1), uint64_t{8}, AddressCoin()};
  struct Case {
    const char* name;
    std::vector<std::any> params;
    AddressCoin src;
    uint64_t gas;
    std::string pwd;
    const Error* want;
  };
  auto with = [&](size_t i, std::any v) {
    auto p = ok;
    p[i] = std::move(v);
    return p;
  };
  const Case cases[] = {
      {"four parameters", {ok[0], ok[1], ok[2], ok[3]}, payer.addr, 1000, "pw", &cfg::ERROR_params_not_enough},
      {"supply 0", with(2, BigInt(0)), payer.addr, 1000, "pw", &cfg::ERROR_token_min_fail},
      {"supply above 2^64 - 1", with(2, BigInt(1) << 64), payer.addr, 1000, "pw", &cfg::ERROR_params_fail},
      {"name of another kind", with(0, 5), payer.addr, 1000, "pw", &cfg::ERROR_params_fail},
      {"supply of another kind", with(2, uint64_t{5}), payer.addr, 1000, "pw", &cfg::ERROR_params_fail},
      {"gas above the balance", ok, payer.addr, 5001, "pw", &cfg::ERROR_not_enough},
      {"payer without a key", ok, AddrOf(7), 0, "pw", &cfg::ERROR_public_key_not_exist},
      {"wrong password", ok, payer.addr, 1000, "nope", &testutil::TokenKeys::kBadPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = build(c.params, c.src, c.gas, c.pwd);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), *c.want) << got.error().message();
  }
  EXPECT_EQ(w.ledger->FindLockTotalByAddr(payer.addr).first, 0u);

  // A supply of 1 without an owner: the coinbase is credited.
  auto got = build(ok, payer.addr);
  ASSERT_TRUE(got && *got) << got.error().message();
  auto* t = dynamic_cast<TxTokenPublish*>(got->get());
  EXPECT_EQ(t->LockHeight, 1000u);
  EXPECT_EQ(t->Payload, "my token");
  EXPECT_TRUE(t->Comment.empty());
  EXPECT_EQ(t->Vin[0].Nonce, 1);
  EXPECT_EQ(t->Vin[0].Puk, payer.puk);
  ASSERT_EQ(t->Token_Vout.size(), 1u);
  EXPECT_EQ(t->Token_Vout[0].Address, coinbase.addr);
  EXPECT_EQ(t->Token_Vout[0].Value, 1u);
  EXPECT_EQ(t->Token_Vout_total, 1u);
  EXPECT_TRUE(t->CheckSign({}));
  EXPECT_EQ(w.ledger->FindLockTotalByAddr(payer.addr).first, 1000u);
  // Its id is stored: the same build (the same nonce, once the lock list
  // forgot it) takes the next lock height.
  w.StoreTx(*t);
  w.ledger->DelLockTx(*got);
  auto next = build(ok, payer.addr);
  ASSERT_TRUE(next);
  EXPECT_EQ(dynamic_cast<TxTokenPublish*>(next->get())->LockHeight, 1001u);
  // Two tokens of one name and symbol are two tokens.
  EXPECT_NE((*next)->GetHash(), t->Hash);
  // An owner given is the first receiver.
  auto owned = build(with(4, AddrOf(4)), payer.addr);
  ASSERT_TRUE(owned);
  EXPECT_EQ(dynamic_cast<TxTokenPublish*>(owned->get())->Token_Vout[0].Address, AddrOf(4));
}

TEST(TokenBuild, PayBuilder) {
  TokenWorld w("chain_token_build11");
  const ChainKey src = SeedChainKey(0x91);
  w.keys->keys = {src};
  w.SetCoin(src.addr, 5000);
  const std::string tok = Unhex(kPublishVector.id);
  w.SetToken(tok, src.addr, 300);
  w.height = 50;
  TokenPaymentController ctrl;
  auto build = [&](std::vector<std::any> params, const AddressCoin& from, uint64_t amount, uint64_t gas = 100) {
    return ctrl.BuildTx(nullptr, from, AddrOf(9), amount, gas, 77, "pw", "note", params, w.txContext);
  };
  const std::vector<std::any> ok = {std::string(kPublishVector.id)};
  struct Case {
    const char* name;
    std::vector<std::any> params;
    AddressCoin from;
    uint64_t amount, gas;
    const Error* want;
  };
  const Case cases[] = {
      {"no parameter", {}, src.addr, 1, 100, &cfg::ERROR_params_not_enough},
      {"not hex", {std::string("zz")}, src.addr, 1, 100, &cfg::ERROR_params_fail},
      {"token balance below the amount", ok, src.addr, 301, 100, &cfg::ERROR_token_not_enough},
      {"source without a key", ok, AddrOf(3), 0, 100, &cfg::ERROR_public_key_not_exist},
      {"gas above the coin", ok, src.addr, 1, 5001, &cfg::ERROR_not_enough},
      {"no witness block", ok, src.addr, 1, 100, &cfg::ERROR_params_fail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = build(c.params, c.from, c.amount, c.gas);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), *c.want) << got.error().message();
  }
  w.SetLastBlock(400);
  auto got = build(ok, src.addr, 300);
  ASSERT_TRUE(got && *got) << got.error().message();
  auto* t = dynamic_cast<TxTokenPay*>(got->get());
  EXPECT_EQ(t->LockHeight, 700u);  // on the witness chain's newest block
  EXPECT_EQ(t->Token_txid, tok);
  EXPECT_EQ(t->Token_Vin[0].Puk, src.puk);
  EXPECT_TRUE(t->Token_Vin[0].Sign.empty());
  EXPECT_EQ(t->Token_Vout[0].Value, 300u);
  EXPECT_EQ(t->Token_Vout[0].FrozenHeight, 77u);
  EXPECT_EQ(t->Payload, "note");
  EXPECT_TRUE(t->CheckSign({}));
  EXPECT_EQ(w.ledger->FindLockTotalByAddr(src.addr).first, 100u);
  w.StoreTx(*t);
  w.ledger->DelLockTx(*got);
  auto next = build(ok, src.addr, 300);
  ASSERT_TRUE(next);
  EXPECT_EQ(dynamic_cast<TxTokenPay*>(next->get())->LockHeight, 701u);
}

TEST(TokenChecks, PaymentBalanceAtAdmissionAndImport) {
  TokenWorld w("chain_token_balance");
  const ChainKey a = SeedChainKey(0xa1), b = SeedChainKey(0xa2);
  const std::string tok = "tok-balance";
  w.SetToken(tok, a.addr, 100);
  TokenPaymentController ctrl;
  // The outputs' sum against what is spendable.
  EXPECT_TRUE(ctrl.CheckMultiplePayments(*MakePay(a, tok, {60, 40}, b.addr), w.txContext));
  EXPECT_EQ(ctrl.CheckMultiplePayments(*MakePay(a, tok, {60, 41}, b.addr), w.txContext).error(), cfg::ERROR_token_not_enough);
  // A sum that wraps to a small number is refused, not taken for it.
  EXPECT_EQ(ctrl.CheckMultiplePayments(*MakePay(a, tok, {UINT64_MAX, 2}, b.addr), w.txContext).error(), cfg::ERROR_params_fail);
  // Pending reservations and locked amounts are not spendable.
  w.Pending().AddTokenFrozen(tok, a.addr, 30);
  EXPECT_EQ(ctrl.CheckMultiplePayments(*MakePay(a, tok, {71}, b.addr), w.txContext).error(), cfg::ERROR_token_not_enough);
  EXPECT_TRUE(ctrl.CheckMultiplePayments(*MakePay(a, tok, {70}, b.addr), w.txContext));

  // Import: per token and sender over the block, without the local pool.
  struct Case {
    const char* name;
    std::vector<TxItrPtr> txs;
    const Error* want;
  };
  const Case cases[] = {
      {"one payment of all", {MakePay(a, tok, {100}, b.addr)}, nullptr},
      {"two payments summed over the balance", {MakePay(a, tok, {60}, b.addr, 1), MakePay(a, tok, {41}, b.addr, 2)},
       &cfg::ERROR_token_not_enough},
      {"two payments summed within it", {MakePay(a, tok, {60}, b.addr, 1), MakePay(a, tok, {40}, b.addr, 2)},
       nullptr},
      {"a token the sender does not hold", {MakePay(a, tok, {100}, b.addr, 1), MakePay(a, "t2", {1}, b.addr, 2)},
       &cfg::ERROR_token_not_enough},
      {"a sum that wraps", {MakePay(a, tok, {UINT64_MAX, 2}, b.addr)}, &cfg::ERROR_params_fail},
      {"a sender without tokens", {MakePay(b, tok, {1}, a.addr)}, &cfg::ERROR_token_not_enough},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckTokenTxsOfBlock(db::ProcessStores(), w.tokens, c.txs);
    if (!c.want) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), *c.want);
    }
  }
  // Locked amounts count at import too.
  w.SetLocked(tok, a.addr, 1);
  EXPECT_EQ(CheckTokenTxsOfBlock(db::ProcessStores(), w.tokens, {MakePay(a, tok, {100}, b.addr)}).error(), cfg::ERROR_token_not_enough);
}

// The pool refuses an overdraft at once, and a payment that the payments
// already pending leave no room for when it is checked.
TEST(TokenPool, PaymentsAdmittedWithinTheBalance) {
  TokenWorld w("chain_token_pool");
  const ChainKey a = SeedChainKey(0xb1), b = SeedChainKey(0xb2);
  const std::string tok = "tok-pool";
  w.SetToken(tok, a.addr, 100);
  w.SetCoin(a.addr, 1'000'000);
  const std::string note = Fresh();
  auto over = MakePay(a, tok, {101}, b.addr, 1, 1000, note);
  EXPECT_EQ(w.pool->AddTx(over).error(), cfg::ERROR_token_not_enough);
  auto first = MakePay(a, tok, {70}, b.addr, 1, 1000, note);
  auto second = MakePay(a, tok, {31}, b.addr, 2, 1000, note);
  ASSERT_TRUE(w.pool->AddTx(first));
  // Refused at once when the first is reserved already, else when it is
  // checked after it.
  (void)w.pool->AddTx(second);
  w.pool->WaitChecked();
  EXPECT_TRUE(w.Pending().ExistTxByAddrTxid(*first));
  EXPECT_FALSE(w.Pending().ExistTxByAddrTxid(*second));
  EXPECT_EQ(w.Pending().getTokenFrozenBalance(tok, a.addr), 70u);
  EXPECT_EQ(w.pool->AddTx(second).error(), cfg::ERROR_token_not_enough);
  // Its cache entry went with it: the same transaction may come again.
  w.SetToken(tok, a.addr, 101);
  ASSERT_TRUE(w.pool->AddTx(second));
  w.pool->WaitChecked();
  EXPECT_TRUE(w.Pending().ExistTxByAddrTxid(*second));
  EXPECT_EQ(w.Pending().getTokenFrozenBalance(tok, a.addr), 101u);
}

// Built through the ledger's operation for classes with a controller, a
// payment is pooled and announced.
TEST(TokenPool, BuildOtherTxPoolsAndAnnounces) {
  TokenWorld w("chain_token_other");
  const ChainKey src = SeedChainKey(0xc1);
  w.keys->keys = {src};
  w.SetCoin(src.addr, 1'000'000);
  w.SetLastBlock(10);
  const std::string tok = "tok-other" + Fresh();
  w.SetToken(tok, src.addr, 10);
  std::vector<std::pair<uint64_t, std::string>> sent;
  LedgerBuildEnv env;
  env.Build.Ledger = w.ledger.get();
  env.Build.Tx = &w.txContext;
  env.Pool = w.pool.get();
  env.Multicast = [&](uint64_t id, std::string_view b) -> Status {
    sent.emplace_back(id, std::string(b));
    return {};
  };
  env.Background = [](std::function<void()> f) { f(); };
  auto tx = BuildOtherTx(env, cfg::Wallet_tx_type_token_payment, src.addr, AddrOf(2), 10, 1000, 0, "pw", "",
                         {utils::HexEncode(tok)});
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, cfg::MSGID_multicast_transaction);
  EXPECT_EQ(sent[0].second, *(*tx)->Proto());
  w.pool->WaitChecked();
  EXPECT_TRUE(w.Pending().ExistTxByAddrTxid(**tx));
  // More than is left: the pool's refusal is the answer.
  auto over = BuildOtherTx(env, cfg::Wallet_tx_type_token_payment, src.addr, AddrOf(2), 11, 1000, 0, "pw", "",
                           {utils::HexEncode(tok)});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(cfg::ERROR_token_not_enough)) << over.error().message();
}

TEST(TokenPackage, StartRegistersTheControllers) {
  InitTokens();
  EXPECT_TRUE(dynamic_cast<TokenPublishController*>(GetTransactionCtrl(10)));
  EXPECT_TRUE(dynamic_cast<TokenPaymentController*>(GetTransactionCtrl(11)));
  EXPECT_TRUE(dynamic_cast<SwapTxController*>(GetTransactionCtrl(37)));
  // Decoding by class reaches them.
  const std::string rec = Unhex(kPayVector.record);
  auto got = ParseTxBaseProto(11, &rec);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(utils::HexEncode((*got)->GetHash()), kPayVector.id);
  auto byType = ParseTxBaseProto(0, &rec);
  ASSERT_TRUE(byType && *byType);
  EXPECT_TRUE(dynamic_cast<TxTokenPay*>(byType->get()));
}

// A received block: its token payments summed per payer over the block, its
// swap receivers' inputs and its senders' nonces, checked at import.
TEST(TokenImport, BlocksBreakingTheTokenRulesAreRefused) {
  testutil::ChainHarness h(testutil::HarnessOptions{.fill = '\x54'});
  h.Start();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.ImportNext().has_value());
  InitTokens();
  auto key = [&](size_t i) {
    const auto& u = h.users.at(i);
    return ChainKey{u.prk, u.puk, u.addr};
  };
  const ChainKey payer = key(0), receiver = key(1), promoter = key(2);
  const std::string tok(20, '\x7a');
  ASSERT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), tok, payer.addr.Bytes(), BigInt(100)));
  ASSERT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), tok, promoter.addr.Bytes(), BigInt(1000)));
  ASSERT_TRUE(db::SetAddrNonce(db::ProcessStores(), receiver.addr.Bytes(), BigInt(5)));
  // 100 of the token for 50 coin.
  auto offer = testutil::MakeOffer(promoter, tok, "", 100, 50, 1'000'000, 999'999);
  auto foreign = testutil::MakeReceiver(*offer, receiver, 10, 6);
  foreign->TokenVinRecv[0].Puk = promoter.puk;
  foreign->BuildHash();
  struct Row {
    const char* name;
    std::vector<TxItrPtr> txs;
    std::string why;
  };
  const std::vector<Row> rows = {
      {"two payments overdrawing together",
       {MakePay(payer, tok, {60}, receiver.addr, 1), MakePay(payer, tok, {40, 1}, receiver.addr, 2)},
       "token balance is not enough"},
      {"outputs whose sum wraps",
       {MakePay(payer, tok, {UINT64_MAX, 1}, receiver.addr, 1)},
       "params fail"},
      {"a receiver with a foreign token input", {foreign}, "Signature error"},
      {"a receiver's used nonce", {testutil::MakeReceiver(*offer, receiver, 10, 5)}, kErrTxNonceNotAbove.message()},
      {"two receivers dealing more than offered",
       {testutil::MakeReceiver(*offer, receiver, 30, 6),
        testutil::MakeReceiver(*offer, receiver, 30, 7, 10, std::nullopt, "second deal")},
       "token balance is not enough"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    auto b = h.Build(h.Next(r.txs));
    h.now.store(b.BH.Time * 1'000'000'000);
    auto st = h.chain->AddBlockOther(b);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), ERROR_import_block_illegal_tx);
    EXPECT_EQ(log.Count("在导入区块时,存在交易不合法: " + r.why), 1) << log.Text().substr(0, 3000);
  }
  // Within the balance and the offer: imported.
  auto st = h.ImportNext({MakePay(payer, tok, {60, 40}, receiver.addr, 1),
                          testutil::MakeReceiver(*offer, receiver, 25, 6),
                          testutil::MakeReceiver(*offer, receiver, 25, 7, 10, std::nullopt, "second deal")});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Once counted, the token moves.
  const uint64_t good = h.lastHeight;
  for (int i = 0; i < 10 && h.chain->GetCurrentBlock() < good; ++i) ASSERT_TRUE(h.ImportNext().has_value());
  ASSERT_GE(h.chain->GetCurrentBlock(), good);
  EXPECT_EQ(db::getTokenNotSpendBalance(db::ProcessStores(), tok, payer.addr.Bytes()), 0);
  EXPECT_EQ(db::getTokenNotSpendBalance(db::ProcessStores(), tok, receiver.addr.Bytes()), 200);
  EXPECT_EQ(db::getTokenNotSpendBalance(db::ProcessStores(), tok, promoter.addr.Bytes()), 900);
}

// The long chain carries the token links, the swap pool and the swap check
// loop's target; a chain made again over the same stores has its offers
// back with their reservations.
TEST(TokenPackage, TheLongChainCarriesTokensAndSwaps) {
  using rive2duraz::engine::testing::Eventually;
  testutil::ChainHarness h(testutil::HarnessOptions{.fill = '\x55'});
  h.Start();
  InitTokens();
  InitPoolPackages();
  TransactionSwapManager* swaps = h.chain->GetTransactionSwapManager();
  ASSERT_NE(swaps, nullptr);
  const TokenChain& tokens = TokensOf(h.chain->TxRules());
  ASSERT_TRUE(tokens.SwapManager);
  EXPECT_EQ(tokens.SwapManager(), swaps);
  EXPECT_EQ(tokens.Ledger(), &h.chain->GetBalance());
  const auto& u = h.users.at(2);
  const ChainKey promoter{u.prk, u.puk, u.addr};
  const std::string tok(20, '\x7b');
  ASSERT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), tok, promoter.addr.Bytes(), BigInt(1000)));
  ASSERT_TRUE(h.chain->GetBalance().Chain().GetTokenLockedBalance);
  namespace limiter = zelb_chain::rpc::limiter;
  limiter::SetRpcReqLimiter(std::make_shared<limiter::ReqLimiter>(
      std::map<std::string, cfg::LimitConf>{{"default", {1'000'000'000, 1'000'000'000}}}));
  SetMemInfoReader([] { return std::optional<std::string>("MemTotal: 1000 kB\nMemAvailable: 500 kB\n"); });
  // Through the process-wide swap queue into this chain's pool.
  auto offer = testutil::MakeOffer(promoter, tok, "", 300, 50, 1'000'000, 999'999);
  ASSERT_EQ(checkSwapTxQueue().Put(offer), utils::WaitResult::kReady);
  ASSERT_TRUE(Eventually([&] { return swaps->GetSwapSwapTransaction(offer->Hash).has_value(); }));
  auto& pending = h.chain->GetTransactionManager().GetUnpackedTransaction();
  EXPECT_EQ(pending.getTokenFrozenBalance(tok, promoter.addr), 300u);
  EXPECT_EQ(std::get<0>(h.chain->GetBalance().GetTokenNotSpendAndLockedBalance(tok, promoter.addr)), 700u);
  // Restarted: the offer and what it reserves are back.
  h.chain = h.MakeChain();
  auto back = h.chain->GetTransactionSwapManager()->GetSwapSwapTransaction(offer->Hash);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Surplus, 300);
  EXPECT_EQ(h.chain->GetTransactionManager().GetUnpackedTransaction().getTokenFrozenBalance(tok, promoter.addr), 300u);
  // The restarted chain's view is its own; without a chain there is none.
  EXPECT_EQ(TokensOf(h.chain->TxRules()).SwapManager(), h.chain->GetTransactionSwapManager());
  SetLongChain(nullptr);
  EXPECT_FALSE(TokensOf(NoTxContext()).SwapManager);
  SetMemInfoReader({});
  limiter::SetRpcReqLimiter(nullptr);
}

}  // namespace
}  // namespace token_test
}  // namespace zelb_chain::mining
