/*
 * Carries an XRP payment from sequence lookup to final status over JSON-RPC. BuildTx asks the node
 * for the account's sequence and the last validated ledger and packs both as hex JSON; SignTx
 * unpacks them and signs without the network, taking recipient, amount and fee from its own
 * request. The resulting blob goes to SendRawTransaction, whose success is provisional, so
 * TransactionSuccess must be asked for the final outcome. Nothing is kept between calls: each one
 * that needs the node makes its client from the settings.
 */
#include "zelbwallet/wallet/coins/xrp.h"

#include <nlohmann/json.hpp>

#include "utils/hex.h"
#include "utils/json_log.h"
#include "utils/json_writer.h"
#include "utils/wipe.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/coins/errors.h"
#include "zelbwallet/wallet/coins/sol.h"
#include "zelbwallet/wallet/common/decimal.h"
#include "zelbwallet/wallet/xrp/client.h"
#include "zelbwallet/wallet/xrp/codec.h"

namespace zelbwallet::wallet::coins {
namespace {

using namespace common;
using nlohmann::json;
namespace ledger = wallet::xrp;

inline const utils::Error& kErrParamsJson = ::utils::ErrorConstant("json: the unsigned transaction is not account_seq and server_seq");
inline const utils::Error& kErrNoValidatedLedger = ::utils::ErrorConstant("server_info: no validated ledger");
inline const utils::Error& kErrNoEngineResult = ::utils::ErrorConstant("submit: the reply holds no engine result");


// Whole drops, cut toward zero as the wallet's other coins cut.
utils::Result<uint64_t> Drops(const Decimal& xrp, int shift) {
  // Shift multiplies by 10^shift and IntPart drops the rest: 1.2345678 XRP with shift 6 gives
  // 1234567 drops.
  auto d = Decimal(xrp.Shift(shift).IntPart(), 0).Uint64();
  // The sign is taken from the uncut value, because -0.0000001 XRP is -0.1 drops, which cuts to 0
  // and would pass as a valid amount.
  if (!d || xrp.Sign() < 0 || *d > ledger::kMaxDrops) return utils::Fail(kErrAmountRange);
  return *d;
}

// The type test comes first: negative numbers, fractions and strings are not unsigned in the
// parser, so get is reached only for a value it can return. Callers rely on this before narrowing
// to uint32_t.
bool IsUint32(const json& j) { return j.is_number_unsigned() && j.get<uint64_t>() <= UINT32_MAX; }

}  // namespace

std::string XrpTxParams::Json() const {
  utils::JsonWriter w;
  w.BeginObject().Key("account_seq").Uint(AccountSeq).Key("server_seq").Uint(ServerSeq).EndObject();
  return w.Take();
}

utils::Result<XrpTxParams> XrpTxParams::FromJson(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so ends in the error below.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return utils::Fail(kErrParamsJson);
  XrpTxParams p;
  for (auto [key, out] : {std::pair{"account_seq", &p.AccountSeq}, std::pair{"server_seq", &p.ServerSeq}}) {
    auto v = j.find(key);
    // A missing or null member keeps its default of 0; a value of the wrong type or above
    // 4294967295 rejects the whole text.
    if (v == j.end() || v->is_null()) continue;
    if (!IsUint32(*v)) return utils::Fail(kErrParamsJson);
    *out = static_cast<uint32_t>(v->get<uint64_t>());
  }
  return p;
}

utils::Result<std::string> xrp::BuildTx(const BuildTxReq& req) {
  auto c = ledger::Client::FromSettings();
  if (!c) return utils::Fail(c.error());
  auto info = c->Call("account_info", json{{"account", req.FromAddress}});
  if (!info) return utils::Fail(info.error());
  // data points into info's JSON, so info has to stay alive until the sequence is read further
  // down.
  const json* data = ledger::AccountData(*info);
  // contains must come before the lookup: operator[] on a const json object is undefined for a
  // missing key.
  if (!data || !data->contains("Sequence") || !IsUint32((*data)["Sequence"])) {
    return utils::Fail(kErrXrpAccountNotFound);
  }
  auto server = c->Call("server_info", json::object());
  if (!server) return utils::Fail(server.error());
  // Stays null unless every level of info.validated_ledger.seq exists with the right type; it
  // points into server's reply.
  const json* seq = nullptr;
  if (server->is_object() && server->contains("info") && (*server)["info"].is_object()) {
    const json& info2 = (*server)["info"];
    if (auto v = info2.find("validated_ledger"); v != info2.end() && v->is_object()) {
      if (auto s = v->find("seq"); s != v->end() && IsUint32(*s)) seq = &*s;
    }
  }
  if (!seq) return utils::Fail(kErrNoValidatedLedger);
  XrpTxParams p;
  p.AccountSeq = static_cast<uint32_t>((*data)["Sequence"].get<uint64_t>());
  // The window is added here, once: with ledger 5000 validated, the payment can enter a ledger up
  // to 5100.
  p.ServerSeq = static_cast<uint32_t>(seq->get<uint64_t>()) + kXrpLedgerWindow;
  return utils::HexEncode(p.Json());
}

utils::Result<SignedTx> xrp::SignTx(const SignTxReq& req) {
  auto bytes = utils::HexDecode(req.UnSignTx);
  if (!bytes) return utils::Fail(kErrUnsignedHex);
  auto params = XrpTxParams::FromJson(*bytes);
  if (!params) return utils::Fail(params.error());
  std::string hexKey = req.PriKey;
  if (hexKey.starts_with("0x") || hexKey.starts_with("0X")) hexKey.erase(0, 2);
  // Hex that does not decode becomes an empty key, which leaves the verdict to CheckPrivateKey.
  std::string key = utils::HexDecode(hexKey).value_or(std::string());
  utils::Wipe(hexKey);
  // Placed before the first check so that the early returns below are covered as well.
  utils::ScopedWipe wipe{key};
  if (auto st = ledger::CheckPrivateKey(key); !st) return utils::Fail(st.error());
  auto amount = Decimal::Parse(req.Amount);
  if (!amount) return utils::Fail(kErrAmountNotNumber);
  auto fee = Decimal::Parse(req.Fee);
  if (!fee) return utils::Fail(kErrFeeNotNumber);
  // The amount is given in XRP and scaled by 10^6, but the fee is already in drops and is only
  // cut: a fee of "10.9" becomes 10.
  auto drops = Drops(*amount, 6);
  if (!drops) return utils::Fail(drops.error());
  auto feeDrops = Drops(*fee, 0);
  if (!feeDrops) return utils::Fail(feeDrops.error());
  auto to = ledger::DecodeAddress(req.ToAddress);
  if (!to) return utils::Fail(kErrInvalidAddress);
  ledger::Payment p;
  p.destination = std::move(*to);
  p.amount = *drops;
  p.fee = *feeDrops;
  p.sequence = params->AccountSeq;
  // ServerSeq already contains the window, so it is used as it stands.
  p.lastLedgerSequence = params->ServerSeq;
  return ledger::SignPayment(std::move(p), key);
}

utils::Status xrp::SendRawTransaction(std::string_view tx) {
  // The lambda gathers every failure path into one status, so that a single line below logs them
  // all.
  auto st = [&]() -> utils::Status {
    auto c = ledger::Client::FromSettings();
    if (!c) return utils::Fail(c.error());
    auto r = c->Call("submit", json{{"tx_blob", tx}});
    if (!r) return utils::Fail(r.error());
    // A call that went through can still carry an error in its result, so this is checked before
    // the engine result is looked for.
    if (std::string e = ledger::ResultError(*r); !e.empty()) return utils::Fail(e);
    if (!r->is_object() || !r->contains("engine_result") || !(*r)["engine_result"].is_string()) {
      return utils::Fail(kErrNoEngineResult);
    }
    const std::string engine = (*r)["engine_result"].get<std::string>();
    // terQUEUED means the server holds the transaction for a later ledger, so it counts as
    // accepted; other codes are returned as errors.
    if (engine == "tesSUCCESS" || engine == "terQUEUED") return {};
    return utils::Fail(engine + ": " + r->value("engine_result_message", std::string()));
  }();
  if (!st) utils::LogZero().Debug().Str("error", st.error().message()).Msg("broad err");
  return st;
}

utils::Result<bool> xrp::TransactionSuccess(std::string_view id) {
  auto c = ledger::Client::FromSettings();
  if (!c) return utils::Fail(c.error());
  auto r = c->Call("tx", json{{"transaction", id}});
  if (!r) return utils::Fail(r.error());
  if (!r->is_object()) return false;
  if (std::string e = ledger::ResultError(*r); !e.empty()) {
    // Reported as false and not as an error, so a caller can keep asking until the transaction
    // appears.
    if (r->value("error", std::string()) == "txnNotFound") return false;  // not in a ledger yet
    return utils::Fail(e);
  }
  // Until validated a result may still change; a failed payment is in a
  // ledger too, with its fee taken.
  auto v = r->find("validated");
  if (v == r->end() || !v->is_boolean() || !v->get<bool>()) return false;
  auto meta = r->find("meta");
  if (meta == r->end() || !meta->is_object()) return false;
  auto result = meta->find("TransactionResult");
  return result != meta->end() && *result == "tesSUCCESS";
}

utils::Result<std::string> xrp::GetBalance(std::string_view address) {
  auto drops = ledger::GetBalance(address);
  if (!drops) return utils::Fail(drops.error());
  return ledger::CoinStringDiv(std::to_string(*drops), 6);
}

utils::Result<uint64_t> xrp::GetNonce(std::string_view address) { return ledger::GetNonce(address); }

// The arguments are ignored and no node is asked. The suggestion is in drops, the unit in which
// SignTx reads its fee, so "10" can be passed on unscaled.
utils::Result<Fee> xrp::GetFee(std::string_view, std::string_view, std::string_view) {
  Fee f;
  f.CoinType = config::XRP;
  f.Chain = config::XRPChain;
  f.FeeUnit = "drop";
  f.Base = f.BaseView = "10";
  f.BaseTimeView = 6;
  return f;
}

}  // namespace zelbwallet::wallet::coins
