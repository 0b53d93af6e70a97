#include "zelb_chain/mining/offline_tx.h"

#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/evm/precompiled/token/token.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
namespace token = zelb_chain::evm::precompiled::token;
using rive2duraz::engine::Log;
using json = nlohmann::json;

constexpr uint64_t kWholeCoin = 100'000'000;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

std::string_view TypeName(const ParamField& f) {
  switch (f.value.index()) {
    case 0:
      return "string";
    case 1:
      return "uint64";
    case 2:
      return "uint16";
    default:
      return "uint8";
  }
}

// The top-level object's members, read in document order; nested values
// are skipped whole.
class ParamsSax : public nlohmann::json_sax<json> {
 public:
  explicit ParamsSax(const std::vector<ParamField>& fields) : fields_(fields) {}

  std::optional<Error> typeError, syntaxError;

  bool null() override { return Scalar("null"); }
  bool boolean(bool) override { return Scalar("bool"); }
  bool number_integer(number_integer_t v) override {
    if (v >= 0) return Unsigned(static_cast<uint64_t>(v), "number");
    return Scalar("number " + std::to_string(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return Unsigned(v, "number"); }
  bool number_float(number_float_t, const string_t& text) override { return Scalar("number " + text); }
  bool string(string_t& v) override {
    if (depth_ != 1) return Scalar("string");
    if (auto* f = Current()) {
      if (const auto* s = std::get_if<std::string*>(&f->value)) {
        **s = v;
      } else {
        Mismatch(*f, "string");
      }
    }
    return true;
  }
  bool binary(binary_t&) override { return Scalar("binary"); }
  bool start_object(std::size_t) override { return Open("object"); }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      typeError = Error("json: cannot unmarshal array into a parameter record");
      ++depth_;
      return true;
    }
    return Open("array");
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntaxError = Error(ex.what());
    return false;
  }

 private:
  const ParamField* Current() const {
    for (const auto& f : fields_) {
      if (EqualFold(f.key, key_)) return &f;
    }
    return nullptr;
  }
  void Mismatch(const ParamField& f, std::string_view what) {
    if (typeError) return;
    typeError = Error("json: cannot unmarshal " + std::string(what) + " into field " + std::string(f.name) +
                      " of type " + std::string(TypeName(f)));
  }
  bool Open(std::string_view what) {
    if (depth_ == 1) {
      if (auto* f = Current()) Mismatch(*f, what);
    } else if (depth_ == 0 && what != "object") {
      typeError = Error("json: cannot unmarshal " + std::string(what) + " into a parameter record");
    }
    ++depth_;
    return true;
  }
  // A top-level scalar, or a member that is not a non-negative integer.
  bool Scalar(const std::string& what) {
    if (depth_ == 0) {
      if (what != "null") typeError = Error("json: cannot unmarshal " + what + " into a parameter record");
      return true;
    }
    if (depth_ != 1) return true;
    auto* f = Current();
    if (!f || what == "null") return true;  // null leaves the field
    Mismatch(*f, what);
    return true;
  }
  bool Unsigned(uint64_t v, const std::string& what) {
    if (depth_ != 1) return Scalar(what);
    auto* f = Current();
    if (!f) return true;
    const std::string shown = what + " " + std::to_string(v);
    std::visit(
        [&](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, std::string>) {
            Mismatch(*f, shown);
          } else {
            if (v > std::numeric_limits<T>::max()) {
              Mismatch(*f, shown);
            } else {
              *p = static_cast<T>(v);
            }
          }
        },
        f->value);
    return true;
  }

  const std::vector<ParamField>& fields_;
  int depth_ = 0;
  std::string key_;
};

// op:N on an unsigned value.
Status CheckRule(const ParamField& f, uint64_t value) {
  const std::string_view rule = f.rule;
  const size_t colon = rule.find(':');
  std::string_view op = rule.substr(0, colon);
  uint64_t n = 0;
  bool ok = false;
  if (colon != std::string_view::npos) {
    std::string_view digits = rule.substr(colon + 1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    const bool parsed = ec == std::errc() && ptr == digits.data() + digits.size() && !digits.empty();
    if (parsed && op == "eq") ok = value == n;
    if (parsed && op == "gt") ok = value > n;
    if (parsed && op == "le") ok = value <= n;
  }
  if (ok) return {};
  return std::unexpected(
      Error(std::string(f.name) + " must be " + std::string(op) + " " + std::to_string(n), kErrFieldRule));
}

ParamField Text(std::string_view name, std::string_view key, std::string& v, std::string_view rule = {}) {
  return {name, key, &v, rule};
}
ParamField U64(std::string_view name, std::string_view key, uint64_t& v, std::string_view rule = {}) {
  return {name, key, &v, rule};
}

std::shared_ptr<OfflineTx> Described(std::string_view src, std::string_view addr, uint64_t amount, uint64_t gas,
                                     uint64_t gasPrice) {
  auto tx = std::make_shared<OfflineTx>();
  tx->SrcAddress = std::string(src);
  tx->Address = std::string(addr);
  tx->Amount = amount;
  tx->Gas = gas;
  tx->GasPrice = gasPrice;
  return tx;
}

}  // namespace

Status DecodeParams(std::string_view text, const std::vector<ParamField>& fields) {
  ParamsSax sax(fields);
  const bool ok = json::sax_parse(text.begin(), text.end(), &sax);
  if (!ok || sax.syntaxError) return std::unexpected(sax.syntaxError.value_or(Error("json: invalid text")));
  if (sax.typeError) return std::unexpected(*sax.typeError);
  return {};
}

Status ValidateParams(const std::vector<ParamField>* fields) {
  if (!fields) return std::unexpected(Error("param " + kErrMustBeStruct.message(), kErrMustBeStruct));
  for (const auto& f : *fields) {
    if (f.rule.empty()) continue;
    if (f.rule == "required") {
      if (const auto* s = std::get_if<std::string*>(&f.value); s && (*s)->empty()) {
        return std::unexpected(Error(std::string(f.name) + " " + kErrMustBeRequired.message(), kErrMustBeRequired));
      }
      continue;
    }
    if (const auto* u = std::get_if<uint64_t*>(&f.value)) {
      if (auto s = CheckRule(f, **u); !s) return s;
    } else if (const auto* h = std::get_if<uint16_t*>(&f.value)) {
      if (auto s = CheckRule(f, **h); !s) return s;
    }
  }
  return {};
}

Status OfflineParams::ResolveAndCheck(std::string_view text) {
  const auto fields = Fields();
  if (auto s = DecodeParams(text, fields); !s) return s;
  if (auto s = ValidateParams(&fields); !s) return s;
  return OwnRule();
}

// ---- transfer

std::vector<ParamField> TransferTxParams::Fields() {
  return {Text("SrcAddress", "srcaddress", SrcAddress, "required"), Text("Address", "address", Address, "required"),
          U64("Amount", "amount", Amount, "gt:0"),                 U64("Gas", "gas", Gas),
          U64("GasPrice", "gasPrice", GasPrice),                   Text("Comment", "comment", Comment)};
}

Status TransferTxParams::OwnRule() {
  if (GasPrice == 0) GasPrice = 1;
  return {};
}

std::shared_ptr<OfflineTx> TransferTxParams::BuildTx() {
  auto tx = Described(SrcAddress, Address, Amount, Gas, GasPrice);
  tx->Comment = Comment;
  return tx;
}

// ---- community

std::vector<ParamField> AddCommunityTxParams::Fields() {
  return {Text("SrcAddress", "srcAddress", SrcAddress, "required"),
          Text("WitnessAddress", "witnessAddress", WitnessAddress, "required"),
          U64("Amount", "amount", Amount, "gt:0"),
          U64("Gas", "gas", Gas, "gt:0"),
          U64("GasPrice", "gasPrice", GasPrice, "gt:0"),
          Text("Name", "name", Name),
          ParamField{"Rate", "rate", &Rate, "le:100"},
          Text("Tag", "Tag", Tag)};
}

Status AddCommunityTxParams::OwnRule() {
  if (Amount != cfg::Mining_vote) {
    return std::unexpected(Error("Community node deposit is " + std::to_string(cfg::Mining_vote / kWholeCoin)));
  }
  return {};
}

std::shared_ptr<OfflineTx> AddCommunityTxParams::BuildTx() {
  auto tx = Described(SrcAddress, WitnessAddress, Amount, Gas, GasPrice);
  tx->Comment = Name;
  tx->VoteType = 1;
  tx->Rate = Rate;
  tx->Tag = "votein";
  return tx;
}

// ---- withdrawals and the light deposit

std::vector<ParamField> SrcAmountParams::Fields() {
  return {Text("SrcAddress", "srcAddress", SrcAddress, "required"), U64("Amount", "amount", Amount, "gt:0"),
          U64("Gas", "gas", Gas, "gt:0"), U64("GasPrice", "gasPrice", GasPrice, "gt:0")};
}

std::shared_ptr<OfflineTx> SrcAmountParams::Base(uint16_t voteType, std::string_view tag) const {
  auto tx = Described(SrcAddress, "", Amount, Gas, GasPrice);
  tx->VoteType = voteType;
  tx->Tag = std::string(tag);
  return tx;
}

std::vector<ParamField> AddLightTxParams::Fields() {
  auto f = SrcAmountParams::Fields();
  f.push_back(Text("Name", "name", Name));
  f.push_back(Text("Tag", "Tag", Tag));
  return f;
}

Status AddLightTxParams::OwnRule() {
  if (Amount != cfg::Mining_light_min) {
    return std::unexpected(Error("Light node deposit is " + std::to_string(cfg::Mining_light_min / kWholeCoin)));
  }
  return {};
}

std::shared_ptr<OfflineTx> AddLightTxParams::BuildTx() {
  auto tx = Base(3, "votein");
  tx->Comment = Name;
  return tx;
}

// ---- votes

std::vector<ParamField> AddVoteTxParams::Fields() {
  return {Text("SrcAddress", "srcAddress", SrcAddress, "required"),
          Text("CommunityAddress", "communityAddress", CommunityAddress, "required"),
          U64("Amount", "amount", Amount, "gt:0"),
          U64("Gas", "gas", Gas, "gt:0"),
          U64("GasPrice", "gasPrice", GasPrice, "gt:0"),
          Text("Tag", "Tag", Tag)};
}

std::shared_ptr<OfflineTx> AddVoteTxParams::BuildTx() {
  auto tx = Described(SrcAddress, CommunityAddress, Amount, Gas, GasPrice);
  tx->VoteType = 2;
  tx->Tag = "votein";
  return tx;
}

std::vector<ParamField> CancelVoteTxParams::Fields() {
  return {Text("SrcAddress", "srcAddress", SrcAddress, "required"),
          Text("CommunityAddress", "communityAddress", CommunityAddress, "required"),
          U64("Amount", "amount", Amount, "gt:0"), U64("Gas", "gas", Gas, "gt:0"),
          U64("GasPrice", "gasPrice", GasPrice, "gt:0")};
}

std::shared_ptr<OfflineTx> CancelVoteTxParams::BuildTx() {
  auto tx = Described(SrcAddress, CommunityAddress, Amount, Gas, GasPrice);
  tx->VoteType = 2;
  tx->Tag = "voteout";
  return tx;
}

// ---- ERC-20 and reward

std::vector<ParamField> TransferErc20TxParams::Fields() {
  return {Text("SrcAddress", "srcAddress", SrcAddress, "required"),
          Text("ContractAddress", "contractAddress", ContractAddress, "required"),
          Text("ToAddress", "toAddress", ToAddress, "required"),
          Text("Amount", "amount", Amount, "required"),
          U64("Gas", "gas", Gas, "gt:0"),
          U64("GasPrice", "gasPrice", GasPrice, "gt:0"),
          ParamField{"Decimal", "decimal", &Decimal, ""}};
}

std::shared_ptr<OfflineTx> TransferErc20TxParams::BuildTx() {
  const token::BigInt amount = token::StringToValue(Amount, Decimal);
  if (amount == 0) {
    Log().Error("amount cannot be zero");
    return nullptr;
  }
  auto tx = Described(SrcAddress, ContractAddress, 0, Gas, GasPrice);
  tx->Comment = utils::HexEncode(token::BuildErc20TransferBigInput(ToAddress, amount));
  tx->isContract = true;
  return tx;
}

std::vector<ParamField> RewardWithdrawTxParams::Fields() {
  return {Text("SrcAddress", "srcAddress", SrcAddress, "required"), U64("Gas", "gas", Gas, "gt:0"),
          U64("GasPrice", "gasPrice", GasPrice, "gt:0")};
}

std::shared_ptr<OfflineTx> RewardWithdrawTxParams::BuildTx() {
  auto tx = Described(SrcAddress, "", 0, Gas, GasPrice);
  tx->Tag = "reward";
  return tx;
}

// ---- registry

const std::map<std::string, OfflineTxFactory, std::less<>>& offlineTxHandler() {
  static const std::map<std::string, OfflineTxFactory, std::less<>> table = {
      {"transfer", [] { return std::make_unique<TransferTxParams>(); }},
      {"addCommunity", [] { return std::make_unique<AddCommunityTxParams>(); }},
      {"cancelCommunity", [] { return std::make_unique<CancelCommunityTxParams>(); }},
      {"addLight", [] { return std::make_unique<AddLightTxParams>(); }},
      {"cancelLight", [] { return std::make_unique<CancelLightTxParams>(); }},
      {"addVote", [] { return std::make_unique<AddVoteTxParams>(); }},
      {"cancelVote", [] { return std::make_unique<CancelVoteTxParams>(); }},
      {"transferErc20", [] { return std::make_unique<TransferErc20TxParams>(); }},
      {"rewardWithdraw", [] { return std::make_unique<RewardWithdrawTxParams>(); }},
  };
  return table;
}

std::unique_ptr<OfflineTxItr> NewOfflineTxParams(std::string_view method) {
  const auto& table = offlineTxHandler();
  auto it = table.find(method);
  if (it == table.end()) return nullptr;
  return it->second();
}

}  // namespace zelb_chain::mining
