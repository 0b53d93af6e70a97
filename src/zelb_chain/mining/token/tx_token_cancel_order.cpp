#include "zelb_chain/mining/token/tx_token_cancel_order.h"

#include "keystore/adapter/crypto/address_coin.h"
#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/token/tx_build.h"
#include "zelb_chain/mining/token/order_book.h"
#include "zelb_chain/protos/go_protos/tx_token_order.pb.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

OrderBook* CoBook(const TxContext& ctx) {
  const TokenChain& links = TokensOf(ctx);
  return links.Book ? links.Book() : nullptr;
}

}  // namespace

std::string TxTokenCancelOrder::OwnBytes() const {
  std::string out = TokenVin.Puk;
  for (const auto& id : OrderIDs) out.append(id);
  return out;
}

Status TxTokenCancelOrder::SignToken(std::string_view prk) { return SignTokenInput(TokenVin, prk); }

std::string TxTokenCancelOrder::SignsOutsideSerialize() { return TokenInputSign(TokenVin); }

Status TxTokenCancelOrder::CheckSign(const TxContext& ctx) {
  if (auto s = CheckTokenInputSigned(TokenVin); !s) return s;
  // A cancel of nothing would only spend gas.
  if (OrderIDs.empty()) return Fail(cfg::ERROR_params_fail);
  if (OrderBook* book = CoBook(ctx)) {
    for (const auto& id : OrderIDs) {
      auto owner = book->OpenOrderOwner(id);
      if (owner && *owner != Owner()) return Fail(cfg::ERROR_token_invalid_order_id);
    }
  }
  return {};
}

Result<std::string> TxTokenCancelOrder::Proto() {
  go_protos::TxTokenCancelOrder rec;
  rec.TxBase = TokenProtoBase(*this);
  rec.TokenVin = TokenVinProto(TokenVin);
  rec.OrderIds = OrderIDs;
  return rec.Marshal();
}

void TxTokenCancelOrder::OwnVO(utils::JsonWriter& w) const {
  w.Key("token_vin");
  TokenVin.ConversionVO(w);
  w.Key("ids").BeginArray();
  for (const auto& id : OrderIDs) w.String(utils::HexEncode(id));
  w.EndArray();
}

// ---- controller

Result<TxItrPtr> TokenCancelOrderController::ParseProto(std::string_view bs) {
  if (bs.data() == nullptr) return TxItrPtr{};
  go_protos::TxTokenCancelOrder rec;
  if (auto st = rec.Unmarshal(bs); !st) return Fail(st.error());
  if (!rec.TxBase || !rec.TokenVin) return Fail(cfg::ERROR_params_fail);
  auto tx = std::make_shared<TxTokenCancelOrder>();
  TokenBaseFromProto(*rec.TxBase, *tx);
  tx->TokenVin.Puk = rec.TokenVin->GetPuk();
  tx->TokenVin.Sign = rec.TokenVin->GetSign();
  tx->OrderIDs = std::move(rec.OrderIds);
  return TxItrPtr(std::move(tx));
}

Status TokenCancelOrderController::CountBalance(OtherDeposit*, const BlockHeadVO& bhvo, const db::Stores& stores,
                                                const TxContext& ctx) {
  OrderBook* book = CoBook(ctx);
  std::vector<AddrToken> unlocks;
  for (const auto& t : bhvo.Txs) {
    if (!t || t->Class() != cfg::Wallet_tx_type_token_cancel_order) continue;
    auto* tx = dynamic_cast<TxTokenCancelOrder*>(t.get());
    if (!tx) continue;
    if (!book) {
      Log().Error("cancel order without an order book {}", utils::HexEncode(tx->Hash));
      continue;
    }
    for (auto& u : book->CancelOrder(*tx)) unlocks.push_back(std::move(u));
  }
  for (const auto& u : unlocks) {
    if (auto st = AddTokenLocked(stores, u.TokenId, u.Addr, -u.Value); !st) return st;
  }
  return {};
}

Result<TxItrPtr> TokenCancelOrderController::BuildTx(OtherDeposit*, const AddressCoin& src, const AddressCoin&,
                                                     uint64_t, uint64_t gas, uint64_t, std::string_view pwd,
                                                     std::string_view comment, const std::vector<std::any>& params,
                                                     const TxContext& ctx) {
  if (params.empty()) return Fail(cfg::ERROR_params_not_enough);
  const auto* p = std::any_cast<paramsCancelTokenOrder>(&params[0]);
  if (!p || p->OrderIDs.empty()) return Fail(cfg::ERROR_params_fail);
  if (OrderBook* book = CoBook(ctx)) {
    for (const auto& id : p->OrderIDs) {
      auto state = book->KnownOrderState(id);
      if (state && *state != OrderStateNormal) return Fail(cfg::ERROR_token_invalid_order_id);
    }
  }
  const TokenChain& links = TokensOf(ctx);
  BalanceManager* ledger = links.Ledger ? links.Ledger() : nullptr;
  if (!ledger || !links.Keystore) return Fail(cfg::ERROR_params_fail);
  auto ownerPuk = links.Keystore->GetPukByAddr(p->Address);
  if (!ownerPuk) return Fail(cfg::ERROR_public_key_not_exist);
  RoleBuildEnv env{.Ledger = ledger, .CurrentHeight = links.CurrentHeight, .Keystore = links.Keystore};
  auto payer = internal::PayFrom(env, src, gas);
  if (!payer) return Fail(payer.error());
  auto h = links.LastBlockHeight ? links.LastBlockHeight() : std::nullopt;
  if (!h) return Fail(cfg::ERROR_params_fail);
  auto payerKeys = links.Keystore->GetKeyByPuk(payer->vin.Puk, pwd);
  if (!payerKeys) return Fail(payerKeys.error());
  auto ownerKeys = links.Keystore->GetKeyByPuk(*ownerPuk, pwd);
  if (!ownerKeys) return Fail(ownerKeys.error());
  auto tx = internal::Attempts<TxTokenCancelOrder>(
      ledger->Stores(), *h,
      [&](TxTokenCancelOrder& t) {
        t.Vin_total = 1;
        t.Vin.push_back(payer->vin);
        t.Gas = gas;
        t.Payload = std::string(comment);
        t.TokenVin.Puk = *ownerPuk;
        t.OrderIDs = p->OrderIDs;
      },
      [&](TxTokenCancelOrder& t) -> Status {
        if (auto s = internal::SignWith(t, payerKeys->prk); !s) return s;
        return t.SignToken(ownerKeys->prk);
      });
  if (!tx) return Fail(tx.error());
  ledger->AddLockTx(*tx);
  return TxItrPtr(*tx);
}

}  // namespace zelb_chain::mining
