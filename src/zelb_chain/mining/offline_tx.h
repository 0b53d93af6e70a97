// Offline transaction parameters: a request's JSON parameters decoded into
// the record of its method, checked by declared field rules and the
// record's own, and turned into the description of one chain transaction
// that a signer builds without a running chain.
//
// Records carry no locks: each request decodes into a fresh record from the
// registry's factories, so nothing of one request reaches the next.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace zelb_chain::mining {

using utils::Error;
using utils::Status;

// The causes the field-rule errors wrap.
inline const Error& kErrMustBeStruct = ::utils::ErrorConstant("must be struct");
inline const Error& kErrMustBeRequired = ::utils::ErrorConstant("must be required");
// The cause of every field-rule failure of the op:N form.
inline const Error& kErrFieldRule = ::utils::ErrorConstant("field rule failed");

struct OfflineTx {
  bool isContract = false;
  std::string keyStorePath;
  int64_t index = 0;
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
  uint16_t VoteType = 0;
  uint16_t Rate = 0;
  std::string Tag;
};

class OfflineTxItr {
 public:
  virtual ~OfflineTxItr() = default;
  // Null for a refused ERC-20 amount; meant for after ResolveAndCheck.
  virtual std::shared_ptr<OfflineTx> BuildTx() = 0;
  // Decodes the text into the record, then the field rules, then the
  // record's own; the first error is returned, the record left as decoded.
  virtual Status ResolveAndCheck(std::string_view json) = 0;
};

// One field of a parameter record, as the binder and the validator see it.
struct ParamField {
  std::string_view name;  // declared name, used in rule errors
  std::string_view key;   // JSON key, matched without case
  std::variant<std::string*, uint64_t*, uint16_t*, uint8_t*> value;
  std::string_view rule;  // "", "required" or op:N
};

// Decodes one JSON object into the fields: keys matched without case, other
// keys ignored, absent ones leave their field, the last duplicate wins;
// null leaves a field. A value of the wrong type leaves its field and the
// first such error is returned after the whole text is read.
Status DecodeParams(std::string_view json, const std::vector<ParamField>& fields);
// The field rules in declared order; null: not a record.
Status ValidateParams(const std::vector<ParamField>* fields);

class OfflineParams : public OfflineTxItr {
 public:
  Status ResolveAndCheck(std::string_view json) override;

 protected:
  virtual std::vector<ParamField> Fields() = 0;
  virtual Status OwnRule() { return {}; }
};

struct TransferTxParams : OfflineParams {
  std::string SrcAddress, Address, Comment;
  uint64_t Amount = 0, Gas = 0, GasPrice = 0;
  std::shared_ptr<OfflineTx> BuildTx() override;

 protected:
  std::vector<ParamField> Fields() override;
  Status OwnRule() override;
};

struct AddCommunityTxParams : OfflineParams {
  std::string SrcAddress, WitnessAddress;
  uint64_t Amount = 0, Gas = 0, GasPrice = 0;
  std::string Name;
  uint16_t Rate = 0;
  std::string Tag;
  std::shared_ptr<OfflineTx> BuildTx() override;

 protected:
  std::vector<ParamField> Fields() override;
  Status OwnRule() override;
};

// The shape of the three withdrawals and the light deposit.
struct SrcAmountParams : OfflineParams {
  std::string SrcAddress;
  uint64_t Amount = 0, Gas = 0, GasPrice = 0;

 protected:
  std::vector<ParamField> Fields() override;
  std::shared_ptr<OfflineTx> Base(uint16_t voteType, std::string_view tag) const;
};

struct CancelCommunityTxParams : SrcAmountParams {
  std::shared_ptr<OfflineTx> BuildTx() override { return Base(1, "voteout"); }
};

struct AddLightTxParams : SrcAmountParams {
  std::string Name, Tag;
  std::shared_ptr<OfflineTx> BuildTx() override;

 protected:
  std::vector<ParamField> Fields() override;
  Status OwnRule() override;
};

struct CancelLightTxParams : SrcAmountParams {
  std::shared_ptr<OfflineTx> BuildTx() override { return Base(3, "voteout"); }
};

struct AddVoteTxParams : OfflineParams {
  std::string SrcAddress, CommunityAddress;
  uint64_t Amount = 0, Gas = 0, GasPrice = 0;
  std::string Tag;
  std::shared_ptr<OfflineTx> BuildTx() override;

 protected:
  std::vector<ParamField> Fields() override;
};

struct CancelVoteTxParams : OfflineParams {
  std::string SrcAddress, CommunityAddress;
  uint64_t Amount = 0, Gas = 0, GasPrice = 0;
  std::shared_ptr<OfflineTx> BuildTx() override;

 protected:
  std::vector<ParamField> Fields() override;
};

struct TransferErc20TxParams : OfflineParams {
  std::string SrcAddress, ContractAddress, ToAddress, Amount;
  uint64_t Gas = 0, GasPrice = 0;
  uint8_t Decimal = 0;
  std::shared_ptr<OfflineTx> BuildTx() override;

 protected:
  std::vector<ParamField> Fields() override;
};

struct RewardWithdrawTxParams : OfflineParams {
  std::string SrcAddress;
  uint64_t Gas = 0, GasPrice = 0;
  std::shared_ptr<OfflineTx> BuildTx() override;

 protected:
  std::vector<ParamField> Fields() override;
};

// Method name → factory of a fresh, empty parameter record (nine methods).
using OfflineTxFactory = std::function<std::unique_ptr<OfflineTxItr>()>;
const std::map<std::string, OfflineTxFactory, std::less<>>& offlineTxHandler();
// A fresh record for the method; null for an unknown method.
std::unique_ptr<OfflineTxItr> NewOfflineTxParams(std::string_view method);

}  // namespace zelb_chain::mining
