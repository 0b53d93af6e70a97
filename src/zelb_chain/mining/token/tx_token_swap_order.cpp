#include "zelb_chain/mining/token/tx_token_swap_order.h"

#include <cmath>
#include <map>

#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/token/tx_build.h"
#include "zelb_chain/mining/token/order_book.h"
#include "zelb_chain/mining/token/order_decimal.h"
#include "zelb_chain/protos/go_protos/tx_token_order.pb.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

std::optional<std::string> SoOpt(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }

void SoFill(TxTokenSwapOrder& t, const std::string& puk, const std::string& id1, const std::string& id2,
            const BigInt& a, const BigInt& b) {
  Vin in;
  in.Puk = puk;
  t.Vin_total = 1;
  t.Vin.push_back(std::move(in));
  t.OrderID1 = id1;
  t.OrderID2 = id2;
  t.TokenAAmount = a;
  t.TokenBAmount = b;
}

}  // namespace

std::string TxTokenSwapOrder::OwnBytes() const {
  std::string out = OrderID1;
  out.append(OrderID2);
  out.append(db::BigToBytes(TokenAAmount));
  out.append(db::BigToBytes(TokenBAmount));
  return out;
}

std::optional<std::string> TxTokenSwapOrder::GetSign(std::string_view prk, uint64_t i) { return SignOwnBytes(prk, i); }

Status TxTokenSwapOrder::CheckSign(const TxContext&) {
  if (Vin.size() != 1) return Fail(cfg::ERROR_pay_vin_too_much);
  if (Vout_total != 0) return Fail(cfg::ERROR_pay_vout_too_much);
  if (Gas > kMaxTxAmount) return Fail(cfg::ERROR_params_fail);
  auto common = GetSignSerialize(std::nullopt, 0);
  if (!common) return Fail(cfg::ERROR_sign_fail);
  if (cfg::Settings().Wallet_print_serialize_hex) Log().Info("sign serialize:{}", utils::HexEncode(*common));
  common->append(OwnBytes());
  if (!VerifyChainSign(Vin[0].Puk, *common, Vin[0].Sign)) return Fail(cfg::ERROR_sign_fail);
  return {};
}

bool TxTokenSwapOrder::CheckRepeatedTx(const std::vector<TxItrPtr>& txs, const TxContext&) {
  for (const auto& t : txs) {
    if (t && t->Class() == cfg::Wallet_tx_type_token_swap_order && t->GetHash() == Hash) return false;
  }
  return true;
}

TxItemCountMap TxTokenSwapOrder::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  if (Vin.empty() || Gas == 0) return m;
  m.AddItems[Vin[0].GetPukToAddr().Bytes()][0] = -static_cast<int64_t>(Gas);
  return m;
}

Result<std::string> TxTokenSwapOrder::Proto() {
  go_protos::TxTokenSwapOrder rec;
  rec.TxBase = TokenProtoBase(*this);
  rec.OrderID1 = SoOpt(OrderID1);
  rec.OrderID2 = SoOpt(OrderID2);
  rec.TokenAAmount = SoOpt(db::BigToBytes(TokenAAmount));
  rec.TokenBAmount = SoOpt(db::BigToBytes(TokenBAmount));
  return rec.Marshal();
}

std::string TxTokenSwapOrder::BuildSwapTxKey() const {
  std::string k = utils::Uint64ToBytes(cfg::Wallet_tx_type_token_swap_order);
  k.append(utils::Hash_SHA3_256(OwnBytes()));
  return k;
}

void TxTokenSwapOrder::OwnVO(utils::JsonWriter& w) const {
  w.Key("order_id1").String(utils::HexEncode(OrderID1));
  w.Key("order_id2").String(utils::HexEncode(OrderID2));
  w.Key("tokena_amount").Uint(db::BigLow64(TokenAAmount));
  w.Key("tokenb_amount").Uint(db::BigLow64(TokenBAmount));
}

// ---- the deal of a match

Result<std::pair<BigInt, BigInt>> CalcSwapTokenOrderAmountV3(const OrderInfo& order1, const OrderInfo& order2) {
  if (order1.Buy == order2.Buy) return Fail(kErrSwapOrderSide);
  const OrderInfo& buy = order1.Buy ? order1 : order2;
  const OrderInfo& sell = order1.Buy ? order2 : order1;
  if (std::isnan(buy.Price) || std::isnan(sell.Price) || buy.Price < sell.Price) return Fail(kErrSwapOrderPrice);
  const BigInt& pa = buy.PendingTokenAAmount;
  const BigInt& pb = sell.PendingTokenAAmount;
  if (pa.is_zero() || pb.is_zero()) return Fail(kErrSwapOrderPending);
  BigInt amountA = pa > pb ? pb : pa;
  if (amountA <= 0) return Fail(kErrSwapOrderTokenA);
  // An infinite price has no decimal to multiply by.
  auto p = ShortestDecimal(order1.Price);
  if (!p) return Fail(kErrSwapOrderPrice);
  BigInt amountB = MulTruncate(amountA, *p);
  // The buyer never pays more than it locked and has not yet promised;
  // short of that it buys what the rest pays for at the deal's price, so
  // that the seller is paid that price for all it gives.
  const BigInt left = buy.TokenBAmount - buy.PromisedTokenBAmount;
  if (amountB > left) {
    if (left <= 0 || p->Digits <= 0) return Fail(kErrSwapOrderTokenB);
    amountA = MostWithin(left, *p);
    if (amountA <= 0) return Fail(kErrSwapOrderTokenA);
    amountB = MulTruncate(amountA, *p);
  }
  if (amountB <= 0) return Fail(kErrSwapOrderTokenB);
  return std::pair<BigInt, BigInt>(std::move(amountA), std::move(amountB));
}

// ---- building

Result<SwapOrderSigner> PrepareSwapOrderSigner(const std::shared_ptr<keystore::adapter::KeystoreInterface>& ks,
                                               std::optional<uint64_t> lastBlockHeight) {
  if (!ks) return Fail(cfg::ERROR_public_key_not_exist);
  auto coinbase = ks->GetCoinbase();
  if (!coinbase || coinbase->Puk.empty()) return Fail(cfg::ERROR_public_key_not_exist);
  // Lock heights build on the witness chain's newest block.
  if (!lastBlockHeight) return Fail(cfg::ERROR_params_fail);
  auto pwd = cfg::WitnessKeystorePassword();
  if (!pwd) return Fail(pwd.error());
  auto keys = ks->GetKeyByPuk(coinbase->Puk, *pwd);
  if (!keys) return Fail(keys.error());
  return SwapOrderSigner{.Puk = coinbase->Puk, .Prk = keys->prk, .Height = *lastBlockHeight};
}

Result<SwapOrderPtr> BuildSwapTokenOrder(const db::Stores& stores, const SwapOrderSigner& signer, const std::string& id1,
                                         const std::string& id2, const BigInt& amountA, const BigInt& amountB) {
  return internal::Attempts<TxTokenSwapOrder>(
      stores, signer.Height, [&](TxTokenSwapOrder& t) { SoFill(t, signer.Puk, id1, id2, amountA, amountB); },
      [&](TxTokenSwapOrder& t) { return internal::SignWith(t, signer.Prk); });
}

Result<SwapOrderPtr> BuildSwapTokenOrderByWitness(const TokenChain& links, const std::string& id1,
                                                  const std::string& id2, const BigInt& amountA,
                                                  const BigInt& amountB) {
  auto signer = PrepareSwapOrderSigner(links.Keystore, links.LastBlockHeight ? links.LastBlockHeight() : std::nullopt);
  if (!signer) return Fail(signer.error());
  BalanceManager* ledger = links.Ledger ? links.Ledger() : nullptr;
  return BuildSwapTokenOrder(ledger ? ledger->Stores() : db::Stores{}, *signer, id1, id2, amountA, amountB);
}

SwapOrderPtr UnsignedSwapTokenOrder(uint64_t height, const std::string& id1, const std::string& id2,
                                    const BigInt& amountA, const BigInt& amountB) {
  auto t = std::make_shared<TxTokenSwapOrder>();
  SoFill(*t, {}, id1, id2, amountA, amountB);
  t->LockHeight = height + cfg::Wallet_tx_lockHeight;
  t->BuildHash();
  return t;
}

// ---- settled amounts

Status handleOrderToken(const db::Stores& stores, const std::vector<AddrToken>& changes,
                        const std::vector<AddrToken>& releases) {
  TokenChanges tokens;
  std::map<std::string, BigInt> coins;  // by address bytes
  for (const auto& c : changes) {
    if (c.TokenId.empty()) {
      coins[c.Addr.Bytes()] += c.Value;
    } else {
      tokens[c.TokenId][c.Addr.Bytes()] += c.Value;
    }
  }
  std::map<std::pair<std::string, std::string>, BigInt> released;  // (token, address bytes)
  for (const auto& r : releases) released[{r.TokenId, r.Addr.Bytes()}] += r.Value;
  for (const auto& [k, sum] : released) {
    if (auto st = AddTokenLocked(stores, k.first, AddressCoin(k.second), -sum); !st) return st;
  }
  if (!tokens.empty()) {
    if (auto st = CountToken(stores, tokens); !st) return st;
  }
  // Every coin balance is read before any is written.
  std::vector<BigInt> sums;
  for (const auto& [addr, sum] : coins) {
    auto stored = db::ReadNotSpendBalance(stores, addr);
    if (!stored) {
      Log().Error("coin balance read failed: {}", stored.error().message());
      return Fail(stored.error());
    }
    sums.push_back(BigInt(*stored) + sum);
  }
  auto next = sums.begin();
  for (const auto& [addr, sum] : coins) {
    BigInt v = *next++;
    if (v < 0 || v > BigInt(UINT64_MAX)) {
      Log().Error("coin balance out of range {} {}", utils::HexEncode(addr), v.str());
      v = v < 0 ? BigInt(0) : BigInt(UINT64_MAX);
    }
    if (auto st = db::SetNotSpendBalance(stores, addr, static_cast<uint64_t>(v)); !st) {
      Log().Error("coin balance write failed: {}", st.error().message());
    }
  }
  return {};
}

// ---- controller

Result<TxItrPtr> TokenSwapOrderController::ParseProto(std::string_view bs) {
  if (bs.data() == nullptr) return TxItrPtr{};
  go_protos::TxTokenSwapOrder rec;
  if (auto st = rec.Unmarshal(bs); !st) return Fail(st.error());
  if (!rec.TxBase) return Fail(cfg::ERROR_params_fail);
  auto tx = std::make_shared<TxTokenSwapOrder>();
  TokenBaseFromProto(*rec.TxBase, *tx);
  tx->OrderID1 = rec.GetOrderID1();
  tx->OrderID2 = rec.GetOrderID2();
  tx->TokenAAmount = db::BytesToBig(rec.GetTokenAAmount());
  tx->TokenBAmount = db::BytesToBig(rec.GetTokenBAmount());
  return TxItrPtr(std::move(tx));
}

Status TokenSwapOrderController::CountBalance(OtherDeposit*, const BlockHeadVO& bhvo, const db::Stores& stores,
                                              const TxContext& ctx) {
  const TokenChain& links = TokensOf(ctx);
  OrderBook* book = links.Book ? links.Book() : nullptr;
  std::vector<AddrToken> changes, releases;
  for (const auto& t : bhvo.Txs) {
    if (!t || t->Class() != cfg::Wallet_tx_type_token_swap_order) continue;
    auto* tx = dynamic_cast<TxTokenSwapOrder*>(t.get());
    if (!tx) continue;
    if (!book) {
      Log().Error("swap order without an order book {}", utils::HexEncode(tx->Hash));
      continue;
    }
    auto s = book->UpdateOrderV3(*tx);
    for (auto& c : s.Changes) changes.push_back(std::move(c));
    for (auto& r : s.Unlocks) releases.push_back(std::move(r));
    book->RemoveTxCache(*tx);
  }
  if (changes.empty() && releases.empty()) return {};
  return handleOrderToken(stores, changes, releases);
}

}  // namespace zelb_chain::mining
