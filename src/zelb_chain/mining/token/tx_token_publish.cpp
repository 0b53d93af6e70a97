/*
 * Creates a token whose id is the hash of the transaction that publishes it. BuildTx puts the
 * whole supply into one token output, while CheckSign accepts several as long as they add up to
 * the supply. CountBalance then stores the token's description, with the first output's address as
 * owner, and credits the outputs. There are no token inputs, so nothing is debited.
 */
#include "zelb_chain/mining/token/tx_token_publish.h"

#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/token/tx_build.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

// Refuses a parameter of another kind than the one named.
template <class T>
Result<T> PubParam(const std::any& a) {
  // The held type must match exactly, as any_cast does not convert: an accuracy stored as int is
  // refused where uint64_t is asked for.
  if (const T* v = std::any_cast<T>(&a)) return *v;
  return Fail(cfg::ERROR_params_fail);
}

}  // namespace

std::string TxTokenPublish::OwnBytes() const {
  std::string out = Token_name;
  out.append(Token_symbol);
  // An unset supply adds no bytes at all. CheckSign refuses that case before it gets to the
  // signature.
  if (Token_supply) out.append(db::BigToBytes(*Token_supply));
  out.append(utils::Uint64ToBytes(Token_accuracy));
  out.append(utils::Uint64ToBytes(Token_Vout_total));
  for (const auto& v : Token_Vout) v.AppendTo(out);
  return out;
}

std::optional<std::string> TxTokenPublish::GetSign(std::string_view prk, uint64_t i) { return SignOwnBytes(prk, i); }

Status TxTokenPublish::CheckSign(const TxContext&) {
  if (Vin.size() != 1) return Fail(cfg::ERROR_pay_vin_too_much);
  if (Vin[0].Nonce.is_zero()) return Fail(cfg::ERROR_pay_nonce_is_nil);
  if (Vout_total != 0) return Fail(cfg::ERROR_pay_vout_too_much);
  // The first token output names the owner, and the outputs hand out the
  // supply that the description records: without them, or with another
  // total, the token would be counted with no owner or another supply.
  uint64_t total = 0;
  // The order matters: the supply is known to be present before it is dereferenced. Outputs of 600
  // and 400 need a supply of exactly 1000. As the sum must fit in 64 bits, a larger supply cannot
  // pass either.
  if (Token_Vout.empty() || !SumTokenValues(Token_Vout, total) || !Token_supply || BigInt(total) != *Token_supply) {
    return Fail(cfg::ERROR_params_fail);
  }
  // The signature is checked against OwnBytes as it is built now, so changing its field order or
  // encoding makes signatures over the old layout fail.
  return VerifyInputs(OwnBytes());
}

Result<std::string> TxTokenPublish::Proto() {
  go_protos::TxTokenPublish rec;
  rec.TxBase = TokenProtoBase(*this);
  rec.TokenName = Token_name;
  rec.TokenSymbol = Token_symbol;
  // Zero and unset are both left out of the record and cannot be told apart after decoding.
  if (Token_supply && !Token_supply->is_zero()) rec.TokenSupply = db::BigToBytes(*Token_supply);
  rec.TokenAccuracy = Token_accuracy;
  rec.Token_VoutTotal = Token_Vout_total;
  rec.Token_Vout.reserve(Token_Vout.size());
  for (const auto& v : Token_Vout) rec.Token_Vout.push_back(TokenVoutProto(v));
  return rec.Marshal();
}

void TxTokenPublish::OwnVO(utils::JsonWriter& w) const {
  w.Key("token_name").String(Token_name);
  w.Key("token_symbol").String(Token_symbol);
  // Written as decimal text, which keeps every digit for readers that hold JSON numbers as
  // doubles, exact only up to 2^53.
  w.Key("token_supply").String(Token_supply ? Token_supply->str() : std::string("<nil>"));
  w.Key("token_accuracy").Uint(Token_accuracy);
  w.Key("token_vout_total").Uint(Token_Vout_total);
  w.Key("token_vout").BeginArray();
  for (const auto& v : Token_Vout) v.ConversionVO(w);
  w.EndArray();
}

// ---- controller

Result<TxItrPtr> TokenPublishController::ParseProto(std::string_view bs) {
  // No data pointer gives a null transaction and no error, so the caller has to check for null.
  if (bs.data() == nullptr) return TxItrPtr{};
  go_protos::TxTokenPublish rec;
  if (auto st = rec.Unmarshal(bs); !st) return Fail(st.error());
  if (!rec.TxBase) return Fail(cfg::ERROR_params_fail);
  auto tx = std::make_shared<TxTokenPublish>();
  TokenBaseFromProto(*rec.TxBase, *tx);
  tx->Token_name = rec.TokenName;
  tx->Token_symbol = rec.TokenSymbol;
  // Decoding always sets the supply, even when the record has none, so "<nil>" in the JSON view
  // can only come from a transaction filled in some other way.
  tx->Token_supply = db::BytesToBig(rec.GetTokenSupply());
  tx->Token_accuracy = rec.TokenAccuracy;
  tx->Token_Vout_total = rec.Token_VoutTotal;
  tx->Token_Vout.reserve(rec.Token_Vout.size());
  for (const auto& v : rec.Token_Vout) tx->Token_Vout.push_back(TokenVoutFrom(v));
  return TxItrPtr(std::move(tx));
}

Status TokenPublishController::CountBalance(OtherDeposit*, const BlockHeadVO& bhvo, const db::Stores& stores,
                                            const TxContext&) {
  TokenChanges changes;
  for (const auto& t : bhvo.Txs) {
    if (!t || t->Class() != cfg::Wallet_tx_type_token_publish) continue;
    auto* tx = dynamic_cast<TxTokenPublish*>(t.get());
    if (!tx || tx->Token_Vout.empty()) continue;  // refused by its check
    const BigInt supply = tx->Token_supply.value_or(0);
    // The hash must already be set here: it keys both the description and the balances below,
    // which keeps two publishes in one block apart.
    if (auto st = SaveTokenInfo(stores, tx->Token_Vout[0].Address, tx->Hash, tx->Token_name, tx->Token_symbol,
                                tx->Token_accuracy, supply);
        !st) {
      Log().Error("token publish store failed: {} {}", utils::HexEncode(tx->Hash), st.error().message());
    }
    auto& byAddr = changes[tx->Hash];
    // Credits are added up, so outputs of 300 and 200 to one address give it 500. No address is
    // debited, because this is where the token's units come into being.
    for (const auto& v : tx->Token_Vout) byAddr[v.Address.Bytes()] += v.Value;
  }
  // A block without a publish leaves the token balances untouched.
  if (changes.empty()) return {};
  return CountToken(stores, changes);
}

Result<TxItrPtr> TokenPublishController::BuildTx(OtherDeposit*, const AddressCoin& src, const AddressCoin&, uint64_t,
                                                 uint64_t gas, uint64_t, std::string_view pwd, std::string_view comment,
                                                 const std::vector<std::any>& params, const TxContext& ctx) {
  // The order is fixed: name, symbol, supply, accuracy, owner. Further entries are ignored.
  if (params.size() < 5) return Fail(cfg::ERROR_params_not_enough);
  auto name = PubParam<std::string>(params[0]);
  auto symbol = PubParam<std::string>(params[1]);
  auto supply = PubParam<BigInt>(params[2]);
  auto accuracy = PubParam<uint64_t>(params[3]);
  auto owner = PubParam<AddressCoin>(params[4]);
  if (!name || !symbol || !supply || !accuracy || !owner) return Fail(cfg::ERROR_params_fail);
  // A supply equal to the minimum is accepted.
  if (*supply < cfg::Witness_token_supply_min) return Fail(cfg::ERROR_token_min_fail);
  // The single token output carries the supply: a larger one would be
  // handed out as its low 64 bits while the description kept the whole.
  if (*supply > BigInt(UINT64_MAX)) return Fail(cfg::ERROR_params_fail);
  const TokenChain& links = TokensOf(ctx);
  BalanceManager* ledger = links.Ledger ? links.Ledger() : nullptr;
  if (!ledger || !links.Keystore) return Fail(cfg::ERROR_params_fail);
  AddressCoin to = *owner;
  // An owner without bytes means the keystore's coinbase address. The parameter must still be
  // present and hold an AddressCoin, or the kind check above has already refused it.
  if (to.Bytes().empty()) {
    auto coinbase = links.Keystore->GetCoinbase();
    if (!coinbase) return Fail(cfg::ERROR_public_key_not_exist);
    to = coinbase->Addr;
  }
  RoleBuildEnv env{.Ledger = ledger, .CurrentHeight = links.CurrentHeight, .Keystore = links.Keystore};
  // src pays the gas and need not be the token's owner, so the signing key is looked up from the
  // payer's input and not from the owner.
  auto payer = internal::PayFrom(env, src, gas);
  if (!payer) return Fail(payer.error());
  auto keys = links.Keystore->GetKeyByPuk(payer->vin.Puk, pwd);
  if (!keys) return Fail(keys.error());
  // Without a height link the build goes on from height 0.
  const uint64_t h = links.CurrentHeight ? links.CurrentHeight() : 0;
  auto tx = internal::Attempts<TxTokenPublish>(
      ledger->Stores(), h,
      [&](TxTokenPublish& t) {
        t.Vin_total = 1;
        t.Vin.push_back(payer->vin);
        t.Gas = gas;
        t.Payload = std::string(comment);
        t.Token_name = *name;
        t.Token_symbol = *symbol;
        t.Token_supply = *supply;
        t.Token_accuracy = *accuracy;
        Vout out;
        // The cast loses nothing because supplies above UINT64_MAX were refused above. Output and
        // supply are therefore equal, as CheckSign demands.
        out.Value = static_cast<uint64_t>(*supply);
        out.Address = to;
        t.Token_Vout_total = 1;
        t.Token_Vout.push_back(std::move(out));
      },
      [&](TxTokenPublish& t) { return internal::SignWith(t, keys->prk); });
  if (!tx) return Fail(tx.error());
  // Reached only with a built and signed transaction; the earlier failures return before anything
  // is filed here.
  ledger->AddLockTx(*tx);
  return TxItrPtr(*tx);
}

}  // namespace zelb_chain::mining
