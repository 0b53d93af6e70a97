/*
 * Serves Solana's SOL from a JSON-RPC node and signs transfers offline. BuildTx returns a recent
 * blockhash, the caller passes it back as UnSignTx to SignTx, and the signed text goes to
 * SendRawTransaction and the id to TransactionSuccess. No step remembers an earlier one: what
 * links them is what the caller hands on. The network calls make their own client from the
 * setting, while SignTx and GetFee need no node.
 */
#include "zelbwallet/wallet/coins/sol.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <memory>

#include "utils/json_log.h"
#include "utils/json_writer.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/coins/errors.h"
#include "zelbwallet/wallet/common/decimal.h"
#include "zelbwallet/wallet/evm/rpc_client.h"
#include "zelbwallet/wallet/sol/sign.h"

namespace zelbwallet::wallet::coins {
namespace {

using namespace common;
using nlohmann::json;

inline const utils::Error& kErrNoBlockhash = ::utils::ErrorConstant("getLatestBlockhash: the reply holds no blockhash");
inline const utils::Error& kErrStatusReply = ::utils::ErrorConstant("getTransaction: the result is not a transaction");

// Reads the setting on each call, so a changed endpoint takes effect with the next request and an
// unset one fails before anything is sent.
utils::Result<std::unique_ptr<evm::RpcClient>> Client(std::chrono::milliseconds timeout) {
  auto url = config::Required(config::SolanaMainnet, "SolanaMainnet");
  if (!url) return utils::Fail(url.error());
  return std::make_unique<evm::RpcClient>(*url, timeout);
}

}  // namespace

utils::Result<std::string> sol::BuildTx(const BuildTxReq&) {
  auto c = Client(config::SolanaRpcTimeout);
  if (!c) return utils::Fail(c.error());
  auto r = (*c)->Call("getLatestBlockhash", "[]");
  if (!r) return utils::Fail(r.error());
  // With exceptions off, text that is not JSON becomes a discarded value; it fails is_object()
  // below and ends as kErrNoBlockhash.
  json j = json::parse(*r, nullptr, false);
  if (!j.is_object() || !j.contains("value") || !j["value"].is_object() || !j["value"].contains("blockhash") ||
      !j["value"]["blockhash"].is_string()) {
    return utils::Fail(kErrNoBlockhash);
  }
  return j["value"]["blockhash"].get<std::string>();
}

utils::Result<SignedTx> sol::SignTx(const SignTxReq& req) {
  auto amount = Decimal::Parse(req.Amount);
  if (!amount) return utils::Fail(kErrAmountNotNumber);
  auto fee = Decimal::Parse(req.Fee);
  if (!fee) return utils::Fail(kErrFeeNotNumber);
  // A negative amount has no encoding; a wrapped one would send another. The
  // fee is not in the transaction, yet one that is no lamport count is refused too.
  auto lamports = Units(*amount, 9, std::numeric_limits<uint64_t>::max());
  if (!lamports) return utils::Fail(lamports.error());
  // The fee is already in lamports, hence 0 decimals against 9 for the amount: "5000" stays 5000,
  // while an amount of "0.5" becomes 500000000.
  auto feeLamports = Units(*fee, 0, std::numeric_limits<uint64_t>::max());
  if (!feeLamports) return utils::Fail(feeLamports.error());
  auto s = wallet::sol::SolSign(req.UnSignTx, req.ToAddress, req.PriKey, lamports->convert_to<uint64_t>(),
                                feeLamports->convert_to<uint64_t>());
  if (!s) {
    utils::LogZero().Error().Msg(s.error().message());
    return utils::Fail(s.error());
  }
  return s;
}

utils::Status sol::SendRawTransaction(std::string_view tx) {
  auto c = Client(config::SolanaRpcTimeout);
  if (!c) return utils::Fail(c.error());
  // Named, or the node would read the Base64 text as Base58.
  utils::JsonWriter w;
  w.BeginArray().String(tx).BeginObject().Key("encoding").String("base64").EndObject().EndArray();
  auto r = (*c)->Call("sendTransaction", w.Take());
  if (!r) {
    utils::LogZero().Error().Msg(r.error().message());
    return utils::Fail(r.error());
  }
  return {};
}

utils::Result<bool> sol::TransactionSuccess(std::string_view id) {
  auto c = Client(kStatusTimeout);
  if (!c) return utils::Fail(c.error());
  utils::JsonWriter w;
  w.BeginArray().String(id).EndArray();
  auto r = (*c)->Call("getTransaction", w.Take());
  if (!r) return utils::Fail(r.error());
  json j = json::parse(*r, nullptr, false);
  // Text that does not parse is discarded, not null, so it passes this line and is reported as
  // kErrStatusReply.
  if (j.is_null()) return false;  // not seen yet
  if (!j.is_object()) return utils::Fail(kErrStatusReply);
  auto slot = j.find("slot");
  // A slot that is missing, zero, negative or fractional counts as not executed, not as an error.
  if (slot == j.end() || !slot->is_number_unsigned() || slot->get<uint64_t>() == 0) return false;
  // A failed transaction is in a slot too: its meta.err tells.
  auto meta = j.find("meta");
  if (meta == j.end() || !meta->is_object()) return false;
  auto err = meta->find("err");
  // Success needs an explicit null: a meta without "err" gives false.
  return err != meta->end() && err->is_null();
}

utils::Result<Fee> sol::GetFee(std::string_view, std::string_view, std::string_view) {
  Fee f;
  f.CoinType = config::SOL;
  f.Chain = config::SOLChain;
  f.FeeUnit = "lamports";
  f.BaseFee = "5000";
  f.UnitPrice = "5000000";
  // The sum of the two figures above, 5000 + 5000000; change them together.
  f.EstimateTotalFee = "5005000";
  return f;
}

}  // namespace zelbwallet::wallet::coins
