/*
 * Gives each pending transaction class its own part of four shared jobs: the bytes that identify
 * it, the bytes to be signed, the JSON view and the stored protobuf record. The shared methods
 * first write the common transaction base and then append what the class supplies through
 * OwnBytes, OwnSignBytes or OwnVO. Proto builds a fresh record from the object, and ConvertFrom
 * fills the object from a record after checking its class number. Own bytes are joined without
 * separators or lengths, so the order of the fields is part of the format.
 */
#include "zelb_chain/mining/tx/tx_classes.h"

#include <algorithm>

#include "keystore/adapter/base58/base58.h"
#include "keystore/adapter/sign.h"
#include "keystore/v1/crypto/hash.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "rive2duraz/engine/log.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/tx/tx_reward.h"
#include "zelb_chain/protos/go_protos/tx_contract.pb.h"
#include "zelb_chain/protos/go_protos/tx_depos.pb.h"
#include "zelb_chain/protos/go_protos/tx_deposit_free_gas.pb.h"
#include "zelb_chain/protos/go_protos/tx_multsign.pb.h"
#include "zelb_chain/protos/go_protos/tx_pay.pb.h"
#include "zelb_chain/protos/go_protos/tx_vote.pb.h"
#include "zelb_chain/protos/go_protos/tx_vote_reward.pb.h"

namespace zelb_chain::mining {
namespace {

// Low byte first, so 300 (0x012C) becomes 2C 01. Both bytes are written even when zero, which
// keeps the width fixed at two.
std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// Leaves the record's field unset for an empty string instead of storing an empty value.
std::optional<std::string> Opt(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }

// Copies a member's key and signature only; its Nonce is not set in the record.
std::vector<go_protos::Vin> MembersProto(const std::vector<Vin>& vins) {
  std::vector<go_protos::Vin> out;
  out.reserve(vins.size());
  for (const auto& v : vins) {
    go_protos::Vin r;
    r.Puk = Opt(v.Puk);
    r.Sign = Opt(v.Sign);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Vin> MembersFrom(const std::vector<go_protos::Vin>& recs) {
  std::vector<Vin> out(recs.size());
  for (size_t k = 0; k < recs.size(); ++k) {
    out[k].Puk = recs[k].GetPuk();
    out[k].Sign = recs[k].GetSign();
    out[k].Nonce = NonceFromBytes(recs[k].GetNonce());
  }
  return out;
}

// The classes decoded through their `ConvertFrom` check the embedded class.
template <class Rec>
Status CheckClass(const Rec& rec, uint64_t cls) {
  // The null test comes first, and callers rely on it: they dereference rec.TxBase right after
  // this check. As it runs before any assignment, a refused record leaves the object unchanged. A
  // record of type 8, for example, passes for Tx_vote_out but gives kErrTxTypeError for
  // Tx_vote_in.
  if (!rec.TxBase || rec.TxBase->Type != cls) return std::unexpected(kErrTxTypeError);
  return {};
}

// The main-store key of a contract transaction's event bloom.
std::string BloomKey(std::string_view id) {
  std::string k(config::DBKEY_tx_bloom);
  k.append(id);
  return k;
}

}  // namespace

// Clears the domain fields in the record's outputs only; the transaction itself keeps them. An
// object rebuilt from such a record therefore has no domains.
go_protos::TxBase ProtoBaseNoDomains(const TxBase& tx) {
  go_protos::TxBase p = tx.ToProtoBase();
  for (auto& v : p.Vout) {
    v.Domain.reset();
    v.DomainType = 0;
  }
  return p;
}

// ---- shared

uint64_t TxPendingClass::SpendOfFirst(size_t n) const {
  // The count is clamped because span::first must not be asked for more than there is. With Gas 5
  // and outputs 10, 20 and 30, n = 2 gives 35 and n = 9 gives 65. A total that cannot be summed
  // reads as UINT64_MAX, so it looks unaffordable rather than wrapping round to a small amount.
  return SumAmounts(Gas, std::span(Vout).first(std::min(n, Vout.size())), UINT64_MAX).value_or(UINT64_MAX);
}

// Bytes to sign for input i: the base serialization followed by the class's own signed bytes. An
// absent serialization is passed on as it is, with nothing appended.
std::optional<std::string> TxPendingClass::GetWaitSign(uint64_t i) {
  auto b = GetSignSerialize(std::nullopt, i);
  if (b) b->append(OwnSignBytes());
  return b;
}

// The shared keys and the class's own keys land in one flat object, so OwnVO must write keys only
// and not open an object of its own.
std::string TxPendingClass::GetVOJSON() {
  utils::JsonWriter w;
  w.BeginObject();
  ConversionVO(w);
  OwnVO(w);
  w.EndObject();
  return w.Take();
}

// ---- 2, 3

std::string Tx_deposit_in::OwnBytes() const { return Puk + U16(Rate); }

void Tx_deposit_in::OwnVO(utils::JsonWriter& w) const { w.Key("puk").String(utils::HexEncode(Puk)); }

Result<std::string> Tx_deposit_in::Proto() {
  go_protos::TxDepositIn rec;
  rec.TxBase = ProtoBaseNoDomains(*this);
  rec.Puk = Opt(Puk);
  rec.Rate = Rate;
  return rec.Marshal();
}

Status Tx_deposit_in::ConvertFrom(const go_protos::TxDepositIn& rec) {
  if (auto s = CheckClass(rec, 2); !s) return s;
  TxBaseFromProto(*rec.TxBase, *this);
  Puk = rec.GetPuk();
  Rate = static_cast<uint16_t>(rec.Rate);
  return {};
}

// ---- 7, 8

std::string Tx_vote_in::OwnBytes() const { return Vote + U16(VoteType) + U16(Rate); }

void Tx_vote_in::OwnVO(utils::JsonWriter& w) const {
  w.Key("vote").String(AddressCoin(Vote).B58String());
  w.Key("votetype").Uint(VoteType);
  w.Key("rate").Uint(Rate);
}

Result<std::string> Tx_vote_in::Proto() {
  go_protos::TxVoteIn rec;
  // The vote classes keep the output domains in their records, unlike the deposit classes, which
  // go through ProtoBaseNoDomains.
  rec.TxBase = ToProtoBase();
  rec.Vote = Opt(Vote);
  rec.VoteType = VoteType;
  rec.Rate = Rate;
  return rec.Marshal();
}

Status Tx_vote_in::ConvertFrom(const go_protos::TxVoteIn& rec) {
  if (auto s = CheckClass(rec, 7); !s) return s;
  TxBaseFromProto(*rec.TxBase, *this);
  Vote = rec.GetVote();
  VoteType = static_cast<uint16_t>(rec.VoteType);
  Rate = static_cast<uint16_t>(rec.Rate);
  return {};
}

// Differs from the bytes of Tx_vote_in in that no rate follows the vote type.
std::string Tx_vote_out::OwnBytes() const { return Vote + U16(VoteType); }

void Tx_vote_out::OwnVO(utils::JsonWriter& w) const {
  w.Key("vote").String(AddressCoin(Vote).B58String());
  w.Key("votetype").Uint(VoteType);
}

Result<std::string> Tx_vote_out::Proto() {
  go_protos::TxVoteOut rec;
  rec.TxBase = ToProtoBase();
  rec.Vote = Opt(Vote);
  rec.VoteType = VoteType;
  return rec.Marshal();
}

Status Tx_vote_out::ConvertFrom(const go_protos::TxVoteOut& rec) {
  if (auto s = CheckClass(rec, 8); !s) return s;
  TxBaseFromProto(*rec.TxBase, *this);
  Vote = rec.GetVote();
  VoteType = static_cast<uint16_t>(rec.VoteType);
  return {};
}

// ---- 16

std::string Tx_Vote_Reward::OwnBytes() const {
  return utils::Uint64ToBytes(StartHeight) + utils::Uint64ToBytes(EndHeight);
}

void Tx_Vote_Reward::OwnVO(utils::JsonWriter& w) const {
  w.Key("StartHeight").Uint(StartHeight);
  w.Key("EndHeight").Uint(EndHeight);
}

Result<std::string> Tx_Vote_Reward::Proto() {
  go_protos::TxVoteReward rec;
  rec.TxBase = ToProtoBase();
  rec.StartHeight = StartHeight;
  rec.EndHeight = EndHeight;
  return rec.Marshal();
}

// ---- 20

std::string Tx_Contract::GetBloom(const db::Stores& stores) {
  if (stores.main == nullptr) return {};
  auto r = stores.main->Get(BloomKey(Hash));
  // A failed read and a key that was never saved both come back as an empty bloom, the same as
  // having no main store. Callers cannot tell these cases apart.
  if (!r || !r->has_value()) return {};
  return **r;
}

// Returns nothing to the caller: a failed write shows up only in the log, and a later GetBloom
// then finds whatever was stored before. The key uses Hash, so Hash has to be set before either
// method is called.
void Tx_Contract::SetBloom(const db::Stores& stores, std::string bloom) {
  if (stores.main == nullptr) return;
  auto st = stores.main->Save(BloomKey(Hash), bloom);
  if (!st) rive2duraz::engine::Log().Error("chain store write failed: {}", st.error().message());
}

std::pair<mining::Vin, mining::Vout> Tx_Contract::GetContractInfo() const {
  // Falls back to default values when a list is empty. The types need the mining:: prefix because
  // the members Vin and Vout hide their names inside the class.
  return {Vin.empty() ? mining::Vin() : Vin[0], Vout.empty() ? mining::Vout() : Vout[0]};
}

std::string Tx_Contract::OwnBytes() const {
  return Action + GzipSource + utils::Uint64ToBytes(ContractClass) + utils::Uint64ToBytes(GasPrice);
}

// The ABI is signed but not part of the id.
std::string Tx_Contract::OwnSignBytes() const {
  return Action + GzipSource + GzipAbi + utils::Uint64ToBytes(ContractClass) + utils::Uint64ToBytes(GasPrice);
}

// Signs the message put together as in TxPendingClass::GetWaitSign, ABI included, so the two must
// change together. An empty key, an absent serialization and an empty signature all give nullopt.
std::optional<std::string> Tx_Contract::GetSign(std::string_view prk, uint64_t i) {
  if (prk.empty()) return std::nullopt;
  auto msg = GetSignSerialize(std::nullopt, i);
  if (!msg) return std::nullopt;
  msg->append(OwnSignBytes());
  std::string sig = keystore::adapter::Sign(prk, *msg);
  if (sig.empty()) return std::nullopt;
  return sig;
}

// Here Gas is a quantity to be multiplied by GasPrice, not an amount as in SpendOfFirst. Gas
// 100000 at price 10 with one output of 5 spends 1000005. An overflow in the product or in the sum
// gives UINT64_MAX.
uint64_t Tx_Contract::GetSpend() {
  uint64_t cost = 0;
  if (__builtin_mul_overflow(Gas, GasPrice, &cost)) return UINT64_MAX;
  return SumAmounts(cost, Vout, UINT64_MAX).value_or(UINT64_MAX);
}

std::optional<uint64_t> Tx_Contract::ChargedGas() const {
  uint64_t cost = 0;
  // The sum with the outputs is only tested and then thrown away; the result is the gas cost
  // alone. For the example in GetSpend that is 1000000. Unlike GetSpend, failure is reported as
  // nullopt, and SumAmounts gets no explicit limit.
  if (__builtin_mul_overflow(Gas, GasPrice, &cost) || !SumAmounts(cost, Vout)) return std::nullopt;
  return cost;
}

std::string Tx_Contract::PayloadVO() const { return utils::HexEncode(Payload); }

void Tx_Contract::ContractVO(utils::JsonWriter& w, uint64_t gasUsed) const {
  w.Key("action").String(Action);
  w.Key("gas_used").Uint(gasUsed);
  w.Key("gas_price").Uint(GasPrice);
}

// No store is at hand here, so gas_used is reported as 0. GetVOJSONWith writes the same keys with
// the recorded figure.
void Tx_Contract::OwnVO(utils::JsonWriter& w) const { ContractVO(w, 0); }

std::string Tx_Contract::GetVOJSONWith(const db::Stores& stores) {
  utils::JsonWriter w;
  w.BeginObject();
  ConversionVO(w);
  // None without a main store.
  ContractVO(w, db::GetContractTxGasUsed(stores, Hash));
  w.EndObject();
  return w.Take();
}

Result<std::string> Tx_Contract::Proto() {
  go_protos::TxContract rec;
  rec.TxBase = ToProtoBase();
  rec.Action = Action;
  rec.GzipSource = Opt(GzipSource);
  rec.ContractClass = ContractClass;
  rec.GasPrice = GasPrice;
  rec.GzipAbi = Opt(GzipAbi);
  return rec.Marshal();
}

// ---- 44, 45, 46

std::optional<std::string> TxMultsignBase::GetWaitSign(uint64_t i) {
  // The base is serialized for input 0 whatever i is. The index goes in at the very end instead,
  // so the messages of two members differ only in those last bytes.
  auto b = GetSignSerialize(std::nullopt, 0);
  if (!b) return b;
  b->append(OwnBytes());
  b->append(utils::Uint64ToBytes(i));
  return b;
}

void TxMultsignBase::MultVinsVO(utils::JsonWriter& w) const {
  w.Key("mult_vins").BeginArray();
  for (const auto& v : MultVins) v.ConversionVO(w);
  w.EndArray();
}

void TxMultsignBase::OwnVO(utils::JsonWriter& w) const {
  w.Key("mult_address").String(MultAddress.B58String());
  MultVinsVO(w);
}

std::string Tx_Multsign_Addr::OwnBytes() const {
  std::string out = MultAddress.Bytes() + NonceBytes(RandNum);
  // Only the members' public keys go in. Leaving out their signatures lets members sign one after
  // another without changing the bytes the others have signed.
  for (const auto& v : MultVins) out.append(v.Puk);
  return out;
}

void Tx_Multsign_Addr::OwnVO(utils::JsonWriter& w) const {
  w.Key("mult_address").String(MultAddress.B58String());
  // The shown key is computed for the view and not stored: RandNum's bytes, then the member keys
  // in list order, hashed with SHA-256 and encoded in base58. Reordering MultVins therefore gives
  // a different mult_puk.
  std::string merged = NonceBytes(RandNum);
  for (const auto& v : MultVins) merged.append(v.Puk);
  w.Key("mult_puk").String(keystore::adapter::base58::Encode(keystore::v1::crypto::Sha256(merged)));
  MultVinsVO(w);
}

Result<std::string> Tx_Multsign_Addr::Proto() {
  go_protos::TxMultsignAddr rec;
  rec.TxBase = ProtoBaseShort(*this);
  rec.MultAddress = Opt(MultAddress.Bytes());
  rec.RandNum = Opt(NonceBytes(RandNum));
  rec.MultVins = MembersProto(MultVins);
  return rec.Marshal();
}

Status Tx_Multsign_Addr::ConvertFrom(const go_protos::TxMultsignAddr& rec) {
  if (auto s = CheckClass(rec, 44); !s) return s;
  TxBaseFromProto(*rec.TxBase, *this);
  MultAddress = AddressCoin(rec.GetMultAddress());
  RandNum = NonceFromBytes(rec.GetRandNum());
  MultVins = MembersFrom(rec.MultVins);
  return {};
}

std::string Tx_Multsign_Pay::OwnBytes() const {
  std::string out = MultAddress.Bytes();
  for (const auto& v : MultVins) out.append(v.Puk);
  return out;
}

Result<std::string> Tx_Multsign_Pay::Proto() {
  go_protos::TxMultsignPay rec;
  rec.TxBase = ProtoBaseShort(*this);
  rec.MultAddress = Opt(MultAddress.Bytes());
  rec.MultVins = MembersProto(MultVins);
  return rec.Marshal();
}

Status Tx_Multsign_Pay::ConvertFrom(const go_protos::TxMultsignPay& rec) {
  if (auto s = CheckClass(rec, 45); !s) return s;
  TxBaseFromProto(*rec.TxBase, *this);
  MultAddress = AddressCoin(rec.GetMultAddress());
  MultVins = MembersFrom(rec.MultVins);
  return {};
}

// Both lists are covered entry by entry as well as through their Merkle hashes.
// TxMultsignBase::GetWaitSign appends these bytes, so a change to the account, a list or the
// action type after signing no longer matches the members' signatures.
std::string Tx_Multsign_Name::OwnBytes() const {
  std::string out = MultAddress.Bytes();
  for (const auto& v : MultVins) out.append(v.Puk);
  out.append(Account);
  for (const auto& n : NetIds) out.append(n);
  out.append(NetIdsMerkleHash);
  for (const auto& a : AddrCoins) out.append(a.Bytes());
  out.append(AddrCoinsMerkleHash);
  out.append(utils::Uint64ToBytes(static_cast<uint64_t>(NameActionType)));
  return out;
}

void Tx_Multsign_Name::OwnVO(utils::JsonWriter& w) const {
  // The base version writes the address and the members; the name's own keys follow in the same
  // object. Net ids are shown in base58, the Merkle hashes in hex.
  TxMultsignBase::OwnVO(w);
  w.Key("account").String(Account);
  w.Key("netids").BeginArray();
  for (const auto& n : NetIds) w.String(keystore::adapter::base58::Encode(n));
  w.EndArray();
  w.Key("netids_merkle_hash").String(utils::HexEncode(NetIdsMerkleHash));
  w.Key("addrcoins").BeginArray();
  for (const auto& a : AddrCoins) w.String(a.B58String());
  w.EndArray();
  w.Key("addrcoins_merkle_hash").String(utils::HexEncode(AddrCoinsMerkleHash));
  w.Key("name_action_type").Int(NameActionType);
}

Result<std::string> Tx_Multsign_Name::Proto() {
  go_protos::TxMultsignName rec;
  rec.TxBase = ProtoBaseShort(*this);
  rec.MultAddress = Opt(MultAddress.Bytes());
  rec.MultVins = MembersProto(MultVins);
  rec.Account = Opt(Account);
  rec.NetIds = NetIds;
  rec.NetIdsMerkleHash = Opt(NetIdsMerkleHash);
  for (const auto& a : AddrCoins) rec.AddrCoins.push_back(a.Bytes());
  rec.AddrCoinsMerkleHash = Opt(AddrCoinsMerkleHash);
  rec.NameActionType = static_cast<int32_t>(NameActionType);
  return rec.Marshal();
}

Status Tx_Multsign_Name::ConvertFrom(const go_protos::TxMultsignName& rec) {
  if (auto s = CheckClass(rec, 46); !s) return s;
  TxBaseFromProto(*rec.TxBase, *this);
  MultAddress = AddressCoin(rec.GetMultAddress());
  MultVins = MembersFrom(rec.MultVins);
  Account = rec.GetAccount();
  NetIds = rec.NetIds;
  NetIdsMerkleHash = rec.GetNetIdsMerkleHash();
  // The other fields are overwritten by assignment, but this list is built by appending. Without
  // the clear, converting into an object already in use would keep its old addresses in front of
  // the new ones.
  AddrCoins.clear();
  for (const auto& a : rec.AddrCoins) AddrCoins.emplace_back(a);
  AddrCoinsMerkleHash = rec.GetAddrCoinsMerkleHash();
  NameActionType = rec.NameActionType;
  return {};
}

// ---- 47

std::string Tx_DepositFreeGas::OwnBytes() const { return DepositAddress.Bytes() + utils::Uint64ToBytes(Deposit); }

// Ignores the index: whichever input is asked for, the message is the one for input 0.
std::optional<std::string> Tx_DepositFreeGas::GetWaitSign(uint64_t) { return TxPendingClass::GetWaitSign(0); }

void Tx_DepositFreeGas::OwnVO(utils::JsonWriter& w) const {
  w.Key("deposit_address").String(DepositAddress.B58String());
  w.Key("deposit").Uint(Deposit);
}

Result<std::string> Tx_DepositFreeGas::Proto() {
  go_protos::TxDepositFreeGas rec;
  // As with Tx_deposit_in, the output domains are left out of the stored record.
  rec.TxBase = ProtoBaseNoDomains(*this);
  rec.Deposit = Deposit;
  rec.DepositAddress = Opt(DepositAddress.Bytes());
  return rec.Marshal();
}

Status Tx_DepositFreeGas::ConvertFrom(const go_protos::TxDepositFreeGas& rec) {
  if (auto s = CheckClass(rec, 47); !s) return s;
  TxBaseFromProto(*rec.TxBase, *this);
  DepositAddress = AddressCoin(rec.GetDepositAddress());
  Deposit = rec.Deposit;
  return {};
}

}  // namespace zelb_chain::mining
