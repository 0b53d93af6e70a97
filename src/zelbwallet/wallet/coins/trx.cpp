#include "zelbwallet/wallet/coins/trx.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/hex.h"
#include "utils/http_client.h"
#include "utils/json_log.h"
#include "utils/wipe.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/coins/errors.h"
#include "zelbwallet/wallet/common/decimal.h"
#include "zelbwallet/wallet/evm/signer.h"
#include "zelbwallet/wallet/tron/grpc_client.h"
#include "zelbwallet/wallet/tron/sign.h"

namespace zelbwallet::wallet::coins {
namespace {

using namespace common;
using nlohmann::json;

// TransactionResult codes: ret SUCESS (sic), contractRet DEFAULT and SUCCESS.
constexpr int32_t kRetSuccess = 0;
constexpr int32_t kContractDefault = 0;
constexpr int32_t kContractSuccess = 1;

inline const utils::Error& kErrIdHex = ::utils::ErrorConstant("encoding/hex: invalid byte in the transaction id");

utils::Result<std::shared_ptr<tron::TronClient>> Client() {
  auto c = tron::GetTronGrpcClient();
  if (!c) utils::LogZero().Info().Str("error", c.error().message()).Msg("GetTronGrpcClient fail");
  return c;
}

// ⌊amount·10^6⌋ sun, which must fit the record's int64; the sign is
// checked before the cut, so "-0.0000009" is refused rather than sent as 0.
utils::Result<int64_t> Sun(const Decimal& amount) {
  auto sun = Units(amount, 6, std::numeric_limits<int64_t>::max());
  if (!sun) return utils::Fail(sun.error());
  return sun->convert_to<int64_t>();
}


// The node's transaction must be the transfer the request asks for.
utils::Status MatchesRequest(const protocol::TransactionExtention& ext, std::string_view key, const SignTxReq& req,
                             int64_t sun) {
  if (!ext.Transaction) return utils::Fail(kErrTrxMismatch);
  const auto& raw = ext.Transaction->GetRawData();
  if (raw.Contract.size() != 1 || raw.Contract[0].Type != tron::kTransferContract) return utils::Fail(kErrTrxMismatch);
  protocol::TransferContract t;
  if (!t.Unmarshal(raw.Contract[0].GetParameter().GetValue())) return utils::Fail(kErrTrxMismatch);
  auto self = evm::AddressOfKey(key);
  auto to = tron::DecodeAddress(req.ToAddress);
  if (!self || !to) return utils::Fail(kErrTrxMismatch);
  if (t.GetOwnerAddress() != static_cast<char>(tron::kAddressVersion) + *self || t.GetToAddress() != *to ||
      t.Amount != sun || ext.GetTxid() != tron::TxId(*ext.Transaction)) {
    return utils::Fail(kErrTrxMismatch);
  }
  return {};
}

utils::Result<protocol::Account> AccountOf(const tron::TronClient& c, std::string_view address) {
  auto addr = tron::DecodeAddress(address);
  if (!addr) return utils::Fail(addr.error());
  return c.GetAccount(*addr);
}

// The HTTP API writes a refusal's message as hex of its text.
std::string MessageText(const json& m) {
  if (!m.is_string()) return m.is_null() ? std::string() : m.dump();
  const std::string& s = m.get_ref<const std::string&>();
  auto bytes = utils::HexDecode(s);
  if (!bytes || bytes->empty()) return s;
  for (unsigned char c : *bytes) {
    if (c < 0x20 || c > 0x7e) return s;
  }
  return *bytes;
}

}  // namespace

utils::Result<std::string> trx::BuildTx(const BuildTxReq& req) {
  auto c = Client();
  if (!c) return utils::Fail(c.error());
  auto amount = Decimal::Parse(req.Amount);
  if (!amount) return utils::Fail(amount.error());
  auto sun = Sun(*amount);
  if (!sun) return utils::Fail(sun.error());
  auto from = tron::DecodeAddress(req.FromAddress);
  if (!from) return utils::Fail(from.error());
  auto to = tron::DecodeAddress(req.ToAddress);
  if (!to) return utils::Fail(to.error());
  protocol::TransferContract t;
  t.OwnerAddress = std::move(*from);
  t.ToAddress = std::move(*to);
  t.Amount = *sun;
  auto ext = (*c)->CreateTransaction2(t);
  if (!ext) {
    utils::LogZero().Info().Str("error", ext.error().message()).Msg("sign SignTransaction fail");
    return utils::Fail(ext.error());
  }
  return utils::HexEncode(ext->Marshal());
}

utils::Result<SignedTx> trx::SignTx(const SignTxReq& req) {
  auto bytes = utils::HexDecode(req.UnSignTx);
  if (!bytes) return utils::Fail(kErrUnsignedHex);
  protocol::TransactionExtention ext;
  if (auto st = ext.Unmarshal(*bytes); !st) return utils::Fail(st.error());
  std::string hexKey = req.PriKey;
  if (hexKey.starts_with("0x") || hexKey.starts_with("0X")) hexKey.erase(0, 2);
  std::string key = utils::HexDecode(hexKey).value_or(std::string());
  const bool hex = !hexKey.empty() && key.size() * 2 == hexKey.size();
  utils::Wipe(hexKey);
  utils::ScopedWipe wipe{key};
  if (!hex) return utils::Fail(tron::kErrKeyHex);
  if (auto st = evm::CheckPrivateKey(key); !st) return utils::Fail(st.error());
  auto amount = Decimal::Parse(req.Amount);
  if (!amount) return utils::Fail(amount.error());
  auto sun = Sun(*amount);
  if (!sun) return utils::Fail(sun.error());
  if (auto st = MatchesRequest(ext, key, req, *sun); !st) return utils::Fail(st.error());
  if (auto st = tron::TrxSignWithKey(ext.Transaction.get(), key); !st) return utils::Fail(st.error());
  return SignedTx{utils::HexEncode(ext.Transaction->Marshal()), utils::HexEncode(ext.GetTxid())};
}

utils::Status trx::SendRawTransactionV1(std::string_view text) {
  auto bytes = utils::HexDecode(text);
  if (!bytes) return utils::Fail(kErrSignedHex);
  protocol::Transaction tx;
  if (auto st = tx.Unmarshal(*bytes); !st) return utils::Fail(st.error());
  auto c = Client();
  if (!c) return utils::Fail(c.error());
  auto r = (*c)->BroadcastTransaction(tx);
  utils::Status st;
  if (!r) {
    st = utils::Fail(r.error());
  } else if (!r->Result || r->Code != 0) {
    st = utils::Fail("result error(" + std::to_string(r->Code) + "): " + r->GetMessage());
  }
  if (!st) utils::LogZero().Info().Str("error", st.error().message()).Msg("BroadcastTransaction  fail");
  return st;
}

utils::Status trx::SendRawTransaction(std::string_view text) {
  auto base = config::Required(config::TronMainNetWorkAddr, "TronMainNetWorkAddr");
  if (!base) return utils::Fail(base.error());
  utils::HttpRequest req;
  req.method = "POST";
  req.url = *base + "/wallet/broadcasttransaction";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::string(text);
  req.timeout = config::TronHttpTimeout;
  auto resp = utils::HttpDo(req);
  if (!resp) return utils::Fail(resp.error());
  utils::LogZero().Debug().Str("body", resp->body).Msg("body");
  json j = json::parse(resp->body, nullptr, false);
  if (!j.is_object()) return utils::Fail(kErrBroadcastReply);
  if (auto r = j.find("result"); r != j.end() && r->is_boolean() && r->get<bool>()) return {};
  std::string code = j.contains("code") ? (j["code"].is_string() ? j["code"].get<std::string>() : j["code"].dump())
                                        : std::string("no result");
  // A body the node could not read comes back as {"Error": text}.
  std::string message = j.contains("message") ? MessageText(j["message"])
                        : j.contains("Error") ? MessageText(j["Error"])
                                              : std::string();
  return utils::Fail(message.empty() ? code : code + ": " + message);
}

utils::Result<bool> trx::TransactionSuccess(std::string_view id) {
  auto c = tron::GetTronGrpcClient();
  if (!c) return utils::Fail(c.error());
  auto bytes = utils::HexDecode(id);
  if (!bytes) return utils::Fail(kErrIdHex);
  auto tx = (*c)->GetTransactionById(*bytes);
  if (!tx) return utils::Fail(tx.error());
  // Nodes build transactions without ref_block_num: the results tell.
  if (tx->Ret.empty()) return false;
  const auto& r = tx->Ret[0];
  return r.Ret == kRetSuccess && (r.ContractRet == kContractDefault || r.ContractRet == kContractSuccess);
}

utils::Result<std::string> trx::GetBalance(std::string_view address) {
  auto c = tron::GetTronGrpcClient();
  if (!c) return utils::Fail(c.error());
  auto account = AccountOf(**c, address);
  if (!account) {
    if (account.error() == tron::kErrAccountNotFound) return std::string("0");
    utils::LogZero().Error().Msg(fmt::format("get address summary err:{}", account.error().message()));
    return utils::Fail(account.error());
  }
  auto coins = Decimal::FromInt(account->Balance).Div(Decimal(1, 6));
  if (!coins) return utils::Fail(coins.error());
  return coins->String();
}

utils::Result<Fee> trx::GetFee(std::string_view from, std::string_view to, std::string_view) {
  if (from.empty()) return utils::Fail(kErrTrxFromNeeded);
  Fee f;
  f.CoinType = config::TRX;
  f.Chain = config::TrxChain;
  f.FeeUnit = "sun";
  f.Base = f.BaseView = "0";
  f.BaseTimeView = 6;
  auto c = Client();
  if (!c) return f;
  auto owner = tron::DecodeAddress(from);
  auto res = owner ? (*c)->GetAccountResource(*owner)
                   : utils::Result<protocol::AccountResourceMessage>(utils::Fail(owner.error()));
  if (!res) {
    utils::LogZero().Error().Msg(fmt::format("GetAccountResource address:{} err:{}", from, res.error().message()));
    return f;
  }
  const int64_t available = (res->FreeNetLimit - res->FreeNetUsed) + (res->NetLimit - res->NetUsed);
  int64_t activation = 0;
  if (!to.empty()) {
    auto account = AccountOf(**c, to);
    if (!account) {
      if (account.error() != tron::kErrAccountNotFound) {
        return utils::Fail(fmt::format("get acount info for {} err: {}", to, account.error().message()));
      }
      activation = kTrxActivationSun;
    }
  }
  if (available >= kTrxTransferBytes) {
    f.Base = f.BaseView = std::to_string(activation);
    f.CostBandwidth = std::to_string(kTrxTransferBytes);
    f.CostBandwidthUseTrx = std::to_string(kTrxTransferBytes * kTrxSunPerByte);
  } else {
    f.Base = f.BaseView = std::to_string(activation + (kTrxTransferBytes - available) * kTrxSunPerByte);
    f.CostBandwidth = std::to_string(available);
    f.CostBandwidthUseTrx = std::to_string(available * kTrxSunPerByte);
  }
  return f;
}

}  // namespace zelbwallet::wallet::coins
