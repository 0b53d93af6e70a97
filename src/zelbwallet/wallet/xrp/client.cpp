/*
 * Turns account questions into JSON-RPC calls and reads the answers defensively. GetBalance and
 * GetNonce each build a client from the settings, send account_info through Call, and pick one
 * member out of account_data. They differ on an account the node does not report: the balance is
 * then 0, while the nonce is an error.
 */
#include "zelbwallet/wallet/xrp/client.h"

#include <charconv>

#include "utils/http_client.h"
#include "zelbwallet/config/config.h"

namespace zelbwallet::wallet::xrp {
namespace {

using nlohmann::json;

inline const utils::Error& kErrBalanceSyntax = ::utils::ErrorConstant("strconv.ParseUint: the balance is not a decimal integer");

utils::Result<json> AccountInfo(const Client& c, std::string_view address) {
  return c.Call("account_info", json{{"account", address}});
}

}  // namespace

utils::Result<Client> Client::FromSettings() {
  auto url = config::Required(config::XrpMainNet, "XrpMainNet");
  if (!url) return utils::Fail(url.error());
  return Client(*url, config::XrpRpcTimeout);
}

utils::Result<json> Client::Call(std::string_view method, const json& params) const {
  utils::HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/json"}};
  // params is an array holding one object, as in {"method": "account_info", "params": [{"account":
  // "r..."}]}.
  req.body = json{{"method", method}, {"params", json::array({params})}}.dump();
  req.timeout = timeout_;
  auto resp = utils::HttpDo(req);
  if (!resp) return utils::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return utils::Fail(resp->reason + ": " + resp->body);
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests.
  json j = json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return utils::Fail(kErrBadReply);
  auto r = j.find("result");
  if (r == j.end()) return json();
  return *r;
}

std::string ResultError(const json& result) {
  if (!result.is_object()) return {};
  auto st = result.find("status");
  if (st == result.end() || *st != "error") return {};
  // A missing code becomes the word "error", so the text is not empty and GetBalance still sees a
  // failure.
  std::string out = result.value("error", std::string("error"));
  for (const char* k : {"error_message", "error_exception"}) {
    if (auto m = result.find(k); m != result.end() && m->is_string() && !m->get<std::string>().empty()) {
      return out + ": " + m->get<std::string>();
    }
  }
  return out;
}

const json* AccountData(const json& result) {
  if (!result.is_object()) return nullptr;
  auto d = result.find("account_data");
  if (d == result.end() || !d->is_object()) return nullptr;
  // Points into the caller's result, so it is valid only while that value lives unchanged.
  return &*d;
}

utils::Result<uint64_t> GetBalance(std::string_view address) {
  auto c = Client::FromSettings();
  if (!c) return utils::Fail(c.error());
  auto r = AccountInfo(*c, address);
  // Only a failed Call is repeated; a result with status "error" counts as an answer.
  if (!r) r = AccountInfo(*c, address);
  if (!r) return utils::Fail(r.error());
  if (!ResultError(*r).empty()) return 0;
  const json* data = AccountData(*r);
  if (!data) return 0;
  auto b = data->find("Balance");
  if (b == data->end() || !b->is_string()) return utils::Fail(kErrBalanceSyntax);
  const std::string& text = b->get_ref<const std::string&>();
  uint64_t drops = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), drops);
  // from_chars takes no sign or leading space and stops at the first non-digit: "12.5" parses as
  // 12 with end at the point, so end must be checked too. A value over 64 bits sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return utils::Fail(kErrBalanceSyntax);
  return drops;
}

utils::Result<uint64_t> GetNonce(std::string_view address) {
  auto c = Client::FromSettings();
  if (!c) return utils::Fail(c.error());
  auto r = AccountInfo(*c, address);
  if (!r) return utils::Fail(r.error());
  const json* data = AccountData(*r);
  if (!data) return utils::Fail(kErrNoNonce);
  auto s = data->find("Sequence");
  // The JSON type must be a non-negative integer: "5" as a string, -1 and 5.0 are refused.
  if (s == data->end() || !s->is_number_unsigned()) return utils::Fail(kErrNoNonce);
  return s->get<uint64_t>();
}

std::string CoinStringDiv(std::string_view digits, int power) {
  if (power <= 0) return std::string(digits);
  std::string s(digits);
  if (s.size() < static_cast<size_t>(power) + 1) s.insert(0, static_cast<size_t>(power) + 1 - s.size(), '0');
  s.insert(s.size() - static_cast<size_t>(power), ".");
  return s;
}

}  // namespace zelbwallet::wallet::xrp
