#include "zelb_chain/mining/token/tx_swap.h"

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/adapter/sign.h"
#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger/count_undo.h"
#include "zelb_chain/mining/token/swap_manager.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

std::optional<std::string> SwOpt(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }

std::string SwId(std::string_view bytes) {
  std::string id = utils::Uint64ToBytes(cfg::Wallet_tx_type_swap);
  id.append(utils::Hash_SHA3_256(bytes));
  return id;
}

bool SwVerify(std::string_view puk, std::string_view msg, std::string_view sig) {
  if (cfg::Settings().Wallet_print_serialize_hex) Log().Info("sign serialize:{}", utils::HexEncode(msg));
  return VerifyChainSign(puk, msg, sig);
}

BalanceManager* SwLedger(const TokenChain& chain) { return chain.Ledger ? chain.Ledger() : nullptr; }
TransactionSwapManager* SwManager(const TokenChain& chain) { return chain.SwapManager ? chain.SwapManager() : nullptr; }

// What is left of the offer before this record: the pool's surplus, or
// AmountOut less the destination amounts of the stored linked records
// (unreadable ones an error: read as none, the whole offer would be left).
Result<BigInt> SwLeft(const TokenChain& chain, const db::Stores& stores, const TxSwap& tx, const std::string& offerId,
                      bool withPool) {
  TransactionSwapManager* mgr = SwManager(chain);
  if (withPool && mgr) {
    if (auto entry = mgr->GetSwapSwapTransaction(offerId)) return entry->Surplus;
  }
  auto linked = ReadLinkedSwaps(stores, mgr ? mgr->TxCaches() : nullptr, offerId);
  if (!linked) return Fail(linked.error());
  BigInt left = tx.AmountOut;
  for (const auto& r : *linked) left -= r->CalcDstAmount();
  return left;
}

}  // namespace

BigInt CalcDstAmount(const BigInt& out, const BigInt& in, const BigInt& deal) {
  if (in.is_zero()) return 0;
  return out * deal / in;
}

// ---- bytes and ids

std::string TxSwap::OfferBytes() const {
  std::string o = TokenTxidOut;
  o.append(TokenTxidIn);
  o.append(NonceBytes(AmountOut));
  o.append(NonceBytes(AmountIn));
  o.append(utils::Uint64ToBytes(LockhightPromoter));
  o.append(PukPromoter);
  return o;
}

std::string TxSwap::PromoterBytes() const { return OfferBytes() + SignPromoter; }

std::string TxSwap::SerializeStep(Swap_Step step) {
  if (step == Swap_Step_Promoter) return PromoterBytes();
  std::string out = TxBase::Serialize();
  out.append(PromoterBytes());
  out.append(NonceBytes(DealAmount()));
  for (const auto& v : TokenVinRecv) v.AppendTo(out);
  for (const auto& v : TokenVoutRecv) v.AppendTo(out);
  return out;
}

void TxSwap::BuildHash() {
  if (!Hash.empty()) return;
  Hash = SwId(SerializeStep(Swap_Step_Receiver));
}

void TxSwap::BuildHashPromoter() {
  if (!Hash.empty()) return;
  Hash = buildHashPromoter();
}

std::string TxSwap::buildHashPromoter() const { return SwId(PromoterBytes()); }

std::optional<std::string> TxSwap::SignedBytesStep(uint64_t i, Swap_Step step) const {
  if (step == Swap_Step_Promoter) return OfferBytes();
  if (step != Swap_Step_Receiver) return std::nullopt;
  auto b = GetSignSerialize(std::nullopt, i);
  if (!b) return b;
  b->append(OfferBytes());
  b->append(SignPromoter);
  b->append(NonceBytes(DealAmount()));
  for (const auto& v : TokenVoutRecv) v.AppendTo(*b);
  return b;
}

std::optional<std::string> TxSwap::GetSignStep(std::string_view prk, uint64_t vinIndex, Swap_Step step) const {
  if (prk.empty()) return std::nullopt;
  auto msg = SignedBytesStep(vinIndex, step);
  if (!msg) return std::nullopt;
  std::string sig = keystore::adapter::Sign(prk, *msg);
  if (sig.empty()) return std::nullopt;
  return sig;
}

Status TxSwap::CheckSignStep(Swap_Step step) const {
  if (step != Swap_Step_Promoter && step != Swap_Step_Receiver) return Fail(cfg::ERROR_sign_fail);
  if (step == Swap_Step_Receiver && Vin.size() != 1) return Fail(cfg::ERROR_pay_vin_too_much);
  if (!SwVerify(PukPromoter, OfferBytes(), SignPromoter)) return Fail(cfg::ERROR_sign_fail);
  if (step == Swap_Step_Promoter) return {};
  // Amounts counting takes as one signed balance change each: past that
  // they would turn into credits.
  if (Gas > kMaxTxAmount || DealAmount() > kMaxTxAmount) return Fail(cfg::ERROR_params_fail);
  for (const auto& v : TokenVoutRecv) {
    if (v.Value > kMaxTxAmount) return Fail(cfg::ERROR_params_fail);
  }
  auto msg = SignedBytesStep(0, Swap_Step_Receiver);
  if (!msg || !SwVerify(Vin[0].Puk, *msg, Vin[0].Sign)) return Fail(cfg::ERROR_sign_fail);
  return CheckReceiverInputs();
}

Status TxSwap::CheckReceiverInputs() const {
  // TokenVinRecv is outside the signed bytes but in the id and marks the
  // record as a receiver's: only the signer's own key may stand there.
  if (Vin.size() != 1) return Fail(cfg::ERROR_pay_vin_too_much);
  if (TokenVinRecv.empty()) return Fail(cfg::ERROR_sign_fail);
  for (const auto& v : TokenVinRecv) {
    if (v.Puk != Vin[0].Puk) return Fail(cfg::ERROR_sign_fail);
  }
  return {};
}

AddressCoin TxSwap::PromoterAddr() const {
  return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), PukPromoter);
}

// ---- balance items, records, view

TxItemCountMap TxSwap::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  if (Vin.empty()) return m;  // never admitted: no receiver to count
  const std::string& receiver = Vin[0].GetPukToAddr().Bytes();
  const std::string promoter = PromoterAddr().Bytes();
  auto add = [&](const std::string& a, int64_t v) {
    auto& e = m.AddItems[a][0];
    e = static_cast<int64_t>(static_cast<uint64_t>(e) + static_cast<uint64_t>(v));
  };
  if (TokenTxidOut.empty()) {
    const int64_t v = TokenVoutRecv.empty() ? 0 : static_cast<int64_t>(TokenVoutRecv[0].Value);
    add(promoter, -v);
    add(receiver, v);
  }
  if (TokenTxidIn.empty()) {
    const auto deal = static_cast<int64_t>(db::BigLow64(DealAmount()));
    add(receiver, -deal);
    add(promoter, deal);
  }
  m.Nonce[receiver] = Vin[0].Nonce;
  add(receiver, -static_cast<int64_t>(Gas));
  return m;
}

go_protos::TxSwap TxSwap::ToRecord() const {
  go_protos::TxSwap rec;
  rec.TxBase = TokenProtoBase(*this);
  rec.TokenTxidOut = SwOpt(TokenTxidOut);
  rec.TokenTxidIn = SwOpt(TokenTxidIn);
  rec.AmountOut = SwOpt(NonceBytes(AmountOut));
  rec.AmountIn = SwOpt(NonceBytes(AmountIn));
  rec.LockhightPromoter = LockhightPromoter;
  rec.PukPromoter = SwOpt(PukPromoter);
  rec.SignPromoter = SwOpt(SignPromoter);
  rec.AmountDeal = SwOpt(NonceBytes(DealAmount()));
  rec.TokenVinRecv.reserve(TokenVinRecv.size());
  for (const auto& v : TokenVinRecv) rec.TokenVinRecv.push_back(TokenVinProto(v));
  rec.TokenVoutRecv.reserve(TokenVoutRecv.size());
  for (const auto& v : TokenVoutRecv) rec.TokenVoutRecv.push_back(TokenVoutProto(v));
  return rec;
}

Result<std::string> TxSwap::Proto() { return ToRecord().Marshal(); }

void TxSwap::WriteVO(utils::JsonWriter& w) {
  w.BeginObject();
  ConversionVO(w);
  w.Key("token_txid_out").String(utils::HexEncode(TokenTxidOut));
  w.Key("token_txid_in").String(utils::HexEncode(TokenTxidIn));
  w.Key("amount_out").String(AmountOut.str());
  w.Key("amount_in").String(AmountIn.str());
  w.Key("amount_deal").String(AmountDeal ? AmountDeal->str() : std::string("<nil>"));
  w.Key("lockhight_promoter").Uint(LockhightPromoter);
  w.Key("puk_promoter").String(utils::HexEncode(PukPromoter));
  w.Key("sign_promoter").String(utils::HexEncode(SignPromoter));
  w.Key("token_vin_recv").BeginArray();
  for (const auto& v : TokenVinRecv) v.ConversionVO(w);
  w.EndArray();
  w.Key("token_vout_recv").BeginArray();
  for (const auto& v : TokenVoutRecv) v.ConversionVO(w);
  w.EndArray();
  w.Key("surplus").Null();
  w.EndObject();
}

std::string TxSwap::GetVOJSON() {
  utils::JsonWriter w;
  WriteVO(w);
  return w.Take();
}

void TxSwap::MulticastTx(const TokenChain& chain) const {
  auto bytes = ToRecord().Marshal();
  utils::RunGuarded([send = chain.SendMulticastMsg, bytes = std::move(bytes)] {
    if (send) (void)send(cfg::MSGID_multicast_swap_transaction, bytes);
  });
}

TokenFreeze TxSwap::FrozenTokens() const {
  SwapFreeze f;
  f.HasReceiver = IsReceiver();
  if (!Vin.empty()) f.Receiver = Vin[0].GetPukToAddr();
  f.Promoter = PromoterAddr();
  f.TokenTxidIn = TokenTxidIn;
  f.TokenTxidOut = TokenTxidOut;
  f.AmountDeal = DealAmount();
  f.AmountOut = AmountOut;
  return f;
}

std::shared_ptr<TxSwap> TxSwap::OfferOnly() const {
  auto o = std::make_shared<TxSwap>();
  o->Type = cfg::Wallet_tx_type_swap;
  o->Hash = Hash;
  o->LockHeight = LockHeight;
  o->TokenTxidOut = TokenTxidOut;
  o->TokenTxidIn = TokenTxidIn;
  o->AmountOut = AmountOut;
  o->AmountIn = AmountIn;
  o->LockhightPromoter = LockhightPromoter;
  o->PukPromoter = PukPromoter;
  o->SignPromoter = SignPromoter;
  return o;
}

go_protos::TxSwap TxSwap::OfferRecord() const {
  go_protos::TxSwap rec;
  go_protos::TxBase base;
  base.Hash = SwOpt(Hash);
  base.Type = cfg::Wallet_tx_type_swap;
  base.LockHeight = LockHeight;
  rec.TxBase = std::move(base);
  rec.TokenTxidOut = SwOpt(TokenTxidOut);
  rec.TokenTxidIn = SwOpt(TokenTxidIn);
  rec.AmountOut = SwOpt(NonceBytes(AmountOut));
  rec.AmountIn = SwOpt(NonceBytes(AmountIn));
  rec.LockhightPromoter = LockhightPromoter;
  rec.PukPromoter = SwOpt(PukPromoter);
  rec.SignPromoter = SwOpt(SignPromoter);
  return rec;
}

Result<std::shared_ptr<TxSwap>> TxSwapFromRecord(const go_protos::TxSwap& rec) {
  if (!rec.TxBase) return Fail(cfg::ERROR_params_fail);
  auto tx = std::make_shared<TxSwap>();
  TokenBaseFromProto(*rec.TxBase, *tx);
  tx->TokenTxidOut = rec.GetTokenTxidOut();
  tx->TokenTxidIn = rec.GetTokenTxidIn();
  tx->AmountOut = NonceFromBytes(rec.GetAmountOut());
  tx->AmountIn = NonceFromBytes(rec.GetAmountIn());
  tx->AmountDeal = NonceFromBytes(rec.GetAmountDeal());
  tx->LockhightPromoter = rec.LockhightPromoter;
  tx->PukPromoter = rec.GetPukPromoter();
  tx->SignPromoter = rec.GetSignPromoter();
  tx->TokenVinRecv.reserve(rec.TokenVinRecv.size());
  for (const auto& v : rec.TokenVinRecv) tx->TokenVinRecv.push_back(TokenVinFrom(v));
  tx->TokenVoutRecv.reserve(rec.TokenVoutRecv.size());
  for (const auto& v : rec.TokenVoutRecv) tx->TokenVoutRecv.push_back(TokenVoutFrom(v));
  return tx;
}

// ---- balance checks

Result<BigInt> getAndCheckNotSpendAndLockedBalance(const TokenChain& chain, std::string_view tokenId,
                                                   const AddressCoin& a, const BigInt& amount) {
  if (!tokenId.empty()) {
    BigInt spendable = TokenSpendableAtAdmission(chain, tokenId, a);
    if (amount > spendable) return Fail(cfg::ERROR_token_not_enough);
    return spendable;
  }
  BalanceManager* ledger = SwLedger(chain);
  BigInt spendable = ledger ? ledger->BuildPayVinNew(a, 0).first : 0;
  if (amount > spendable) return Fail(cfg::ERROR_not_enough);
  return spendable;
}

Status CheckSwapReceiver(const TokenChain& chain, const db::Stores& stores, const TxSwap& tx, const BigInt& dealtBefore,
                         bool withPool) {
  if (tx.AmountIn <= 0) return Fail(cfg::ERROR_params_fail);
  const uint64_t height = chain.CurrentHeight ? chain.CurrentHeight() : 0;
  if (height > tx.LockhightPromoter) return Fail(cfg::ERROR_tx_lockheight);
  const BigInt d = tx.CalcDstAmount();
  auto left = SwLeft(chain, stores, tx, tx.buildHashPromoter(), withPool);
  if (!left) return Fail(left.error());
  if (d > *left - dealtBefore) {
    return Fail(tx.TokenTxidOut.empty() ? cfg::ERROR_not_enough : cfg::ERROR_token_not_enough);
  }
  if (tx.TokenTxidOut.empty() && (tx.TokenVoutRecv.empty() || BigInt(tx.TokenVoutRecv[0].Value) != d)) {
    return Fail(cfg::ERROR_params_fail);
  }
  return {};
}

// ---- controller

Result<TxItrPtr> SwapTxController::ParseProto(std::string_view bs) {
  if (bs.data() == nullptr) return TxItrPtr{};
  go_protos::TxSwap rec;
  if (auto st = rec.Unmarshal(bs); !st) return Fail(st.error());
  auto tx = TxSwapFromRecord(rec);
  if (!tx) return Fail(tx.error());
  return TxItrPtr(std::move(*tx));
}

Status SwapTxController::CheckMultiplePayments(TxItr& t, const TxContext& ctx) {
  const TokenChain& chain = TokensOf(ctx);
  auto* tx = dynamic_cast<TxSwap*>(&t);
  if (!tx) return Fail(cfg::ERROR_params_fail);
  if (tx->AmountIn <= 0) return Fail(cfg::ERROR_params_fail);
  if (!tx->IsReceiver()) {
    auto r = getAndCheckNotSpendAndLockedBalance(chain, tx->TokenTxidOut, tx->PromoterAddr(), tx->AmountOut);
    if (!r) return Fail(r.error());
    return {};
  }
  if (tx->Vin.empty()) return Fail(cfg::ERROR_pay_vin_too_much);
  auto r = getAndCheckNotSpendAndLockedBalance(chain, tx->TokenTxidIn, tx->Vin.back().GetPukToAddr(), tx->DealAmount());
  if (!r) return Fail(r.error());
  // Each pending receiver record of the offer already takes its share.
  TransactionSwapManager* mgr = SwManager(chain);
  const BigInt pending = mgr ? mgr->PendingDealt(tx->buildHashPromoter(), tx->Hash) : BigInt(0);
  return CheckSwapReceiver(chain, ctx.Stores, *tx, pending, true);
}

Status SwapTxController::CountBalance(OtherDeposit*, const BlockHeadVO& bhvo, const db::Stores& stores,
                                     const TxContext& ctx) {
  TokenChanges changes;
  std::vector<std::shared_ptr<TxSwap>> deals;
  for (const auto& t : bhvo.Txs) {
    if (!t || t->Class() != cfg::Wallet_tx_type_swap) continue;
    auto tx = std::dynamic_pointer_cast<TxSwap>(t);
    if (!tx || tx->Vin.empty()) continue;  // never admitted: no receiver
    deals.push_back(tx);
    const std::string promoter = tx->PromoterAddr().Bytes();
    const std::string& receiver = tx->Vin[0].GetPukToAddr().Bytes();
    if (!tx->TokenTxidOut.empty()) {
      const BigInt d = tx->CalcDstAmount();
      auto& byAddr = changes[tx->TokenTxidOut];
      byAddr[receiver] += d;
      byAddr[promoter] -= d;
    }
    if (!tx->TokenTxidIn.empty()) {
      auto& byAddr = changes[tx->TokenTxidIn];
      byAddr[receiver] -= tx->DealAmount();
      byAddr[promoter] += tx->DealAmount();
    }
  }
  // The balances first: a count refused on their read leaves the swap pool
  // as it was.
  if (!changes.empty()) {
    if (auto st = CountToken(stores, changes); !st) return st;
  }
  TransactionSwapManager* mgr = SwManager(TokensOf(ctx));
  if (!mgr) return {};
  // The stored linked ids are written with the count (and put back with a
  // refused one); a failed read of them refuses it, since a deal left out
  // of them could be dealt again. The pool and its reservations are not
  // put back: they change once the count holds.
  auto stored = mgr->StoreDeals(deals);
  if (!stored) return Fail(stored.error());
  CountUndo::WhenKept([mgr, stored = std::move(*stored)] {
    mgr->ApplyDeals(stored);
    mgr->SweepExpired();
  });
  return {};
}

}  // namespace zelb_chain::mining
