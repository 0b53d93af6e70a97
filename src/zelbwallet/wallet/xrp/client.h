// The XRP Ledger node client: one HTTP POST of {"method", "params": [{...}]}
// per call to the setting XrpMainNet, within XrpRpcTimeout; the reply's
// "result" object. Also the account queries the coin builds on and the
// drops text.
//
// Safe from any thread: a client holds its endpoint only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace zelbwallet::wallet::xrp {

inline const utils::Error& kErrNoNonce = ::utils::ErrorConstant("not get nonce");
inline const utils::Error& kErrBadReply = ::utils::ErrorConstant("invalid XRP Ledger reply: not a JSON object");

class Client {
 public:
  Client(std::string url, std::chrono::milliseconds timeout) : url_(std::move(url)), timeout_(timeout) {}
  // For the setting XrpMainNet (ErrNotSet when empty).
  static utils::Result<Client> FromSettings();

  // The reply's "result" member, null when absent. A failed request, a
  // status outside 2xx and a body that is not a JSON object are errors; a
  // result with status "error" is returned as it stands.
  utils::Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& params) const;

 private:
  std::string url_;
  std::chrono::milliseconds timeout_;
};

// "<error>: <error_message>" of a result with status "error", or empty.
std::string ResultError(const nlohmann::json& result);
// The account_data object of an account_info result, or null.
const nlohmann::json* AccountData(const nlohmann::json& result);

// The balance in drops by account_info: a failed query is asked once more;
// a reply with status "error" or without account data is 0 drops; a
// Balance that is not a decimal integer is its parse error.
utils::Result<uint64_t> GetBalance(std::string_view address);
// The account's Sequence by account_info; no account data: kErrNoNonce.
utils::Result<uint64_t> GetNonce(std::string_view address);

// The digits with a point `power` places from the right, padded on the
// left with zeros to power + 1 digits: (1234567, 6) → 1.234567.
std::string CoinStringDiv(std::string_view digits, int power);

}  // namespace zelbwallet::wallet::xrp
