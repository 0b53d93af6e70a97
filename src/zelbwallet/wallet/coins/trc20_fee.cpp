#include "zelbwallet/wallet/coins/trc20_fee.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "utils/hex.h"
#include "utils/http_client.h"
#include "utils/json_log.h"
#include "utils/json_writer.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/coins/errors.h"
#include "zelbwallet/wallet/common/decimal.h"
#include "zelbwallet/wallet/tron/grpc_client.h"
#include "zelbwallet/wallet/tron/sign.h"

namespace zelbwallet::wallet::coins {
namespace {

namespace tron = zelbwallet::wallet::tron;
using common::Decimal;
using common::Fee;

constexpr int64_t kEnergyWithoutReceiver = 130285;
constexpr int64_t kDefaultEnergyPrice = 100;
constexpr int64_t kTransferBandwidth = 345;
constexpr int64_t kBandwidthPrice = 1000;

// The bytes of a Base58Check text, empty when it does not decode.
std::string Bytes(std::string_view text) { return tron::DecodeAddress(text).value_or(std::string()); }

std::string Pad64(std::string hex) { return std::string(64 - std::min<size_t>(64, hex.size()), '0') + hex; }

utils::Result<std::string> Http(std::string method, std::string_view path, std::string body) {
  auto base = config::Required(config::TronMainNetWorkAddr, "TronMainNetWorkAddr");
  if (!base) return utils::Fail(base.error());
  utils::HttpRequest req;
  req.method = std::move(method);
  req.url = *base + std::string(path);
  if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.timeout = config::TronHttpTimeout;
  auto resp = utils::HttpDo(req);
  if (!resp) return utils::Fail(resp.error());
  return std::move(resp->body);
}

Fee Fixed(std::string_view token) {
  Fee f;
  f.CoinType = std::string(token);
  f.Chain = config::TrxChain;
  f.BaseTimeView = 6;
  return f;
}

}  // namespace

utils::Result<int64_t> GetGasUsed(std::string_view from, std::string_view to, std::string_view contract,
                                  std::string_view amountText) {
  std::string receiver = utils::HexEncode(Bytes(to));
  if (receiver.starts_with("41")) receiver.erase(0, 2);
  if (amountText.empty() || amountText == "0" || amountText == "0.0") amountText = "0.000001";
  auto amount = Decimal::Parse(amountText);
  if (!amount) return utils::Fail(amount.error());
  auto scaled = common::Units(*amount, 6, common::MaxUint256());
  if (!scaled) return utils::Fail(scaled.error());
  const common::BigInt& units = *scaled;
  std::string hex = units.is_zero() ? std::string() : units.str(0, std::ios_base::hex);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
  utils::JsonWriter w;
  w.BeginObject()
      .Key("owner_address")
      .String(utils::HexEncode(Bytes(from)))
      .Key("contract_address")
      .String(utils::HexEncode(Bytes(contract)))
      .Key("function_selector")
      .String("transfer(address,uint256)")
      .Key("parameter")
      .String(Pad64(receiver) + Pad64(hex))
      .EndObject();
  auto body = Http("POST", "/wallet/triggerconstantcontract", w.Take());
  if (!body) return utils::Fail(body.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return utils::Fail(kErrReplyNotJson);
  auto e = j.find("energy_used");
  if (e == j.end() || e->is_null()) return 0;
  if (!e->is_number_integer()) return utils::Fail(kErrEnergyUsed);
  return e->get<int64_t>();
}

utils::Result<int64_t> estimateEnergyFee() {
  auto body = Http("GET", "/wallet/getchainparameters", "");
  if (!body) return utils::Fail(body.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return utils::Fail(kErrReplyNotJson);
  auto list = j.find("chainParameter");
  if (list == j.end() || !list->is_array()) return 0;
  for (const auto& p : *list) {
    if (!p.is_object() || p.value("key", std::string()) != "getEnergyFee") continue;
    auto v = p.find("value");
    if (v == p.end() || !v->is_number_integer()) return 0;
    return v->get<int64_t>();
  }
  return 0;
}

utils::Result<Fee> estimateTRC20TotalTRXCost(std::string_view token, std::string_view from, std::string_view to,
                                            std::string_view amount, std::string_view contract) {
  int64_t energy = kEnergyWithoutReceiver;
  if (!to.empty()) {
    auto e = GetGasUsed(from, to, contract, amount);
    if (!e) return utils::Fail(e.error());
    energy = *e;
  }
  auto c = tron::GetTronGrpcClient();
  if (!c) {
    utils::LogZero().Info().Str("error", c.error().message()).Msg("GetTronGrpcClient fail");
    return utils::Fail(c.error());
  }
  auto res = (*c)->GetAccountResource(Bytes(from));
  if (!res) return utils::Fail(res.error());
  auto price = estimateEnergyFee();
  const int64_t F = price && *price != 0 ? *price : kDefaultEnergyPrice;
  const int64_t a = res->EnergyLimit - res->EnergyUsed;
  const int64_t energyShort = std::max<int64_t>(energy - a, 0);
  const int64_t energyCovered = energy >= a ? a : energy;
  const int64_t b = (res->FreeNetLimit - res->FreeNetUsed) + (res->NetLimit - res->NetUsed);
  const int64_t bandShort = std::max<int64_t>(kTransferBandwidth - b, 0);
  const int64_t bandCovered = std::min<int64_t>(b, kTransferBandwidth);
  const int64_t total = energyShort * F + bandShort * kBandwidthPrice;
  Fee f = Fixed(token);
  f.FeeUnit = "SUN";
  f.Base = f.BaseView = std::to_string(total);
  f.CostEnergy = std::to_string(energyCovered);
  f.CostEnergyUseTrx = std::to_string(energyCovered * F);
  f.CostBandwidth = std::to_string(bandCovered);
  f.CostBandwidthUseTrx = std::to_string(bandCovered * kBandwidthPrice);
  return f;
}

Fee TrxGetFee(std::string_view token, std::string_view from, std::string_view to, std::string_view amount) {
  auto f = estimateTRC20TotalTRXCost(token, from, to, amount, config::TrxUsdtAddr);
  if (f) return std::move(*f);
  utils::LogZero().Error().Msg("estimateTRC20TotalTRXCost address:" + std::string(from) +
                               " err:" + std::string(f.error().message()));
  Fee fixed = Fixed(token);
  fixed.FeeUnit = "TRX";
  fixed.Base = fixed.BaseView = "27";  // 27,000,000 sun
  return fixed;
}

}  // namespace zelbwallet::wallet::coins
