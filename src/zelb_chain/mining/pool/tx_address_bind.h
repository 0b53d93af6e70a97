// Address binding: an address binds itself to a master (class 41), the
// master freezes or unfreezes it (class 43) and pays value out of it (class
// 42). The bindings and the frozen flags live in the chain's state store and
// change only when a block is counted (the controllers' count step);
// admission checks against what is stored.
//
// The classes keep no state; the controllers are registered once at package
// start (`InitAddressBind`).
#pragma once

#include <cstdint>
#include <string>

#include "zelb_chain/mining/tx/tx_base.h"
#include "zelb_chain/mining/tx/tx_decode.h"

namespace zelb_chain::mining {

inline const Error& kErrAddressAlreadyBind = ::utils::ErrorConstant("address already bind");
inline const Error& kErrBindAddressFrozen = ::utils::ErrorConstant("bind address is frozen");
inline const Error& kErrBindAddressMismatch = ::utils::ErrorConstant("bind address mismatch");
inline const Error& kErrAlreadyFrozen = ::utils::ErrorConstant("already frozen");
inline const Error& kErrAlreadyUnfrozen = ::utils::ErrorConstant("already unfrozen");

// Whether the address is frozen (its key under DBKEY_address_tx_frozen exists
// in the state store); a chain's frozen hook of TxServices reads its own.
bool CheckAddressFrozenStatus(const db::Stores& stores, const AddressCoin& a);

// What the three classes share: one input, their own fields after the
// common bytes of the id and of the signed bytes, the gas alone as spend,
// and a common part without GasUsed in their records.
class TxAddressClass : public TxBase {
 public:
  void BuildHash() override;
  Status CheckSign(const TxContext&) override;
  bool CheckRepeatedTx(const std::vector<TxItrPtr>&, const TxContext&) override { return true; }
  uint64_t GetSpend() override { return Gas; }
  std::string Serialize() override { return TxBase::Serialize() + OwnBytes(); }
  std::optional<std::string> GetWaitSign(uint64_t i) override;
  std::string GetVOJSON() override;

  virtual uint64_t FixedClass() const = 0;
  virtual std::string OwnBytes() const = 0;
  const AddressCoin& Sender() const { return Vin[0].GetPukToAddr(); }

 protected:
  virtual void OwnVO(utils::JsonWriter& w) const = 0;
  go_protos::TxBase ProtoBaseNoGasUsed() const;
};

class Tx_address_bind : public TxAddressClass {
 public:
  uint64_t BindType = 0;  // 0 bind, 1 release
  AddressCoin BindAddr;

  Tx_address_bind() { Type = 41; }
  uint64_t FixedClass() const override { return 41; }
  std::string OwnBytes() const override;
  Status CheckAddressBind(const TxContext&) override;
  // The gas; the binding is written by the controller's count.
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  Result<std::string> Proto() override;
  // The stored change; an error when the store refused it.
  Status storeBind(const db::Stores& stores);

 protected:
  void OwnVO(utils::JsonWriter& w) const override;
};

class Tx_address_frozen : public TxAddressClass {
 public:
  uint64_t FrozenType = 0;  // 0 freeze, 1 unfreeze
  AddressCoin FrozenAddr;

  Tx_address_frozen() { Type = 43; }
  uint64_t FixedClass() const override { return 43; }
  std::string OwnBytes() const override;
  Status CheckAddressBind(const TxContext&) override;
  // The gas; the freeze is written by the controller's count.
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  Result<std::string> Proto() override;
  Status storeFrozen(const db::Stores& stores);

 protected:
  void OwnVO(utils::JsonWriter& w) const override;
};

class Tx_address_transfer : public TxAddressClass {
 public:
  AddressCoin PayAddress;

  Tx_address_transfer() { Type = 42; }
  uint64_t FixedClass() const override { return 42; }
  std::string OwnBytes() const override { return PayAddress.Bytes(); }
  // The binding, and PayAddress's spendable balance against the outputs.
  Status CheckAddressBind(const TxContext&) override;
  TxItemCountMap CountTxItemsNew(uint64_t height) override;
  Result<std::string> Proto() override;

 protected:
  void OwnVO(utils::JsonWriter& w) const override;
};

// The freeze rule of class 43 (every FrozenType needs the binding).
Status checkFrozenStatus(const db::Stores& stores, const AddressCoin& sender, const AddressCoin& addr,
                         uint64_t frozenType);

// A transfer must not take PayAddress below zero: its spendable balance
// (stored balance less the community reward held, never below 0) must cover
// the overflow-checked sum of the outputs, else "balance is not enough".
// Admission and block import both apply it; other classes pass.
Status CheckTransferBalance(const db::Stores& stores, TxItr& tx);

// The stateless controllers of classes 41, 43 and 42.
template <class Tx>
class AddressClassController : public TxController {
 public:
  Result<TxItrPtr> BuildTx(OtherDeposit*, const AddressCoin&, const AddressCoin&, uint64_t, uint64_t, uint64_t,
                           std::string_view, std::string_view, const std::vector<std::any>&,
                           const TxContext&) override {
    return TxItrPtr{};
  }
  Status CheckMultiplePayments(TxItr& tx, const TxContext& ctx) override { return tx.CheckAddressBind(ctx); }
  Status CountBalance(OtherDeposit*, const BlockHeadVO&, const db::Stores&, const TxContext&) override { return {}; }
  TxItrPtr Factory() override { return std::make_shared<Tx>(); }
  Result<TxItrPtr> ParseProto(std::string_view bs) override;
};
using AddressBindController = AddressClassController<Tx_address_bind>;
using TxAddressFrozenController = AddressClassController<Tx_address_frozen>;
using AddressTransferController = AddressClassController<Tx_address_transfer>;

// The counts of classes 41 and 43 write each binding or freeze of the
// block, in block order, to the chain's stores; a write the store refuses
// is logged and the count goes on.
template <>
Status AddressClassController<Tx_address_bind>::CountBalance(OtherDeposit*, const BlockHeadVO& bhvo,
                                                             const db::Stores& stores, const TxContext&);
template <>
Status AddressClassController<Tx_address_frozen>::CountBalance(OtherDeposit*, const BlockHeadVO& bhvo,
                                                               const db::Stores& stores, const TxContext&);

// Package start: registers the controllers 41, 43 and 42 in that order. (A
// chain makes CheckAddressFrozenStatus over its stores the frozen test of
// its classes.)
void InitAddressBind();

}  // namespace zelb_chain::mining
