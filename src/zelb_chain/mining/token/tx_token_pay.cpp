/*
 * Pays an amount of one token from its owner to token outputs, with the owner's key also paying
 * the gas. A payment comes from BuildTx or is decoded by ParseProto; CheckSign then ties its
 * single token input to the gas payer's key, and CheckMultiplePayments compares the outputs' sum
 * with what that address can spend. Token balances change in CountBalance, which gathers a block's
 * credits and debits per token and address and hands them to CountToken in one call.
 */
#include "zelb_chain/mining/token/tx_token_pay.h"

#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/token/tx_build.h"
#include "zelb_chain/protos/go_protos/tx_token_pay.pb.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;

}  // namespace

// Token inputs go in whole, so these bytes change when CheckSign empties a token input's
// signature: bytes taken before the check can differ from bytes taken after it.
std::string TxTokenPay::OwnBytes() const {
  std::string out = Token_txid;
  out.append(utils::Uint64ToBytes(Token_Vin_total));
  for (const auto& v : Token_Vin) v.AppendTo(out);
  out.append(utils::Uint64ToBytes(Token_Vout_total));
  for (const auto& v : Token_Vout) v.AppendTo(out);
  return out;
}

// Differs from OwnBytes in the token inputs, which give only their key here. The message is
// therefore the same before and after CheckSign clears their signatures. Nullopt from the common
// part is passed on unchanged.
std::optional<std::string> TxTokenPay::GetWaitSignSerialize(uint64_t i) const {
  auto b = GetSignSerialize(std::nullopt, i);
  if (!b) return b;
  b->append(Token_txid);
  b->append(utils::Uint64ToBytes(Token_Vin_total));
  for (const auto& v : Token_Vin) b->append(v.Puk);
  b->append(utils::Uint64ToBytes(Token_Vout_total));
  for (const auto& v : Token_Vout) v.AppendTo(*b);
  return b;
}

std::optional<std::string> TxTokenPay::GetSign(std::string_view prk, uint64_t i) {
  if (prk.empty()) return std::nullopt;
  return SignWith(prk, GetWaitSignSerialize(i));
}

Status TxTokenPay::CheckSign(const TxContext&) {
  // Comes first because the indexing with [0] below relies on both lists holding exactly one
  // entry. An empty list fails with this same error.
  if (Vin.size() != 1 || Token_Vin.size() != 1) return Fail(cfg::ERROR_pay_vin_too_much);
  if (Vin[0].Nonce.is_zero()) return Fail(cfg::ERROR_pay_nonce_is_nil);
  if (Vout_total != 0) return Fail(cfg::ERROR_pay_vout_too_much);
  // Gas past what one balance change charges would count as a credit.
  if (Gas > kMaxTxAmount) return Fail(cfg::ERROR_params_fail);
  // Token inputs carry no signature of their own.
  for (auto& v : Token_Vin) v.Sign.clear();
  // Only the base input's signature is verified, so the token owner's key has to be that same key.
  // Without this test a payer could name another holder's key and spend tokens that holder never
  // signed for.
  if (Token_Vin[0].Puk != Vin[0].Puk) return Fail(cfg::ERROR_sign_fail);
  auto msg = GetWaitSignSerialize(0);
  if (!msg) return Fail(cfg::ERROR_sign_fail);
  if (cfg::Settings().Wallet_print_serialize_hex) rive2duraz::engine::Log().Info("sign serialize:{}", utils::HexEncode(*msg));
  // The message is the one GetSign signs for input 0, so both sides must keep using
  // GetWaitSignSerialize.
  if (!VerifyChainSign(Vin[0].Puk, *msg, Vin[0].Sign)) return Fail(cfg::ERROR_sign_fail);
  return {};
}

Result<std::string> TxTokenPay::Proto() {
  go_protos::TxTokenPay rec;
  rec.TxBase = TokenProtoBase(*this);
  if (!Token_txid.empty()) rec.Token_Txid = Token_txid;
  // Both totals travel as declared and are not recounted from the lists: they are part of the
  // signed bytes, and a decoded transaction must reproduce them exactly.
  rec.Token_VinTotal = Token_Vin_total;
  rec.Token_Vin.reserve(Token_Vin.size());
  for (const auto& v : Token_Vin) rec.Token_Vin.push_back(TokenVinProto(v));
  rec.Token_VoutTotal = Token_Vout_total;
  rec.Token_Vout.reserve(Token_Vout.size());
  for (const auto& v : Token_Vout) rec.Token_Vout.push_back(TokenVoutProto(v));
  return rec.Marshal();
}

void TxTokenPay::MergeTokenVout() {
  // Has to run before signing, since the outputs and their total are in the signed message.
  // Outputs of 5, 0 and 7 to one address at one frozen height become a single output of 12, and
  // the total becomes 1.
  Token_Vout = MergeVouts(Token_Vout);
  Token_Vout_total = Token_Vout.size();
}

TokenFreeze TxTokenPay::FrozenTokens() const {
  TokenPayFreeze f;
  f.TokenId = Token_txid;
  // A transaction that has not passed CheckSign may have no token input; the address then keeps
  // its default value.
  if (!Token_Vin.empty()) f.Addr = Token_Vin[0].GetPukToAddr();
  f.Values.reserve(Token_Vout.size());
  for (const auto& v : Token_Vout) f.Values.push_back(v.Value);
  return f;
}

void TxTokenPay::OwnVO(utils::JsonWriter& w) const {
  // The transaction holds no name, symbol or supply, so these keys are written blank or as 0;
  // token_txid is what identifies the token.
  w.Key("token_name").String("");
  w.Key("token_symbol").String("");
  w.Key("token_supply").Uint(0);
  w.Key("token_txid").String(utils::HexEncode(Token_txid));
  w.Key("token_vin_total").Uint(Token_Vin_total);
  w.Key("token_vin").BeginArray();
  for (const auto& v : Token_Vin) v.ConversionVO(w);
  w.EndArray();
  w.Key("token_vout_total").Uint(Token_Vout_total);
  w.Key("token_vout").BeginArray();
  for (const auto& v : Token_Vout) v.ConversionVO(w);
  w.EndArray();
  w.Key("token_publish_txid").String("");
}

// ---- controller

Result<TxItrPtr> TokenPaymentController::ParseProto(std::string_view bs) {
  // A view with no data pointer counts as success with a null transaction, so callers must test
  // the pointer as well as the result. An empty view with a non-null pointer goes on to Unmarshal.
  if (bs.data() == nullptr) return TxItrPtr{};
  go_protos::TxTokenPay rec;
  if (auto st = rec.Unmarshal(bs); !st) return Fail(st.error());
  if (!rec.TxBase) return Fail(cfg::ERROR_params_fail);
  auto tx = std::make_shared<TxTokenPay>();
  TokenBaseFromProto(*rec.TxBase, *tx);
  tx->Token_txid = rec.GetToken_Txid();
  tx->Token_Vin_total = rec.Token_VinTotal;
  tx->Token_Vin.reserve(rec.Token_Vin.size());
  for (const auto& v : rec.Token_Vin) tx->Token_Vin.push_back(TokenVinFrom(v));
  tx->Token_Vout_total = rec.Token_VoutTotal;
  tx->Token_Vout.reserve(rec.Token_Vout.size());
  for (const auto& v : rec.Token_Vout) tx->Token_Vout.push_back(TokenVoutFrom(v));
  return TxItrPtr(std::move(tx));
}

Status TokenPaymentController::CheckMultiplePayments(TxItr& t, const TxContext& ctx) {
  auto* tx = dynamic_cast<TxTokenPay*>(&t);
  if (!tx || tx->Token_Vin.empty()) return Fail(cfg::ERROR_params_fail);
  uint64_t total = 0;
  if (!SumTokenValues(tx->Token_Vout, total)) return Fail(cfg::ERROR_params_fail);
  // After CheckSign there is one token input, so this is the address that CountBalance debits. An
  // exact match passes: with 100 spendable, outputs of 60 and 40 are accepted, 60 and 41 refused.
  if (TokenSpendableAtAdmission(TokensOf(ctx), tx->Token_txid, tx->Token_Vin.back().GetPukToAddr()) < total) {
    return Fail(cfg::ERROR_token_not_enough);
  }
  return {};
}

Status TokenPaymentController::CountBalance(OtherDeposit*, const BlockHeadVO& bhvo, const db::Stores& stores,
                                            const TxContext&) {
  TokenChanges changes;
  for (const auto& t : bhvo.Txs) {
    if (!t || t->Class() != cfg::Wallet_tx_type_token_payment) continue;
    auto* tx = dynamic_cast<TxTokenPay*>(t.get());
    if (!tx || tx->Token_Vin.empty()) continue;  // refused by its check
    auto& byAddr = changes[tx->Token_txid];
    // Summed as a BigInt, so the debit cannot wrap at 64 bits.
    BigInt sum = 0;
    for (const auto& v : tx->Token_Vout) {
      byAddr[v.Address.Bytes()] += v.Value;
      sum += v.Value;
    }
    // The debit equals the credits just added, so a payment leaves the token's total unchanged. If
    // A pays 30 to B and 20 back to itself, A gets +20 and then -50, a net -30, against B's +30.
    byAddr[tx->Token_Vin[0].GetPukToAddr().Bytes()] -= sum;
  }
  if (changes.empty()) return {};
  return CountToken(stores, changes);
}

Result<TxItrPtr> TokenPaymentController::BuildTx(OtherDeposit*, const AddressCoin& src, const AddressCoin& addr,
                                                 uint64_t amount, uint64_t gas, uint64_t frozenHeight,
                                                 std::string_view pwd, std::string_view comment,
                                                 const std::vector<std::any>& params, const TxContext& ctx) {
  if (params.empty()) return Fail(cfg::ERROR_params_not_enough);
  // The pointer form of any_cast gives null for another type instead of throwing, so an id passed
  // as a character pointer ends in the params error below.
  const std::string* hex = std::any_cast<std::string>(&params[0]);
  if (!hex) return Fail(cfg::ERROR_params_fail);
  auto token = TokenIdFromHex(*hex);
  if (!token) return Fail(token.error());
  const TokenChain& links = TokensOf(ctx);
  if (TokenSpendableAtAdmission(links, *token, src) < amount) return Fail(cfg::ERROR_token_not_enough);
  BalanceManager* ledger = links.Ledger ? links.Ledger() : nullptr;
  if (!ledger || !links.Keystore) return Fail(cfg::ERROR_params_fail);
  auto srcPuk = links.Keystore->GetPukByAddr(src);
  if (!srcPuk) return Fail(cfg::ERROR_public_key_not_exist);
  RoleBuildEnv env{.Ledger = ledger, .CurrentHeight = links.CurrentHeight, .Keystore = links.Keystore};
  auto payer = internal::PayFrom(env, src, gas);
  if (!payer) return Fail(payer.error());
  // The lock height builds on the witness chain's newest block.
  auto h = links.LastBlockHeight ? links.LastBlockHeight() : std::nullopt;
  if (!h) return Fail(cfg::ERROR_params_fail);
  auto keys = links.Keystore->GetKeyByPuk(payer->vin.Puk, pwd);
  if (!keys) return Fail(keys.error());
  auto tx = internal::Attempts<TxTokenPay>(
      ledger->Stores(), *h,
      [&](TxTokenPay& t) {
        // The captured values are copied, not moved, so this step can be repeated. It appends to
        // the lists and so needs a fresh transaction: a second run on the same object would leave
        // two inputs, which CheckSign refuses.
        t.Vin_total = 1;
        t.Vin.push_back(payer->vin);
        t.Gas = gas;
        t.Payload = std::string(comment);
        t.Token_txid = *token;
        Vin tin;
        // CheckSign requires this key to equal the base input's; both are looked up for src.
        tin.Puk = *srcPuk;
        t.Token_Vin_total = 1;
        t.Token_Vin.push_back(std::move(tin));
        Vout out;
        out.Value = amount;
        out.Address = addr;
        out.FrozenHeight = frozenHeight;
        t.Token_Vout_total = 1;
        t.Token_Vout.push_back(std::move(out));
      },
      [&](TxTokenPay& t) { return internal::SignWith(t, keys->prk); });
  if (!tx) return Fail(tx.error());
  // Filed only once building and signing have succeeded, so no failed attempt is left in the lock
  // list by this step.
  ledger->AddLockTx(*tx);
  return TxItrPtr(*tx);
}

}  // namespace zelb_chain::mining
