#include "zelb_chain/mining/token/tx_token_new_order.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "keystore/adapter/crypto/address_coin.h"
#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/token/tx_build.h"
#include "zelb_chain/mining/token/order_book.h"
#include "zelb_chain/mining/token/order_decimal.h"
#include "zelb_chain/protos/go_protos/tx_token_order.pb.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

std::optional<std::string> NoOpt(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }

std::string NoPriceBytes(double p) {
  const uint64_t bits = std::bit_cast<uint64_t>(p);
  return utils::Uint64ToBytesByBigEndian(bits);
}

}  // namespace

std::string TxTokenNewOrder::OwnBytes() const {
  std::string out = TokenAID;
  out.append(db::BigToBytes(TokenAAmount));
  out.append(TokenBID);
  out.append(db::BigToBytes(TokenBAmount));
  out.append(TokenVin.Puk);
  out.append(NoPriceBytes(Price));
  out.push_back(Buy ? '\x01' : '\x00');
  return out;
}

Status TxTokenNewOrder::SignToken(std::string_view prk) { return SignTokenInput(TokenVin, prk); }

std::string TxTokenNewOrder::SignsOutsideSerialize() { return TokenInputSign(TokenVin); }

Status TxTokenNewOrder::CheckSign(const TxContext&) {
  if (auto s = CheckTokenInputSigned(TokenVin); !s) return s;
  // The book trades at the orders' own prices: a price its amounts do not
  // give let a buyer take token A for token B it never locked. The places
  // a builder rounds to come from token B's record, which one node may read
  // before the block that wrote it is counted and another after; the
  // import skips this check for what its pool admitted, so it reads no
  // state: any places pass here, only the builder's own at admission.
  if (!std::isfinite(Price) || Price <= 0 || !IsOrderPriceAtSomePlaces(Price, TokenAAmount, TokenBAmount)) {
    return Fail(kErrOrderPrice);
  }
  return {};
}

Result<std::string> TxTokenNewOrder::Proto() {
  go_protos::TxTokenNewOrder rec;
  rec.TxBase = TokenProtoBase(*this);
  rec.TokenAID = NoOpt(TokenAID);
  rec.TokenAAmount = NoOpt(db::BigToBytes(TokenAAmount));
  rec.TokenBID = NoOpt(TokenBID);
  rec.TokenBAmount = NoOpt(db::BigToBytes(TokenBAmount));
  rec.TokenVin = TokenVinProto(TokenVin);
  rec.Price = Price;
  rec.Buy = Buy;
  return rec.Marshal();
}

TokenFreeze TxTokenNewOrder::FrozenTokens() const {
  NewOrderFreeze f;
  f.Buy = Buy;
  f.Addr = Owner();
  f.TokenAID = TokenAID;
  f.TokenBID = TokenBID;
  f.TokenAAmount = TokenAAmount;
  f.TokenBAmount = TokenBAmount;
  return f;
}

void TxTokenNewOrder::OwnVO(utils::JsonWriter& w) const {
  w.Key("tokena_id").String(utils::HexEncode(TokenAID));
  w.Key("tokena_amount").String(TokenAAmount.str());
  w.Key("tokenb_id").String(utils::HexEncode(TokenBID));
  w.Key("tokenb_amount").String(TokenBAmount.str());
  w.Key("token_vin");
  TokenVin.ConversionVO(w);
  w.Key("Price").Double(Price);
  w.Key("buy").Bool(Buy);
}

uint64_t OrderPricePlaces(const db::Stores& stores, std::string_view tokenB) {
  // The coin counts in units of 10^-8; its prices keep that many places so
  // that a deal never charges more than the amount locked for it.
  if (tokenB.empty()) return 8;
  auto info = FindTokenInfo(stores, tokenB);
  if (!info) return 2;
  return info->TokenAccuracy;
}

BigInt OrderAvailable(const TokenChain& chain, std::string_view token, const AddressCoin& owner, bool ownerPaysGas,
                      uint64_t gas) {
  if (!token.empty()) return TokenSpendableAtAdmission(chain, token, owner);
  BalanceManager* ledger = chain.Ledger ? chain.Ledger() : nullptr;
  if (!ledger) return 0;
  const uint64_t spendable = std::get<0>(ledger->GetBalanceForAddrSelf(owner));
  // The gas comes out of the same balance.
  if (!ownerPaysGas) return spendable;
  return spendable > gas ? spendable - gas : 0;
}

// ---- controller

Result<TxItrPtr> TokenNewOrderController::ParseProto(std::string_view bs) {
  if (bs.data() == nullptr) return TxItrPtr{};
  go_protos::TxTokenNewOrder rec;
  if (auto st = rec.Unmarshal(bs); !st) return Fail(st.error());
  if (!rec.TxBase || !rec.TokenVin) return Fail(cfg::ERROR_params_fail);
  auto tx = std::make_shared<TxTokenNewOrder>();
  TokenBaseFromProto(*rec.TxBase, *tx);
  tx->TokenAID = rec.GetTokenAID();
  tx->TokenAAmount = db::BytesToBig(rec.GetTokenAAmount());
  tx->TokenBID = rec.GetTokenBID();
  tx->TokenBAmount = db::BytesToBig(rec.GetTokenBAmount());
  tx->TokenVin.Puk = rec.TokenVin->GetPuk();
  tx->TokenVin.Sign = rec.TokenVin->GetSign();
  tx->Price = rec.Price;
  tx->Buy = rec.Buy;
  return TxItrPtr(std::move(tx));
}

Status TokenNewOrderController::CheckMultiplePayments(TxItr& t, const TxContext& ctx) {
  auto* tx = dynamic_cast<TxTokenNewOrder*>(&t);
  if (!tx || tx->Vin.empty()) return Fail(cfg::ERROR_params_fail);
  // The price as this chain's builder makes it of the amounts.
  if (tx->TokenAAmount <= 0 || !(tx->Price > 0) ||
      tx->Price != OrderPrice(tx->TokenAAmount, tx->TokenBAmount, OrderPricePlaces(ctx.Stores, tx->TokenBID))) {
    return Fail(kErrOrderPrice);
  }
  const bool ownerPays = tx->Vin[0].GetPukToAddr() == tx->Owner();
  // The whole amount is compared: its low 64 bits alone would let an order
  // lock what its owner does not hold.
  if (OrderAvailable(TokensOf(ctx), tx->OfferedToken(), tx->Owner(), ownerPays, tx->Gas) < tx->OfferedAmount()) {
    return Fail(cfg::ERROR_token_not_enough);
  }
  return {};
}

Status TokenNewOrderController::CountBalance(OtherDeposit*, const BlockHeadVO& bhvo, const db::Stores& stores,
                                             const TxContext& ctx) {
  const TokenChain& links = TokensOf(ctx);
  OrderBook* book = links.Book ? links.Book() : nullptr;
  std::vector<AddrToken> locks;
  for (const auto& t : bhvo.Txs) {
    if (!t || t->Class() != cfg::Wallet_tx_type_token_new_order) continue;
    auto* tx = dynamic_cast<TxTokenNewOrder*>(t.get());
    if (!tx) continue;
    if (!book) {
      Log().Error("new order without an order book {}", utils::HexEncode(tx->Hash));
      continue;
    }
    for (auto& l : book->NewOrder(*tx)) locks.push_back(std::move(l));
  }
  for (const auto& l : locks) {
    if (auto st = AddTokenLocked(stores, l.TokenId, l.Addr, l.Value); !st) return st;
  }
  return {};
}

Result<TxItrPtr> TokenNewOrderController::BuildTx(OtherDeposit*, const AddressCoin& src, const AddressCoin&, uint64_t,
                                                  uint64_t gas, uint64_t, std::string_view pwd,
                                                  std::string_view comment, const std::vector<std::any>& params,
                                                  const TxContext& ctx) {
  if (params.empty()) return Fail(cfg::ERROR_params_not_enough);
  const auto* p = std::any_cast<paramsCreateTokenOrder>(&params[0]);
  // No price without a token-A amount.
  if (!p || p->TokenAAmount == 0) return Fail(cfg::ERROR_params_fail);
  const TokenChain& links = TokensOf(ctx);
  BalanceManager* ledger = links.Ledger ? links.Ledger() : nullptr;
  if (!ledger || !links.Keystore) return Fail(cfg::ERROR_params_fail);
  auto ownerPuk = links.Keystore->GetPukByAddr(p->TokenAddr);
  if (!ownerPuk) return Fail(cfg::ERROR_public_key_not_exist);
  const AddressCoin owner = keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), *ownerPuk);
  const std::string& token = p->Buy ? p->TokenBID : p->TokenAID;
  const uint64_t offered = p->Buy ? p->TokenBAmount : p->TokenAAmount;
  if (OrderAvailable(links, token, owner, src == owner, gas) < offered) return Fail(cfg::ERROR_token_not_enough);
  RoleBuildEnv env{.Ledger = ledger, .CurrentHeight = links.CurrentHeight, .Keystore = links.Keystore};
  auto payer = internal::PayFrom(env, src, gas);
  if (!payer) return Fail(payer.error());
  const double price = OrderPrice(p->TokenAAmount, p->TokenBAmount, OrderPricePlaces(ledger->Stores(), p->TokenBID));
  // Too little token B for one unit at these places: no order can trade.
  if (!(price > 0) || !std::isfinite(price)) return Fail(kErrOrderPrice);
  auto h = links.LastBlockHeight ? links.LastBlockHeight() : std::nullopt;
  if (!h) return Fail(cfg::ERROR_params_fail);
  auto payerKeys = links.Keystore->GetKeyByPuk(payer->vin.Puk, pwd);
  if (!payerKeys) return Fail(payerKeys.error());
  auto ownerKeys = links.Keystore->GetKeyByPuk(*ownerPuk, pwd);
  if (!ownerKeys) return Fail(ownerKeys.error());
  auto tx = internal::Attempts<TxTokenNewOrder>(
      ledger->Stores(), *h,
      [&](TxTokenNewOrder& t) {
        t.Vin_total = 1;
        t.Vin.push_back(payer->vin);
        t.Gas = gas;
        t.Payload = std::string(comment);
        t.TokenAID = p->TokenAID;
        t.TokenAAmount = p->TokenAAmount;
        t.TokenBID = p->TokenBID;
        t.TokenBAmount = p->TokenBAmount;
        t.TokenVin.Puk = *ownerPuk;
        t.Price = price;
        t.Buy = p->Buy;
      },
      [&](TxTokenNewOrder& t) -> Status {
        if (auto s = internal::SignWith(t, payerKeys->prk); !s) return s;
        return t.SignToken(ownerKeys->prk);
      });
  if (!tx) return Fail(tx.error());
  ledger->AddLockTx(*tx);
  return TxItrPtr(*tx);
}

}  // namespace zelb_chain::mining
