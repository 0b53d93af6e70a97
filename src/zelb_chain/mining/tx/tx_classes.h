// The transaction classes whose records the decoder reads but whose checks
// and balance effects come with their own packages (deposits and votes,
// vote rewards, contracts, multi-signature sets and payments, free-gas
// deposits). Here: their fields, the bytes of their ids, their signed bytes
// and their records; each class's checks and balance effects live in its
// package's own files (tx_roles, tx_vote_reward, multsign.cpp,
// tx_deposit_free_gas, the contract runner). A class without them refuses
// every transaction, so none of it is pooled or accepted in a block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelb_chain/mining/tx/tx_base.h"

namespace go_protos {
class TxDepositIn;
class TxVoteIn;
class TxVoteOut;
class TxMultsignAddr;
class TxMultsignPay;
class TxMultsignName;
class TxDepositFreeGas;
}  // namespace go_protos

namespace zelb_chain::mining {

struct VmRun;

// The refusal of a class whose checks are not part of this build yet.
inline const Error& kErrClassChecksUnavailable = ::utils::ErrorConstant("transaction checks unavailable for this class");

// What the classes here share until their packages give them their own.
class TxPendingClass : public TxBase {
 public:
  void BuildHash() override {
    if (Hash.empty()) BuildHashOf(Serialize());
  }
  Status CheckSign(const TxContext&) override { return std::unexpected(kErrClassChecksUnavailable); }
  bool CheckRepeatedTx(const std::vector<TxItrPtr>&, const TxContext&) override { return true; }
  TxItemCountMap CountTxItemsNew(uint64_t) override { return {}; }
  uint64_t GetSpend() override { return SpendOfFirst(Vout.size()); }
  std::string GetVOJSON() override;
  std::string Serialize() override { return TxBase::Serialize() + OwnBytes(); }
  std::optional<std::string> GetWaitSign(uint64_t i) override;

  // The class's fields as they follow the common bytes of the id.
  virtual std::string OwnBytes() const { return {}; }
  // The class's fields as they follow the common signed bytes.
  virtual std::string OwnSignBytes() const { return OwnBytes(); }

 protected:
  // Gas plus the values of the first n outputs; past 64 bits 2^64 - 1, a
  // total no balance holds, so that every balance test refuses it.
  uint64_t SpendOfFirst(size_t n) const;
  // The class's keys of the JSON view, after the common ones.
  virtual void OwnVO(utils::JsonWriter&) const {}
};

class Tx_deposit_in : public TxPendingClass {
 public:
  std::string Puk;
  uint16_t Rate = 0;

  Tx_deposit_in() { Type = 2; }
  uint64_t GetSpend() override { return SpendOfFirst(1); }
  // Checks and balance changes: tx_roles.cpp.
  Status CheckSign(const TxContext&) override;
  bool CheckRepeatedTx(const std::vector<TxItrPtr>& list, const TxContext&) override;
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  void CountTxHistory(uint64_t height, const TxContext& ctx) override;
  Result<std::string> Proto() override;
  std::string OwnBytes() const override;
  Status ConvertFrom(const go_protos::TxDepositIn& rec);

 protected:
  void OwnVO(utils::JsonWriter& w) const override;
};

class Tx_deposit_out : public TxPendingClass {
 public:
  Tx_deposit_out() { Type = 3; }
  uint64_t GetSpend() override { return Gas; }
  // Checks and balance changes: tx_roles.cpp.
  Status CheckSign(const TxContext&) override;
  bool CheckRepeatedTx(const std::vector<TxItrPtr>& list, const TxContext&) override;
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  void CountTxHistory(uint64_t height, const TxContext& ctx) override;
};

class Tx_vote_in : public TxPendingClass {
 public:
  std::string Vote;  // address bytes, empty for a light node's deposit
  uint16_t VoteType = 0;
  uint16_t Rate = 0;

  Tx_vote_in() { Type = 7; }
  uint64_t GetSpend() override { return SpendOfFirst(1); }
  // Checks and balance changes: tx_roles.cpp.
  Status CheckSign(const TxContext&) override;
  bool CheckRepeatedTx(const std::vector<TxItrPtr>& list, const TxContext&) override;
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  void CountTxHistory(uint64_t height, const TxContext& ctx) override;
  // Stores this transaction's record under its id in the main store; the
  // address enters no field.
  void SetVoteAddr(const db::Stores& stores, const AddressCoin& addr);
  Result<std::string> Proto() override;
  std::string OwnBytes() const override;
  Status ConvertFrom(const go_protos::TxVoteIn& rec);

 protected:
  void OwnVO(utils::JsonWriter& w) const override;
};

class Tx_vote_out : public TxPendingClass {
 public:
  std::string Vote;
  uint16_t VoteType = 0;

  Tx_vote_out() { Type = 8; }
  uint64_t GetSpend() override { return Gas; }
  // Checks and balance changes: tx_roles.cpp.
  Status CheckSign(const TxContext&) override;
  bool CheckRepeatedTx(const std::vector<TxItrPtr>& list, const TxContext&) override;
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  void CountTxHistory(uint64_t height, const TxContext& ctx) override;
  Result<std::string> Proto() override;
  std::string OwnBytes() const override;
  Status ConvertFrom(const go_protos::TxVoteOut& rec);

 protected:
  void OwnVO(utils::JsonWriter& w) const override;
};

class Tx_Vote_Reward : public TxPendingClass {
 public:
  uint64_t StartHeight = 0;
  uint64_t EndHeight = 0;

  Tx_Vote_Reward() { Type = 16; }
  Status CheckSign(const TxContext&) override;
  // One vote reward per signing key among the listed ones.
  bool CheckRepeatedTx(const std::vector<TxItrPtr>& list, const TxContext&) override;
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  Result<std::string> Proto() override;
  std::string OwnBytes() const override;

 protected:
  void OwnVO(utils::JsonWriter& w) const override;
};

class Tx_Contract : public TxPendingClass {
 public:
  std::string Action;
  std::string GzipSource;
  std::string GzipAbi;
  uint64_t ContractClass = 0;
  uint64_t GasPrice = 0;
  std::string Bloom;  // kept, not encoded

  Tx_Contract() { Type = 20; }
  uint64_t GetGas() override { return Gas * GasPrice; }
  uint64_t GetGasLimit() const { return Gas; }
  uint64_t GetSpend() override;
  // Gas times its price, what counting charges the sender; nothing when
  // it, or it with the outputs, passes what a transaction may move.
  std::optional<uint64_t> ChargedGas() const;
  Status CheckSign(const TxContext&) override;
  bool CheckRepeatedTx(const std::vector<TxItrPtr>& list, const TxContext&) override;
  // Without stores, as over stores without the sender's proxy record.
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  TxItemCountMap CountTxItemsIn(uint64_t height, const db::Stores& stores) override;
  // The bloom of the contract events, in the main store.
  std::string GetBloom(const db::Stores& stores) override;
  void SetBloom(const db::Stores& stores, std::string bloom) override;
  std::pair<mining::Vin, mining::Vout> GetContractInfo() const;
  // A deployment: the action is exactly "create".
  bool IsCreate() const { return Action == "create"; }
  // Class 2's exemptions hold only for a call of a class-2 contract that the
  // sender created (its record in the main store of stores names the
  // target). A failed read refuses the count open on the thread.
  bool IsOwnProxyCall(const db::Stores& stores) const;
  // Pre-execution on a fresh state store of the chain's machine; with the
  // gas used.
  Status PreExec(const TxContext& ctx);
  Result<uint64_t> PreExecNew(const TxContext& ctx);
  // On the caller's run, prepared by the same chain's machine, whose state
  // the caller keeps across transactions.
  Status PreExecV1(const TxContext& ctx, VmRun& run);
  // The common signed bytes only; `GetSign` signs them with the class's fields.
  std::optional<std::string> GetWaitSign(uint64_t i) override { return TxBase::GetWaitSign(i); }
  std::optional<std::string> GetSign(std::string_view prk, uint64_t i) override;
  Result<std::string> Proto() override;
  std::string OwnBytes() const override;
  std::string OwnSignBytes() const override;
  // With the gas the counting recorded for this id in the stores' main
  // store; the plain view shows none.
  std::string GetVOJSONWith(const db::Stores& stores) override;

 protected:
  // The payload is code or call data: shown in hex.
  std::string PayloadVO() const override;
  void OwnVO(utils::JsonWriter& w) const override;

 private:
  void ContractVO(utils::JsonWriter& w, uint64_t gasUsed) const;
};

// The multi-signature classes: member i signs the common signed bytes of
// input 0, the class's fields and i; member signatures are not in the id.
class TxMultsignBase : public TxPendingClass {
 public:
  AddressCoin MultAddress;
  std::vector<mining::Vin> MultVins;

  std::optional<std::string> GetWaitSign(uint64_t i) override;
  // The id begins with the class's own number, whatever Type holds.
  void BuildHash() override;
  void CountTxHistory(uint64_t height, const TxContext& ctx) override;
  std::string SignsOutsideSerialize() override;
  virtual uint64_t FixedClass() const = 0;
  const AddressCoin& GetMultAddress() const { return MultAddress; }
  const std::vector<mining::Vin>& GetMultVins() const { return MultVins; }

 protected:
  void OwnVO(utils::JsonWriter& w) const override;
  void MultVinsVO(utils::JsonWriter& w) const;
};

class Tx_Multsign_Addr : public TxMultsignBase {
 public:
  BigNonce RandNum;

  Tx_Multsign_Addr() { Type = 44; }
  uint64_t FixedClass() const override { return 44; }
  Status CheckSign(const TxContext&) override;
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  Result<std::string> Proto() override;
  std::string OwnBytes() const override;
  Status ConvertFrom(const go_protos::TxMultsignAddr& rec);

 protected:
  void OwnVO(utils::JsonWriter& w) const override;
};

class Tx_Multsign_Pay : public TxMultsignBase {
 public:
  Tx_Multsign_Pay() { Type = 45; }
  uint64_t FixedClass() const override { return 45; }
  Status CheckSign(const TxContext&) override;
  Status CheckLockHeight(uint64_t height, const TxContext& ctx) override;
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  Result<std::string> Proto() override;
  std::string OwnBytes() const override;
  Status ConvertFrom(const go_protos::TxMultsignPay& rec);
};

class Tx_Multsign_Name : public TxMultsignBase {
 public:
  std::string Account;
  std::vector<std::string> NetIds;  // node address bytes
  std::string NetIdsMerkleHash;
  std::vector<AddressCoin> AddrCoins;
  std::string AddrCoinsMerkleHash;
  int64_t NameActionType = 0;

  Tx_Multsign_Name() { Type = 46; }
  uint64_t FixedClass() const override { return 46; }
  // Both also ask whether the name's stored record lets the sender act.
  Status CheckSign(const TxContext&) override;
  bool CheckRepeatedTx(const std::vector<TxItrPtr>& pending, const TxContext&) override;
  Status CheckLockHeight(uint64_t height, const TxContext& ctx) override;
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  Result<std::string> Proto() override;
  std::string OwnBytes() const override;
  Status ConvertFrom(const go_protos::TxMultsignName& rec);

 protected:
  void OwnVO(utils::JsonWriter& w) const override;
};

class Tx_DepositFreeGas : public TxPendingClass {
 public:
  AddressCoin DepositAddress;
  uint64_t Deposit = 0;

  Tx_DepositFreeGas() { Type = 47; }
  Status CheckSign(const TxContext&) override;
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  void CountTxHistory(uint64_t height, const TxContext& ctx) override;
  // Input 0's signed bytes whatever index is asked.
  std::optional<std::string> GetWaitSign(uint64_t i) override;
  Result<std::string> Proto() override;
  std::string OwnBytes() const override;
  Status ConvertFrom(const go_protos::TxDepositFreeGas& rec);

 protected:
  void OwnVO(utils::JsonWriter& w) const override;
};

// The common part without the outputs' domain fields (GasUsed kept).
go_protos::TxBase ProtoBaseNoDomains(const TxBase& tx);

}  // namespace zelb_chain::mining
