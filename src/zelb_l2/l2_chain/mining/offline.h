// The offline transfer builders: each takes a request's JSON parameters,
// checks them and makes an unsigned transfer description. Every request
// gets a fresh parameter record, so a request never sees another's fields.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace zelb_l2::l2_chain::mining {

inline const utils::Error& ErrStruct = ::utils::ErrorConstant("must be struct");
inline const utils::Error& ErrReuqired = ::utils::ErrorConstant("must be required");

struct OfflineTx {
  bool isContract = false;
  std::string keyStorePath;
  uint64_t frozenHeight = 0;
  uint64_t currentHeight = 0;
  uint64_t nonce = 0;
  std::string SrcAddress;
  std::string Address;
  uint64_t Amount = 0;
  uint64_t Gas = 0;
  uint64_t GasPrice = 0;
  std::string Comment;
  std::string Pwd;
  std::string Domain;
  uint64_t DomainType = 0;
  std::string Abi;
  std::string Source;
};

class OfflineTxItr {
 public:
  virtual ~OfflineTxItr() = default;
  virtual std::shared_ptr<OfflineTx> BuildTx() = 0;
  virtual utils::Status ResolveAndCheck(std::string_view data) = 0;
};

// One field of a parameter record as the reader and the check see it.
struct FieldSpec {
  std::string name;  // the field's name, in the check's texts
  std::string key;   // its JSON key, matched without case
  std::string rule;  // the check's rule: "", "required" or "op:limit"
  std::variant<std::string*, uint64_t*, uint16_t*, uint8_t*> place;
};

// Parameter records list their fields in declaration order.
class ParamRecord {
 public:
  virtual ~ParamRecord() = default;
  virtual std::vector<FieldSpec> Fields() = 0;
};

// The first failing field's error; "param must be struct" for no record.
utils::Status validateStruct(ParamRecord* record);
// Decodes a JSON object into the record's fields; absent keys keep their
// values, unknown keys are ignored.
utils::Status DecodeInto(ParamRecord& record, std::string_view data);

struct TransferTxParams final : ParamRecord, OfflineTxItr {
  std::string SrcAddress;
  std::string Address;
  uint64_t Amount = 0;
  uint64_t Gas = 0;
  uint64_t GasPrice = 0;
  std::string Comment;

  std::vector<FieldSpec> Fields() override;
  std::shared_ptr<OfflineTx> BuildTx() override;
  utils::Status ResolveAndCheck(std::string_view data) override;
};

struct TransferErc20TxParams final : ParamRecord, OfflineTxItr {
  std::string SrcAddress;
  std::string ContractAddress;
  std::string ToAddress;
  std::string Amount;
  uint64_t Gas = 0;
  uint64_t GasPrice = 0;
  uint8_t Decimal = 0;

  std::vector<FieldSpec> Fields() override;
  // None, with the error line "amount cannot be zero", for an amount of 0.
  std::shared_ptr<OfflineTx> BuildTx() override;
  utils::Status ResolveAndCheck(std::string_view data) override;
};

// The registry: kind -> a fresh builder ("transfer", "transferErc20").
const std::map<std::string, std::function<std::unique_ptr<OfflineTxItr>()>, std::less<>>& offlineTxHandler();

}  // namespace zelb_l2::l2_chain::mining
