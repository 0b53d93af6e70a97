/*
 * Writes the wallet's records as JSON text with a streaming writer. Each method opens one object,
 * adds its members in a fixed order, closes it and takes the finished text out of the writer.
 */
#include "zelbwallet/wallet/common/coin.h"

#include "utils/json_writer.h"

namespace zelbwallet::wallet::common {

std::string Coin::Json() const {
  utils::JsonWriter w;
  w.BeginObject().Key("name").String(Name).Key("alias").String(Alias).Key("address").String(Address).EndObject();
  return w.Take();
}

std::string EstimateFeeResp::Json() const {
  utils::JsonWriter w;
  w.BeginObject().Key("estimateTotalFee").String(EstimateTotalFee).Key("maxTotalFee").String(MaxTotalFee);
  w.EndObject();
  return w.Take();
}

// The writer emits members in the order of the calls, so moving a line here changes the text that
// callers see.
std::string Fee::Json() const {
  utils::JsonWriter w;
  w.BeginObject();
  // Both helpers write to the same `w` by reference, so text and number members can be mixed
  // freely without losing their order.
  auto s = [&w](std::string_view k, const std::string& v) { w.Key(k).String(v); };
  auto i = [&w](std::string_view k, int64_t v) { w.Key(k).Int(v); };
  s("coinType", CoinType);
  s("chain", Chain);
  s("feeUnit", FeeUnit);
  s("slow", Slow);
  s("slowMaxFee", SlowMaxFee);
  s("base", Base);
  s("baseMaxFee", BaseMaxFee);
  s("fast", Fast);
  s("fastMaxFee", FastMaxFee);
  s("slowView", SlowView);
  s("baseView", BaseView);
  s("fastView", FastView);
  // Unset numbers are written as 0 and unset texts as "", so every member is present in the
  // output.
  i("slowTimeView", SlowTimeView);
  i("baseTimeView", BaseTimeView);
  i("fastTimeView", FastTimeView);
  s("costEnergy", CostEnergy);
  s("costEnergyUseTrx", CostEnergyUseTrx);
  s("costBandwidth", CostBandwidth);
  s("costBandwidthUseTrx", CostBandwidthUseTrx);
  s("baseFee", BaseFee);
  s("maxPriority", MaxPriority);
  i("gasLimit", GasLimit);
  s("maxFee", MaxFee);
  s("maxTotalFee", MaxTotalFee);
  s("estimateTotalFee", EstimateTotalFee);
  s("unitPrice", UnitPrice);
  w.EndObject();
  return w.Take();
}

}  // namespace zelbwallet::wallet::common
