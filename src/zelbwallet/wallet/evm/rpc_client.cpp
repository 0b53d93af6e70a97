#include "zelbwallet/wallet/evm/rpc_client.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "utils/hex.h"
#include "utils/http_client.h"
#include "utils/json_writer.h"
#include "zelbwallet/config/config.h"
#include "zelbwallet/wallet/evm/dynamic_fee_tx.h"

namespace zelbwallet::wallet::evm {
namespace {

using nlohmann::json;

std::string Hex0x(std::string_view bytes) { return "0x" + utils::HexEncode(bytes); }

std::string CallObject(const CallMsg& m) {
  utils::JsonWriter w;
  w.BeginObject();
  if (!m.from.empty()) w.Key("from").String(Hex0x(m.from));
  if (m.to) w.Key("to").String(Hex0x(*m.to));
  if (m.gas != 0) w.Key("gas").String(Quantity(m.gas));
  if (m.maxFeePerGas) w.Key("maxFeePerGas").String(Quantity(*m.maxFeePerGas));
  if (m.maxPriorityFeePerGas) w.Key("maxPriorityFeePerGas").String(Quantity(*m.maxPriorityFeePerGas));
  if (m.value) w.Key("value").String(Quantity(*m.value));
  if (!m.data.empty()) w.Key("input").String(Hex0x(m.data));
  w.EndObject();
  return w.Take();
}

utils::Result<std::string> ResultString(const utils::Result<std::string>& r) {
  if (!r) return utils::Fail(r.error());
  json j = json::parse(*r, nullptr, false);
  if (!j.is_string()) return utils::Fail(kErrResultNotString);
  return j.get<std::string>();
}

utils::Result<uint64_t> ResultQuantity64(const utils::Result<std::string>& r) {
  auto s = ResultString(r);
  if (!s) return utils::Fail(s.error());
  return ParseQuantity64(*s);
}

}  // namespace

std::string HostOfUrl(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

RpcClient::RpcClient(std::string url, std::optional<std::chrono::milliseconds> timeout)
    : url_(std::move(url)), timeout_(timeout.value_or(config::EvmRpcTimeout)) {}

utils::Result<std::string> RpcClient::Call(std::string_view method, std::string_view paramsJson) const {
  const uint64_t id = ++id_;
  utils::JsonWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").Uint(id).Key("method").String(method).Key("params");
  w.RawValue(paramsJson).EndObject();
  utils::HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = w.Take();
  req.timeout = timeout_;
  auto resp = utils::HttpDo(req);
  if (!resp) return utils::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return utils::Fail(resp->reason + ": " + resp->body);
  json j = json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return utils::Fail(kErrReplyNotObject);
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    if (e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) return utils::Fail(m->get<std::string>());
    }
    return utils::Fail("JSON-RPC error: " + e->dump());
  }
  if (auto i = j.find("id"); i == j.end() || !i->is_number_unsigned() || i->get<uint64_t>() != id) {
    return utils::Fail(kErrReplyId);
  }
  auto r = j.find("result");
  if (r == j.end()) return utils::Fail(kErrReplyNoResult);
  return r->dump();
}

utils::Result<uint64_t> RpcClient::BlockNumber() const { return ResultQuantity64(Call("eth_blockNumber", "[]")); }

utils::Result<uint64_t> RpcClient::NonceAt(std::string_view address20) const {
  utils::JsonWriter w;
  w.BeginArray().String(Hex0x(address20)).String("latest").EndArray();
  return ResultQuantity64(Call("eth_getTransactionCount", w.Take()));
}

utils::Result<std::string> RpcClient::CallContract(const CallMsg& msg) const {
  utils::JsonWriter w;
  w.BeginArray().RawValue(CallObject(msg)).String("latest").EndArray();
  auto s = ResultString(Call("eth_call", w.Take()));
  if (!s) return utils::Fail(s.error());
  return ParseHexBytes(*s);
}

utils::Result<uint64_t> RpcClient::EstimateGas(const CallMsg& msg) const {
  utils::JsonWriter w;
  w.BeginArray().RawValue(CallObject(msg)).EndArray();
  return ResultQuantity64(Call("eth_estimateGas", w.Take()));
}

utils::Result<FeeHistory> RpcClient::FeeHistoryOf(uint64_t blocks, uint64_t newest,
                                                  const std::vector<int>& percentiles) const {
  utils::JsonWriter w;
  w.BeginArray().String(Quantity(blocks)).String(Quantity(newest)).BeginArray();
  for (int p : percentiles) w.Int(p);
  w.EndArray().EndArray();
  auto r = Call("eth_feeHistory", w.Take());
  if (!r) return utils::Fail(r.error());
  json j = json::parse(*r, nullptr, false);
  if (!j.is_object()) return utils::Fail(kErrFeeHistoryNotObject);
  FeeHistory h;
  auto quantity = [](const json& v) -> utils::Result<BigInt> {
    if (!v.is_string()) return utils::Fail(kErrFeeHistoryQuantity);
    return ParseQuantity(v.get<std::string>());
  };
  if (auto o = j.find("oldestBlock"); o != j.end()) {
    auto q = quantity(*o);
    if (!q || *q > std::numeric_limits<uint64_t>::max()) return utils::Fail(kErrFeeHistoryOldest);
    h.oldestBlock = static_cast<uint64_t>(*q);
  }
  if (auto b = j.find("baseFeePerGas"); b != j.end() && b->is_array()) {
    for (const auto& v : *b) {
      auto q = quantity(v);
      if (!q) return utils::Fail(q.error());
      h.baseFeePerGas.push_back(std::move(*q));
    }
  }
  if (auto rw = j.find("reward"); rw != j.end() && rw->is_array()) {
    for (const auto& block : *rw) {
      auto& row = h.reward.emplace_back();
      if (!block.is_array()) return utils::Fail(kErrFeeHistoryReward);
      for (const auto& v : block) {
        auto q = quantity(v);
        if (!q) return utils::Fail(q.error());
        row.push_back(std::move(*q));
      }
    }
  }
  return h;
}

utils::Result<BigInt> RpcClient::SuggestGasTipCap() const {
  auto s = ResultString(Call("eth_maxPriorityFeePerGas", "[]"));
  if (!s) return utils::Fail(s.error());
  return ParseQuantity(*s);
}

utils::Result<std::string> RpcClient::SendRawTransaction(std::string_view raw) const {
  utils::JsonWriter w;
  w.BeginArray().String(Hex0x(raw)).EndArray();
  auto s = ResultString(Call("eth_sendRawTransaction", w.Take()));
  if (!s) return utils::Fail(s.error());
  return ParseHexBytes(*s);
}

}  // namespace zelbwallet::wallet::evm
