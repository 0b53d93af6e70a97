/*
 * Turns a JSON text of parameters into an OfflineTx. offlineTxHandler maps a kind name to a
 * factory for its parameter record; ResolveAndCheck fills that record through DecodeInto and tests
 * it with validateStruct, and BuildTx then copies the result into a transaction. A record
 * describes itself through Fields(), whose entries hold a display name, a JSON key, a rule and a
 * pointer to the member, so decoding and validation need no code per record type. BuildTx does not
 * apply the rules itself, so ResolveAndCheck has to succeed first.
 */
#include "zelb_l2/l2_chain/mining/offline.h"

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "zelb_l2/l2_chain/evm/precompiled/precompiled.h"

namespace zelb_l2::l2_chain::mining {
namespace {

using rive2duraz::engine::Log;

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast is needed because tolower is undefined for negative char values, such as bytes
    // above 7f where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

utils::Status TypeError(const nlohmann::json& v, const FieldSpec& f) {
  return utils::Fail(fmt::format("json: cannot unmarshal {} into field {}", v.type_name(), f.key));
}

template <typename U>
utils::Status SetUnsigned(const nlohmann::json& v, const FieldSpec& f, U* place) {
  if (v.is_null()) return {};
  // The unsigned test comes first so that values above the int64_t range are not squeezed through
  // that type. Negative numbers, fractions such as 1.5 and strings are refused.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) return TypeError(v, f);
  const uint64_t n = v.get<uint64_t>();
  // Stops wrap-around in narrow fields: 65536 cast to uint16_t would become 0.
  if (n > std::numeric_limits<U>::max()) return TypeError(v, f);
  *place = static_cast<U>(n);
  return {};
}

}  // namespace

// Members are written as keys are met, so after a failure the record may be partly filled. Keys
// that are absent or null leave their member unchanged.
utils::Status DecodeInto(ParamRecord& record, std::string_view data) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return utils::Fail(e.what());
  }
  if (!j.is_object()) return utils::Fail(fmt::format("json: cannot unmarshal {} into a parameter record", j.type_name()));
  std::vector<FieldSpec> fields = record.Fields();
  for (const auto& [key, value] : j.items()) {
    // An exact match wins over one that differs in case.
    const FieldSpec* field = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) field = &f;
    }
    if (field == nullptr) {
      for (const auto& f : fields) {
        if (SameKey(f.key, key)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr) continue;
    // The pointer type held in the variant picks the decoder. A string member takes only a JSON
    // string, so an ERC20 amount of 5 without quotes is refused.
    utils::Status st = std::visit(
        [&](auto* place) -> utils::Status {
          using T = std::remove_pointer_t<decltype(place)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (value.is_null()) return {};
            if (!value.is_string()) return TypeError(value, *field);
            *place = value.get<std::string>();
            return {};
          } else {
            return SetUnsigned(value, *field, place);
          }
        },
        field->place);
    if (!st) return st;
  }
  return {};
}

utils::Status validateStruct(ParamRecord* record) {
  if (record == nullptr) return utils::Fail(utils::Error("param " + ErrStruct.message(), ErrStruct));
  for (const auto& f : record->Fields()) {
    if (f.rule == "required") {
      if (auto* s = std::get_if<std::string*>(&f.place); s != nullptr && (*s)->empty()) {
        return utils::Fail(utils::Error(f.name + " " + ErrReuqired.message(), ErrReuqired));
      }
      continue;
    }
    const auto colon = f.rule.find(':');
    if (colon == std::string::npos) continue;
    const std::string op = f.rule.substr(0, colon);
    std::string rest = f.rule.substr(colon + 1);
    rest = rest.substr(0, rest.find(':'));
    uint64_t limit = 0;
    // Only digits get to stoull, so what is left for the catch is a number out of range, and the
    // limit is then 0.
    if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos) {
      try {
        limit = std::stoull(rest);
      } catch (...) {
        limit = 0;
      }
    }
    uint64_t value = 0;
    if (auto* p = std::get_if<uint64_t*>(&f.place)) {
      value = **p;
    } else if (auto* p16 = std::get_if<uint16_t*>(&f.place)) {
      value = **p16;
    }
    // Stays false for an operator not listed here, so a misspelt rule refuses the record.
    bool ok = false;
    if (op == "eq") ok = value == limit;
    if (op == "gt") ok = value > limit;
    if (op == "le") ok = value <= limit;
    if (!ok) return utils::Fail(fmt::format("{} must be {} {}", f.name, op, limit));
  }
  return {};
}

std::vector<FieldSpec> TransferTxParams::Fields() {
  // The pointers refer to this object, so the list must not outlive it. Order matters too:
  // validateStruct reports the first broken rule.
  return {
      {"SrcAddress", "srcaddress", "required", &SrcAddress},
      {"Address", "address", "required", &Address},
      {"Amount", "amount", "gt:0", &Amount},
      {"Gas", "gas", "gt:0", &Gas},
      {"GasPrice", "gasPrice", "", &GasPrice},
      {"Comment", "comment", "", &Comment},
  };
}

utils::Status TransferTxParams::ResolveAndCheck(std::string_view data) {
  if (auto st = DecodeInto(*this, data); !st) return st;
  if (auto st = validateStruct(this); !st) return st;
  // GasPrice has no rule above, so a 0 gets through validation and becomes 1 here; the ERC20
  // record refuses it instead.
  if (GasPrice == 0) GasPrice = 1;
  return {};
}

std::shared_ptr<OfflineTx> TransferTxParams::BuildTx() {
  auto tx = std::make_shared<OfflineTx>();
  tx->SrcAddress = SrcAddress;
  tx->Address = Address;
  tx->Amount = Amount;
  tx->Gas = Gas;
  tx->GasPrice = GasPrice;
  tx->Comment = Comment;
  return tx;
}

std::vector<FieldSpec> TransferErc20TxParams::Fields() {
  return {
      {"SrcAddress", "srcAddress", "required", &SrcAddress},
      {"ContractAddress", "contractAddress", "required", &ContractAddress},
      {"ToAddress", "toAddress", "required", &ToAddress},
      {"Amount", "amount", "required", &Amount},
      {"Gas", "gas", "gt:0", &Gas},
      {"GasPrice", "gasPrice", "gt:0", &GasPrice},
      {"Decimal", "decimal", "", &Decimal},
  };
}

utils::Status TransferErc20TxParams::ResolveAndCheck(std::string_view data) {
  if (auto st = DecodeInto(*this, data); !st) return st;
  return validateStruct(this);
}

std::shared_ptr<OfflineTx> TransferErc20TxParams::BuildTx() {
  // The amount is text and becomes a number only here. A zero result gives a null pointer, so
  // callers must check what BuildTx returns even after ResolveAndCheck succeeds.
  const auto amount = evm::precompiled::StringToValue(Amount, Decimal);
  if (amount == 0) {
    Log().Error("amount cannot be zero");
    return nullptr;
  }
  auto tx = std::make_shared<OfflineTx>();
  tx->isContract = true;
  tx->SrcAddress = SrcAddress;
  // The transaction goes to the contract; the receiver and the token amount travel only in the
  // call data, kept as hex in Comment.
  tx->Address = ContractAddress;
  tx->Gas = Gas;
  tx->GasPrice = GasPrice;
  tx->Comment = utils::HexEncode(evm::precompiled::BuildErc20TransferBigInput(ToAddress, amount));
  return tx;
}

const std::map<std::string, std::function<std::unique_ptr<OfflineTxItr>()>, std::less<>>& offlineTxHandler() {
  // A factory makes a new record on each call, so requests share no state. std::less<> allows
  // lookup by string_view without building a string.
  static const auto* m = new std::map<std::string, std::function<std::unique_ptr<OfflineTxItr>()>, std::less<>>{
      {"transfer", [] { return std::make_unique<TransferTxParams>(); }},
      {"transferErc20", [] { return std::make_unique<TransferErc20TxParams>(); }},
  };
  return *m;
}

}  // namespace zelb_l2::l2_chain::mining
