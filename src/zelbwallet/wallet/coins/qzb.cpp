/*
 * Turns wallet calls into requests to the chain's RPC endpoint and builds signed pay transactions.
 * The calls that query or broadcast go through sendToQzb for the reply text, Decode for the JSON,
 * and then Uint or Int for a single number. Paying takes three steps: BuildTx asks for nonce and
 * height and writes them as a small JSON text, the caller passes that text back as UnSignTx, and
 * SignTx signs it offline. PrepareQzbPay does the parsing and range checks of signing, so SignTx
 * only fills the record from a finished plan.
 */
#include "zelbwallet/wallet/coins/qzb.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "keystore/v1/crypto/hash.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/coin_address/registry.h"
#include "protort/forms.h"
#include "utils/hex.h"
#include "utils/http_client.h"
#include "utils/json_writer.h"
#include "utils/wipe.h"
#include "zelb_chain/mining/tx/tx_pay.h"
#include "zelbwallet/config/config.h"

namespace zelbwallet::wallet::coins {
namespace {

using nlohmann::json;
using namespace common;

inline const utils::Error& kErrReplyType = ::utils::ErrorConstant("json: cannot unmarshal the reply into its record");

// Host of an http(s) URL, brackets of an IPv6 literal dropped.
std::string HostOf(std::string_view rest) {
  // The path, query and fragment go first, so that an '@' or ':' inside them is not mistaken for
  // user info or a port. For "user@[2001:db8::1]:80" the next steps leave "[2001:db8::1]:80" and
  // then "2001:db8::1".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 literal has colons of its own, so it must be handled before the port is cut at the
  // first ':'.
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

utils::Status CheckUrl(const std::string& url) {
  if (url.starts_with("https://")) return {};
  if (!url.starts_with("http://")) return utils::Fail(kErrL1RpcScheme);
  if (!config::L1RpcAllowHttp && !IsLoopback(HostOf(std::string_view(url).substr(7)))) {
    return utils::Fail(kErrL1RpcPlainHttp);
  }
  return {};
}

// The false argument makes the parser hand back a discarded value instead of throwing. The text
// "null" is valid JSON and passes; Member then treats it as a record without members.
utils::Result<json> Decode(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return utils::Fail(kErrReplyNotJson);
  return j;
}

// A member of the reply record: absent or null leaves the zero value; a
// value of another type fails the decoding.
utils::Result<const json*> Member(const json& j, std::string_view key) {
  // The returned pointer refers into j, so j has to outlive it. A null pointer inside a good
  // result means "absent", which the callers must test apart from an error.
  if (!j.is_object()) {
    if (j.is_null()) return nullptr;
    return utils::Fail(kErrReplyType);
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Reads outer.key as an unsigned number. {"result":{"nonce":7}} gives 7 and {"result":null} gives
// 0, while "7" in quotes, -1 and 7.5 are type errors.
utils::Result<uint64_t> Uint(const json& j, std::string_view outer, std::string_view key) {
  auto o = Member(j, outer);
  if (!o) return utils::Fail(o.error());
  if (!*o) return 0;
  auto v = Member(**o, key);
  if (!v) return utils::Fail(v.error());
  if (!*v) return 0;
  if (!(*v)->is_number_unsigned()) return utils::Fail(kErrReplyType);
  return (*v)->get<uint64_t>();
}

// Like Uint but signed, and an empty outer reads the key from the top level, as SendRawTransaction
// does for "code".
utils::Result<int64_t> Int(const json& j, std::string_view outer, std::string_view key) {
  const json* base = &j;
  if (!outer.empty()) {
    auto o = Member(j, outer);
    if (!o) return utils::Fail(o.error());
    if (!*o) return 0;
    base = *o;
  }
  auto v = Member(*base, key);
  if (!v) return utils::Fail(v.error());
  if (!*v) return 0;
  if (!(*v)->is_number_integer()) return utils::Fail(kErrReplyType);
  // The parser stores a non-negative number as unsigned, so one above INT64_MAX still counts as an
  // integer here; without this test the conversion would turn it negative.
  if ((*v)->is_number_unsigned() && (*v)->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return utils::Fail(kErrReplyType);
  }
  return (*v)->get<int64_t>();
}

}  // namespace

// The std::map fixes the order of the parameters, so the same call gives the same bytes.
std::string L1RpcBody(std::string_view method, const std::map<std::string, std::string>& params) {
  utils::JsonWriter w;
  w.BeginObject().Key("Method").String(method).Key("Params").BeginObject();
  for (const auto& [k, v] : params) w.Key(k).String(v);
  w.EndObject().EndObject();
  return w.Take();
}

utils::Result<std::string> qzb::sendToQzb(std::string_view method,
                                          const std::map<std::string, std::string>& params) const {
  // The setting is read on each call, so a changed URL takes effect with the next request. An
  // unset one ends the call here, before anything is sent.
  auto url = config::Required(config::L1RpcUrl, "L1RpcUrl");
  if (!url) return utils::Fail(url.error());
  if (auto st = CheckUrl(*url); !st) return utils::Fail(st.error());
  utils::HttpRequest req;
  req.method = "POST";
  req.url = *url;
  req.headers = {{"Content-Type", "application/json"},
                 {"User", config::L1RpcUser},
                 {"Password", config::L1RpcPassword}};
  req.body = L1RpcBody(method, params);
  req.timeout = timeout_;
  // The status is not examined: whatever body decodes is the reply.
  auto resp = utils::HttpDo(req);
  if (!resp) return utils::Fail(resp.error());
  return std::move(resp->body);
}

utils::Result<std::string> qzb::GetBalance(std::string_view address) {
  auto body = sendToQzb("getaccount", {{"address", std::string(address)}});
  if (!body) return utils::Fail(body.error());
  auto j = Decode(*body);
  if (!j) return utils::Fail(j.error());
  // Only the result is read; a reply without a balance reads as 0, not as an error.
  auto balance = Uint(*j, "result", "Balance");
  if (!balance) return utils::Fail(balance.error());
  // The divisor is 10^8, the number of smallest units in a coin: 150000000 becomes "1.5" and 1
  // becomes "0.00000001".
  auto coins = Decimal::FromUint(*balance).Div(Decimal(1, 8));
  if (!coins) return utils::Fail(coins.error());
  return coins->String();
}

// Gives the number as the node reports it. PrepareQzbPay adds the one that makes it the next
// nonce, so callers must not add it themselves.
utils::Result<uint64_t> qzb::GetNonce(std::string_view address) {
  auto body = sendToQzb("getnonce", {{"address", std::string(address)}});
  if (!body) return utils::Fail(body.error());
  auto j = Decode(*body);
  if (!j) return utils::Fail(j.error());
  return Uint(*j, "result", "nonce");
}

utils::Result<uint64_t> qzb::GetInfo() {
  auto body = sendToQzb("getinfo", {});
  if (!body) return utils::Fail(body.error());
  auto j = Decode(*body);
  if (!j) return utils::Fail(j.error());
  return Uint(*j, "result", "CurrentBlock");
}

utils::Result<bool> qzb::TransactionSuccess(std::string_view id) {
  auto body = sendToQzb("findtx", {{"txid", std::string(id)}});
  if (!body) return utils::Fail(body.error());
  auto j = Decode(*body);
  if (!j) return utils::Fail(j.error());
  auto code = Int(*j, "result", "upchaincode");
  if (!code) return utils::Fail(code.error());
  // Any other code, and a missing one read as 0, gives false without an error.
  return *code == 2;
}

utils::Status qzb::SendRawTransaction(std::string_view tx) {
  auto body = sendToQzb("pushtx", {{"tx", std::string(tx)}});
  if (!body) return utils::Fail(body.error());
  auto j = Decode(*body);
  if (!j) return utils::Fail(j.error());
  auto code = Int(*j, "", "code");
  if (!code) return utils::Fail(code.error());
  // 2000 is the one code taken as success. A reply without a code reads as 0 and therefore fails,
  // even when it is otherwise valid JSON.
  if (*code == 2000) return {};
  std::string message;
  auto m = Member(*j, "message");
  if (!m) return utils::Fail(m.error());
  if (*m) {
    if (!(*m)->is_string()) return utils::Fail(kErrReplyType);
    message = (*m)->get<std::string>();
  }
  // The node's own message becomes the error text; it is empty when the reply has none.
  return utils::Fail(std::move(message));
}

// Costs two requests, and a failed nonce stops before the second. The key names written here are
// the ones PrepareQzbPay reads back.
utils::Result<std::string> qzb::BuildTx(const BuildTxReq& req) {
  auto nonce = GetNonce(req.FromAddress);
  if (!nonce) return utils::Fail(nonce.error());
  auto height = GetInfo();
  if (!height) return utils::Fail(height.error());
  utils::JsonWriter w;
  w.BeginObject().Key("nonce").Uint(*nonce).Key("height").Uint(*height).EndObject();
  return w.Take();
}

utils::Result<Fee> qzb::GetFee(std::string_view, std::string_view, std::string_view) {
  Fee f;
  f.CoinType = config::Vorlk;
  f.Chain = config::VorlkChain;
  f.FeeUnit = config::Vorlk;
  // The fees are texts in whole smallest units, the form PrepareQzbPay expects in Fee.
  f.Slow = f.SlowView = "500";
  f.SlowTimeView = 2;
  f.Base = f.BaseView = "550";
  f.BaseTimeView = 1;
  f.Fast = f.FastView = "600";
  f.FastTimeView = 1;
  // Not the 21000 of EstimateGasLimit: both are what callers are used to.
  f.GasLimit = 20000;
  return f;
}

// Also runs for a plan given up at an early return, since the decoded key is moved into the plan
// before the later checks.
QzbPayPlan::~QzbPayPlan() {
  utils::WipeBytes(prk.data(), prk.size());
}

// The check bytes are the four just before the last byte. The length of the data, 20 or 32 bytes,
// decides which hash over prefix and data they are compared with; any other length is refused.
bool CheckAddressCoin(std::string_view bytes) {
  namespace kc = keystore::v1::crypto;
  keystore::v2::coin_address::AddressCoin a{std::string(bytes)};
  const std::string pre = a.GetPre();
  const std::string data = a.Data();
  // Fewer than five bytes would make the subtraction below wrap around.
  if (bytes.size() < 5 || data.empty()) return false;
  const std::string_view check = bytes.substr(bytes.size() - 5, 4);
  std::string want;
  if (data.size() == 20) {
    want = kc::Sha256d(pre + data).substr(0, 4);  // short layout
  } else if (data.size() == 32) {
    want = kc::Sha256(kc::Ripemd160(pre + data)).substr(0, 4);  // long layout
  } else {
    return false;
  }
  return check == want;
}

utils::Result<QzbPayPlan> PrepareQzbPay(const SignTxReq& req) {
  namespace ca = keystore::v2::coin_address;
  QzbPayPlan plan;
  json unsigned_ = json::parse(req.UnSignTx, nullptr, false);
  if (unsigned_.is_discarded()) return utils::Fail(kErrUnsignedNotJson);
  // Uint reads a member of a member, so the text's object is wrapped under "r" to reach its top
  // level.
  auto nonce = Uint(json{{"r", unsigned_}}, "r", "nonce");
  if (!nonce) return utils::Fail(nonce.error());
  auto height = Uint(json{{"r", unsigned_}}, "r", "height");
  if (!height) return utils::Fail(height.error());

  auto prk = ca::CoinTypeAddressPrkStringToBytes(req.PriKey, config::Vorlk);
  if (!prk) return utils::Fail(prk.error());
  plan.prk = std::move(*prk);
  auto builder = ca::GetCoinTypeFactory(config::Vorlk);
  if (!builder) return utils::Fail(ErrNoSupportCoin);
  auto keys = builder->AddressFromPrivateKey(config::Vorlk, plan.prk);
  if (!keys) return utils::Fail(keys.error().ToError());
  plan.puk = std::move(keys->puk);
  if (keys->addr) plan.from = keys->addr->String();
  // The next nonce and a lock 300 blocks ahead; neither may wrap.
  if (*nonce == UINT64_MAX || *height > UINT64_MAX - 300) return utils::Fail(kErrAmountRange);
  plan.nonce = *nonce + 1;
  plan.lockHeight = *height + 300;

  auto amount = Decimal::Parse(req.Amount);
  if (!amount) return utils::Fail(amount.error());
  auto fee = Decimal::Parse(req.Fee);
  if (!fee) return utils::Fail(fee.error());
  // A negative or oversized amount would wrap into another value; a negative
  // one that cuts to zero is refused too.
  auto value = Units(*amount, 8, std::numeric_limits<uint64_t>::max());
  // The fee is scaled by no decimals and the amount by eight: a fee of "550.9" gives 550, an
  // amount of "0.000000019" is 1.9 units and gives 1.
  auto gas = Units(*fee, 0, std::numeric_limits<uint64_t>::max());
  // A negative FrozenTime would become a huge height in the unsigned cast below. The limits passed
  // to Units also keep the two conversions from losing digits.
  if (!value || !gas || req.FrozenTime < 0) return utils::Fail(kErrAmountRange);
  plan.value = value->convert_to<uint64_t>();
  plan.gas = gas->convert_to<uint64_t>();
  plan.frozenHeight = static_cast<uint64_t>(req.FrozenTime);
  // A mistyped recipient would lose the funds: its check bytes must hold.
  plan.to = ca::AddressFromB58String(req.ToAddress).Bytes();
  // An empty recipient ends here too, as it has too few bytes to hold check bytes.
  if (!CheckAddressCoin(plan.to)) return utils::Fail(kErrInvalidAddress);
  return plan;
}

utils::Result<SignedTx> qzb::SignTx(const SignTxReq& req) {
  namespace mining = zelb_chain::mining;
  auto plan = PrepareQzbPay(req);
  if (!plan) return utils::Fail(plan.error());
  mining::Tx_Pay tx;
  // The totals are set by hand and have to match the number of entries added to Vin and Vout.
  tx.Vin_total = 1;
  auto& in = tx.Vin.emplace_back();
  in.Puk = plan->puk;
  in.Nonce = plan->nonce;
  tx.Vout_total = 1;
  auto& out = tx.Vout.emplace_back();
  out.Value = plan->value;
  out.Address = mining::AddressCoin(plan->to);
  out.FrozenHeight = plan->frozenHeight;
  tx.Gas = plan->gas;
  tx.LockHeight = plan->lockHeight;
  // The id hashes the signatures, so every input is signed first.
  for (uint64_t i = 0; i < tx.Vin.size(); ++i) {
    // The signature covers a record that is already filled in, so the fields above must be set
    // before this loop.
    auto sign = tx.GetSign(plan->prk, i);
    if (!sign) return utils::Fail(kErrSignFailed);
    tx.SetSign(i, std::move(*sign));
  }
  // Fills tx.Hash, which the last line returns as the id.
  tx.BuildHash();
  auto bytes = tx.Proto();
  if (!bytes) return utils::Fail(bytes.error());
  return SignedTx{protort::Base64(*bytes), utils::HexEncode(tx.Hash)};
}

utils::Result<EstimateFeeResp> qzb::EstimateFee(const EstimateFeeReq&) { return EstimateFeeResp{}; }
utils::Result<int64_t> qzb::EstimateGasLimit(const GasLimitReq&) { return 21000; }

}  // namespace zelbwallet::wallet::coins
