/*
 * Implements three transaction classes that tie one address to another and let the master freeze
 * it or pay from it. A controller parses the record, CheckSign tests the form and signature, and
 * CheckAddressBind tests the stored state. At the count, gas and amounts leave as the map from
 * CountTxItemsNew, while bindings and freezes are written by CountBalance through storeBind and
 * storeFrozen. The checks and the writes share the state store and the key layout built here, so a
 * change to either side must be made on both.
 */
#include "zelb_chain/mining/pool/tx_address_bind.h"

#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/hash.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/tx/block_head.h"
#include "zelb_chain/protos/go_protos/tx_address_bind.pb.h"
#include "zelb_chain/protos/go_protos/tx_address_frozen.pb.h"
#include "zelb_chain/protos/go_protos/tx_address_transfer.pb.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

// An empty address leaves the record's optional field unset, not set to an empty value.
std::optional<std::string> AbOptBytes(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }

// The prefix is followed directly by the address bytes. storeFrozen and CheckAddressFrozenStatus
// both take the key from here, so writer and reader agree.
std::string AbFrozenKey(const AddressCoin& a) {
  std::string key(cfg::DBKEY_address_tx_frozen);
  key.append(a.Bytes());
  return key;
}

std::string AbBindKey(const AddressCoin& a) {
  std::string key(cfg::DBKEY_address_tx_bind);
  key.append(a.Bytes());
  return key;
}

// A store that is not open and a read that fails both give false, the same answer as an absent
// key.
bool AbStateKeyExists(const db::Stores& stores, const std::string& key) {
  if (!stores.state) return false;
  auto r = stores.state->Exists(key);
  return r && *r > 0;
}

// Whether `addr` is bound to `master`.
bool AbBoundTo(const db::Stores& stores, const AddressCoin& master, const AddressCoin& addr) {
  return db::CheckAddressBind(stores, master.Bytes(), addr.Bytes());
}

std::string AbB58(const AddressCoin& a) { return a.empty() ? std::string() : a.B58String(); }

// Reads Vin[0], so callers must make sure there is an input. The gas goes into the sender's entry
// at frozen height 0, on top of what is there: a sender who also receives an unfrozen output of 50
// and pays 3 gas ends at 47.
void AbChargeGas(TxAddressClass& tx, TxItemCountMap& m) {
  const std::string& sender = tx.Vin[0].GetPukToAddr().Bytes();
  m.Nonce[sender] = tx.Vin[0].Nonce;
  auto& own = m.AddItems[sender][0];
  // The subtraction is done unsigned because signed overflow is undefined; 0 less 5 converts back
  // to -5.
  own = static_cast<int64_t>(static_cast<uint64_t>(own) - tx.Gas);
}

template <class Rec>
Result<Rec> DecodeAddressRecord(std::string_view bs) {
  Rec rec;
  if (auto s = rec.Unmarshal(bs); !s) return std::unexpected(s.error());
  return rec;
}

template <class Base>
void AbFillBase(const Base& base, TxBase& tx) {
  // A record without its common part leaves tx at its defaults, with no inputs; the steps that
  // need the sender test Vin for this.
  if (base) TxBaseFromProto(*base, tx);
  // These records do not carry the gas used.
  tx.GasUsed = 0;
}

}  // namespace

bool CheckAddressFrozenStatus(const db::Stores& stores, const AddressCoin& a) {
  return AbStateKeyExists(stores, AbFrozenKey(a));
}

// ---- shared

void TxAddressClass::BuildHash() {
  // An id once built is kept, so a field changed afterwards does not reach it unless Hash is
  // emptied first.
  if (!Hash.empty()) return;
  // The class number stands in front of the 32-byte digest, so the class can be read from the id
  // without decoding the record.
  std::string h = utils::Uint64ToBytes(FixedClass());
  h.append(utils::Hash_SHA3_256(Serialize()));
  Hash = std::move(h);
}

// The own fields come last, after the common signed bytes, and CheckSign hands the same OwnBytes
// to VerifyInputs. Changing the order or content of OwnBytes would break existing signatures and
// ids alike.
std::optional<std::string> TxAddressClass::GetWaitSign(uint64_t i) {
  auto b = GetSignSerialize(std::nullopt, i);
  if (b) b->append(OwnBytes());
  return b;
}

Status TxAddressClass::CheckSign(const TxContext&) {
  // Must come first, as the next test reads Vin[0]. A transaction with no input gets this error
  // too.
  if (Vin.size() != 1) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  if (Vin[0].Nonce.is_zero()) return std::unexpected(cfg::ERROR_pay_nonce_is_nil);
  if (auto s = VerifyInputs(OwnBytes()); !s) return s;
  // Only the success of the sum matters here; the amount is dropped. Whether a balance covers a
  // transfer is tested later, in CheckTransferBalance.
  if (!SumAmounts(Gas, Vout)) return std::unexpected(cfg::ERROR_params_fail);
  return {};
}

std::string TxAddressClass::GetVOJSON() {
  utils::JsonWriter w;
  w.BeginObject();
  ConversionVO(w);
  OwnVO(w);
  w.EndObject();
  return w.Take();
}

go_protos::TxBase TxAddressClass::ProtoBaseNoGasUsed() const {
  go_protos::TxBase p = ToProtoBase();
  p.GasUsed = 0;
  return p;
}

// ---- 41

std::string Tx_address_bind::OwnBytes() const { return utils::Uint64ToBytes(BindType) + BindAddr.Bytes(); }

void Tx_address_bind::OwnVO(utils::JsonWriter& w) const {
  w.Key("bind_type").Uint(BindType);
  w.Key("bind_address").String(AbB58(BindAddr));
}

// The roles swap with BindType. To bind, the sender is the address being bound and BindAddr the
// master; to release, the sender is the master and BindAddr the bound address. So A binds to M by
// sending type 0 with BindAddr M, and M lets A go by sending type 1 with BindAddr A. Other values
// pass, and storeBind writes nothing for them.
Status Tx_address_bind::CheckAddressBind(const TxContext& ctx) {
  // Only a checked transaction gets here; without its input there is no sender.
  if (Vin.empty()) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  const AddressCoin& s = Sender();
  if (BindType == 0) {
    if (AbStateKeyExists(ctx.Stores, AbBindKey(s))) {
      Log().Error("地址已经绑定过：{} {}", AbB58(BindAddr), AbB58(s));
      return std::unexpected(kErrAddressAlreadyBind);
    }
  } else if (BindType == 1) {
    // A frozen address has to be unfrozen before its release: unfreezing needs the binding, so
    // after a release this master could no longer lift the freeze.
    if (CheckAddressFrozenStatus(ctx.Stores, BindAddr)) {
      Log().Error("地址已被冻结：{}", AbB58(BindAddr));
      return std::unexpected(kErrBindAddressFrozen);
    }
    if (!AbBoundTo(ctx.Stores, s, BindAddr)) {
      Log().Error("地址绑定关系不匹配：{} {}", AbB58(BindAddr), AbB58(s));
      return std::unexpected(kErrBindAddressMismatch);
    }
  }
  return {};
}

Status Tx_address_bind::storeBind(const db::Stores& stores) {
  if (Vin.empty()) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  const AddressCoin& s = Sender();
  if (BindType == 0) {
    if (auto st = db::SaveAddressBind(stores, BindAddr.Bytes(), s.Bytes()); !st) {
      Log().Error("保存地址绑定失败：{} {} {}", AbB58(BindAddr), AbB58(s), st.error().message());
      return st;
    }
  } else if (BindType == 1) {
    // The master goes first here as in SaveAddressBind, but on a release that is the sender, so
    // the two arguments trade places.
    if (auto st = db::RemAddressBind(stores, s.Bytes(), BindAddr.Bytes()); !st) {
      Log().Error("保存地址解绑失败：{} {} {}", AbB58(BindAddr), AbB58(s), st.error().message());
      return st;
    }
  }
  return {};
}

TxItemCountMap Tx_address_bind::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  // AbChargeGas needs an input; without one the map stays empty and no balance moves.
  if (Vin.empty()) return m;
  AbChargeGas(*this, m);
  return m;
}

Result<std::string> Tx_address_bind::Proto() {
  go_protos::TxAddressBind rec;
  rec.TxBase = ProtoBaseNoGasUsed();
  rec.BindType = BindType;
  rec.BindAddr = AbOptBytes(BindAddr.Bytes());
  return rec.Marshal();
}

// ---- 43

std::string Tx_address_frozen::OwnBytes() const { return utils::Uint64ToBytes(FrozenType) + FrozenAddr.Bytes(); }

void Tx_address_frozen::OwnVO(utils::JsonWriter& w) const {
  w.Key("frozen_type").Uint(FrozenType);
  w.Key("frozen_addr").String(AbB58(FrozenAddr));
}

Status checkFrozenStatus(const db::Stores& stores, const AddressCoin& sender, const AddressCoin& addr,
                         uint64_t frozenType) {
  // Tested first, so a sender who is not the master gets the mismatch error whether or not the
  // address is frozen.
  if (!AbBoundTo(stores, sender, addr)) return std::unexpected(kErrBindAddressMismatch);
  if (frozenType == 0 && CheckAddressFrozenStatus(stores, addr)) return std::unexpected(kErrAlreadyFrozen);
  if (frozenType == 1 && !CheckAddressFrozenStatus(stores, addr)) return std::unexpected(kErrAlreadyUnfrozen);
  return {};
}

Status Tx_address_frozen::CheckAddressBind(const TxContext& ctx) {
  if (Vin.empty()) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  return checkFrozenStatus(ctx.Stores, Sender(), FrozenAddr, FrozenType);
}

Status Tx_address_frozen::storeFrozen(const db::Stores& stores) {
  auto* state = stores.state;
  if (FrozenType == 0) {
    Status st = state ? state->Set(AbFrozenKey(FrozenAddr), std::string_view("\x01", 1))
                      : Status(std::unexpected(db::kErrStoreNotOpen));
    if (!st) {
      Log().Error("保存地址冻结失败：{} {}", AbB58(FrozenAddr), st.error().message());
      return st;
    }
  } else if (FrozenType == 1) {
    // The frozen test looks only at whether the key exists, not at its value, so unfreezing has to
    // delete it; writing another value would leave the address frozen.
    Status st = state ? state->Del({AbFrozenKey(FrozenAddr)}) : Status(std::unexpected(db::kErrStoreNotOpen));
    if (!st) {
      Log().Error("保存地址解冻失败：{} {}", AbB58(FrozenAddr), st.error().message());
      return st;
    }
  }
  return {};
}

TxItemCountMap Tx_address_frozen::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  if (Vin.empty()) return m;
  AbChargeGas(*this, m);
  return m;
}

Result<std::string> Tx_address_frozen::Proto() {
  go_protos::TxAddressFrozen rec;
  rec.TxBase = ProtoBaseNoGasUsed();
  rec.FrozenType = FrozenType;
  rec.FrozenAddr = AbOptBytes(FrozenAddr.Bytes());
  return rec.Marshal();
}

// ---- 42

void Tx_address_transfer::OwnVO(utils::JsonWriter& w) const { w.Key("pay_address").String(AbB58(PayAddress)); }

Status Tx_address_transfer::CheckAddressBind(const TxContext& ctx) {
  if (Vin.empty()) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  // The sender needs only the binding here. The outputs are weighed against PayAddress's balance,
  // not the sender's, who pays the gas.
  if (!AbBoundTo(ctx.Stores, Sender(), PayAddress)) return std::unexpected(kErrBindAddressMismatch);
  return CheckTransferBalance(ctx.Stores, *this);
}

Status CheckTransferBalance(const db::Stores& stores, TxItr& tx) {
  auto* t = dynamic_cast<Tx_address_transfer*>(&tx);
  if (!t || tx.Class() != cfg::Wallet_tx_type_address_transfer) return {};
  // A sum past 64 bits is more than any balance covers.
  auto sum = SumAmounts(0, t->Vout, UINT64_MAX);
  if (!sum) return std::unexpected(cfg::ERROR_not_enough);
  const uint64_t total = *sum;
  // Nothing is taken from PayAddress, so its balance need not be read.
  if (total == 0) return {};
  const std::string& payer = t->PayAddress.Bytes();
  uint64_t stored = db::GetNotSpendBalance(stores, payer).second;
  uint64_t held = db::GetCommunityVoteRewardFrozen(stores, payer);
  // The comparison keeps the unsigned subtraction from wrapping. Stored 100 with 30 held leaves 70
  // to spend; stored 100 with 130 held leaves 0, and an output of 1 is refused.
  uint64_t spendable = stored > held ? stored - held : 0;
  if (spendable < total) return std::unexpected(cfg::ERROR_not_enough);
  return {};
}

TxItemCountMap Tx_address_transfer::CountTxItemsNew(uint64_t) {
  TxItemCountMap m;
  // What the check refuses moves nothing, should a block carry it anyway.
  auto all = SumAmounts(Gas, Vout);
  if (!all) return m;
  // The sum started from the gas, which the sender pays, so it is taken off again: gas 3 with
  // outputs of 50 and 20 sums to 73, and PayAddress gives 70.
  const uint64_t total = *all - Gas;
  for (const auto& v : Vout) {
    // Entries are kept by address and frozen height, so two outputs to one address at one height
    // add up, while different heights stay apart.
    auto& e = m.AddItems[v.Address.Bytes()][v.FrozenHeight];
    e = static_cast<int64_t>(static_cast<uint64_t>(e) + v.Value);
  }
  // Added to whatever the outputs left in this entry, so an unfrozen output back to PayAddress
  // cancels against its own payment.
  auto& pay = m.AddItems[PayAddress.Bytes()][0];
  pay = static_cast<int64_t>(static_cast<uint64_t>(pay) - total);
  if (Vin.empty()) return m;
  AbChargeGas(*this, m);
  return m;
}

Result<std::string> Tx_address_transfer::Proto() {
  go_protos::TxAddressTransfer rec;
  rec.TxBase = ProtoBaseNoGasUsed();
  rec.PayAddress = AbOptBytes(PayAddress.Bytes());
  return rec.Marshal();
}

// ---- controllers

template <>
Result<TxItrPtr> AddressClassController<Tx_address_bind>::ParseProto(std::string_view bs) {
  // Empty bytes give a successful result holding a null pointer, so a caller must test the pointer
  // as well as the result.
  if (bs.empty()) return TxItrPtr{};
  auto rec = DecodeAddressRecord<go_protos::TxAddressBind>(bs);
  if (!rec) return std::unexpected(rec.error());
  auto tx = std::make_shared<Tx_address_bind>();
  AbFillBase(rec->TxBase, *tx);
  tx->BindType = rec->BindType;
  tx->BindAddr = AddressCoin(rec->GetBindAddr());
  return tx;
}

template <>
Result<TxItrPtr> AddressClassController<Tx_address_frozen>::ParseProto(std::string_view bs) {
  if (bs.empty()) return TxItrPtr{};
  auto rec = DecodeAddressRecord<go_protos::TxAddressFrozen>(bs);
  if (!rec) return std::unexpected(rec.error());
  auto tx = std::make_shared<Tx_address_frozen>();
  AbFillBase(rec->TxBase, *tx);
  tx->FrozenType = rec->FrozenType;
  tx->FrozenAddr = AddressCoin(rec->GetFrozenAddr());
  return tx;
}

template <>
Result<TxItrPtr> AddressClassController<Tx_address_transfer>::ParseProto(std::string_view bs) {
  if (bs.empty()) return TxItrPtr{};
  auto rec = DecodeAddressRecord<go_protos::TxAddressTransfer>(bs);
  if (!rec) return std::unexpected(rec.error());
  auto tx = std::make_shared<Tx_address_transfer>();
  AbFillBase(rec->TxBase, *tx);
  tx->PayAddress = AddressCoin(rec->GetPayAddress());
  return tx;
}

template <>
Status AddressClassController<Tx_address_bind>::CountBalance(OtherDeposit*, const BlockHeadVO& bhvo,
                                                             const db::Stores& stores, const TxContext&) {
  for (const auto& t : bhvo.Txs) {
    // The block's list mixes classes, so each controller picks out its own by class number before
    // the cast.
    if (!t || t->Class() != cfg::Wallet_tx_type_address_bind) continue;
    auto* tx = dynamic_cast<Tx_address_bind*>(t.get());
    if (!tx || tx->Vin.empty()) continue;
    if (auto st = tx->storeBind(stores); !st) Log().Error("记录保存地址绑定失败：{}", st.error().message());
  }
  return {};
}

template <>
Status AddressClassController<Tx_address_frozen>::CountBalance(OtherDeposit*, const BlockHeadVO& bhvo,
                                                               const db::Stores& stores, const TxContext&) {
  // Writes follow block order, so a freeze and then an unfreeze of one address in the same block
  // leave it unfrozen. The binding and freeze rules are not tested again here; the write is made
  // from the fields alone.
  for (const auto& t : bhvo.Txs) {
    if (!t || t->Class() != cfg::Wallet_tx_type_address_frozen) continue;
    auto* tx = dynamic_cast<Tx_address_frozen*>(t.get());
    // storeFrozen does not look at the inputs itself, so a transaction without one is left out
    // here.
    if (!tx || tx->Vin.empty()) continue;
    if (auto st = tx->storeFrozen(stores); !st) Log().Error("{}", st.error().message());
  }
  return {};
}

// Ties each class number to the controller that parses and counts it, so it has to run before a
// transaction of these classes is handled.
void InitAddressBind() {
  (void)RegisterTransaction(cfg::Wallet_tx_type_address_bind, std::make_shared<AddressBindController>());
  (void)RegisterTransaction(cfg::Wallet_tx_type_address_frozen, std::make_shared<TxAddressFrozenController>());
  (void)RegisterTransaction(cfg::Wallet_tx_type_address_transfer, std::make_shared<AddressTransferController>());
}

}  // namespace zelb_chain::mining
