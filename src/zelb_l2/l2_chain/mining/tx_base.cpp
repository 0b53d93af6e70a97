/*
 * Packs the common part of an L2 transaction into bytes, checks it and converts it to its views
 * and records. One byte string includes the inputs and makes the id; another leaves out their
 * signatures and is what an input signs. A transaction is therefore merged first, then signed and
 * only then hashed, because an id that is set is kept. The checks lean on process-wide state,
 * namely the key store, the database and the hooks, and each has a fixed answer for when its
 * source is unset.
 */
#include "zelb_l2/l2_chain/mining/tx_base.h"

#include <atomic>
#include <unordered_map>

#include "keystore/adapter/sign.h"
#include "protort/forms.h"
#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "zelb_l2/l2_chain/config/addr_pre.h"
#include "zelb_l2/l2_chain/config/config.h"
#include "zelb_l2/l2_chain/db/db.h"
#include "zelb_l2/l2_chain/evm/common/types.h"
#include "zelb_l2/proto/go_protos/L2tx_pay.pb.h"

namespace zelb_l2::l2_chain::mining {
namespace {

using rive2duraz::engine::Log;
namespace cfg = zelb_l2::l2_chain::config;

void L2PutU64(std::string& out, uint64_t v) { out.append(utils::Uint64ToBytes(v)); }

std::optional<std::string> L2Opt(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// The slot is atomic and hands out owning pointers: a caller that has loaded the key store keeps
// it alive while SetKeystore swaps in another.
std::atomic<std::shared_ptr<L2KeystoreInterface>>& KeystoreSlot() {
  static auto* const ks = new std::atomic<std::shared_ptr<L2KeystoreInterface>>();  // lives for the process
  return *ks;
}

}  // namespace

void SetKeystore(std::shared_ptr<L2KeystoreInterface> ks) { KeystoreSlot().store(std::move(ks)); }
std::shared_ptr<L2KeystoreInterface> Keystore() { return KeystoreSlot().load(); }

TxHooks& Hooks() {
  static auto* const h = new TxHooks();  // lives for the process
  return *h;
}

AddressCoin L2Addr(std::string_view puk) {
  return keystore::adapter::crypto::BuildAddr(config::AddrPre(), puk);
}

void TxBaseVO::Write(utils::JsonWriter& w) const {
  w.Key("hash").String(Hash);
  w.Key("type").Uint(Type);
  w.Key("vin_total").Uint(Vin_total);
  w.Key("vin").BeginArray();
  for (const auto& v : Vin) {
    w.BeginObject();
    w.Key("addr").String(v.Addr);
    w.Key("puk").String(v.Puk);
    w.Key("n").String(v.Nonce);
    w.Key("sign").String(v.Sign);
    w.EndObject();
  }
  w.EndArray();
  w.Key("vout_total").Uint(Vout_total);
  w.Key("vout").BeginArray();
  for (const auto& v : Vout) {
    w.BeginObject();
    w.Key("value").Uint(v.Value);
    w.Key("address").String(v.Address);
    w.Key("frozen_height").Uint(v.FrozenHeight);
    w.EndObject();
  }
  w.EndArray();
  w.Key("gas").Uint(Gas);
  w.Key("lock_height").Uint(LockHeight);
  w.Key("payload").String(Payload);
  w.Key("blockhash").String(BlockHash);
  w.Key("timestamp").Uint(Timestamp);
  w.Key("reward").Uint(Reward);
}

// ---- Vin

std::string Vin::SerializeVin() const {
  // The order key, signature, nonce goes into the id, so a changed order gives the same
  // transaction another id. The reserve is only a hint, and a longer nonce would still fit.
  std::string out;
  out.reserve(Puk.size() + Sign.size() + 8);
  out.append(Puk).append(Sign).append(NonceBytes(Nonce));
  return out;
}

const AddressCoin& Vin::GetPukToAddr() const {
  // Derived on the first call and kept, so Puk must have its final value by then. ValidateAddr
  // derives the address anew each time.
  return pukToAddr_.Get([&] { return L2Addr(Puk); });
}

bool Vin::CheckIsSelf() const {
  auto ks = Keystore();
  // Without a key store nothing is the node's; asked again once one is set.
  if (!ks) return false;
  // Only an answer from a real key store is cached. It then stays for this input, even if the key
  // store is replaced or gains the key later.
  return pukIsSelf_.Get([&] { return ks->FindPuk(Puk).has_value(); });
}

std::pair<AddressCoin, bool> Vin::ValidateAddr() const {
  AddressCoin a = L2Addr(Puk);
  auto ks = Keystore();
  bool known = ks && ks->FindAddress(a).has_value();
  return {std::move(a), known};
}

VinVO Vin::ConversionVO() const {
  return VinVO{L2Addr(Puk).B58String(), utils::HexEncode(Puk), Nonce.str(), utils::HexEncode(Sign)};
}

void Vin::WriteJson(utils::JsonWriter& w) const {
  w.BeginObject();
  w.Key("puk").String(protort::Base64(Puk));
  w.Key("n").RawValue(Nonce.str());
  w.Key("sign").String(protort::Base64(Sign));
  w.EndObject();
}

// ---- Vout

std::string Vout::Serialize() const {
  std::string out;
  // Three 8-byte words make the 24: value, frozen height and domain type. These bytes go into both
  // the id and the signed message, so a change of field or order here breaks both.
  out.reserve(24 + Address.Bytes().size() + Domain.size());
  L2PutU64(out, Value);
  out.append(Address.Bytes());
  L2PutU64(out, FrozenHeight);
  L2PutU64(out, DomainType);
  out.append(Domain);
  return out;
}

const std::string& Vout::GetAddrStr() const {
  return addrStr_.Get([&] { return Address.B58String(); });
}

bool Vout::CheckIsSelf() const {
  auto ks = Keystore();
  if (!ks) return false;
  return addrIsSelf_.Get([&] { return ks->FindAddress(Address).has_value(); });
}

VoutVO Vout::ConversionVO() const { return VoutVO{Value, GetAddrStr(), FrozenHeight}; }

void Vout::WriteJson(utils::JsonWriter& w) const {
  w.BeginObject();
  w.Key("value").Uint(Value);
  w.Key("address").String(protort::Base64(Address.Bytes()));
  w.Key("frozen_height").Uint(FrozenHeight);
  w.Key("domain").String(protort::Base64(Domain));
  w.Key("domain_type").Uint(DomainType);
  w.EndObject();
}

std::vector<Vout> MergeVouts(std::vector<Vout> list) {
  std::vector<Vout> out;
  std::unordered_map<std::string, size_t> at;
  // The map holds an index into out and not a pointer, because push_back may move the elements.
  // With A:3, B:5 and A:4 at one frozen height, A takes index 0 and B index 1, and the last output
  // is added to index 0, giving A:7, B:5.
  for (auto& v : list) {
    if (v.Value == 0) continue;
    std::string key = v.Address.Bytes() + std::to_string(static_cast<int64_t>(v.FrozenHeight));
    auto [it, fresh] = at.try_emplace(std::move(key), out.size());
    if (fresh) {
      out.push_back(std::move(v));
    } else {
      out[it->second].Value += v.Value;
    }
  }
  return out;
}

// ---- TxBase

std::string TxBase::Serialize() {
  // Five 8-byte words: type, both totals, gas and lock height. With a 32-byte key, a 64-byte
  // signature and one output of a 20-byte address and no domain, the sum is 40 + 104 + 44 = 188
  // bytes before the payload. BlockHash and GasUsed stay out, so they can be set later without
  // touching the id.
  size_t n = 8 * 5 + Payload.size();
  for (const auto& v : Vin) n += v.Puk.size() + v.Sign.size() + 8;
  for (const auto& v : Vout) n += 24 + v.Address.Bytes().size() + v.Domain.size();
  std::string out;
  out.reserve(n);
  L2PutU64(out, Type);
  L2PutU64(out, Vin_total);
  for (const auto& v : Vin) out.append(v.SerializeVin());
  L2PutU64(out, Vout_total);
  for (const auto& v : Vout) out.append(v.Serialize());
  L2PutU64(out, Gas);
  L2PutU64(out, LockHeight);
  out.append(Payload);
  return out;
}

void TxBase::BuildHashOf(uint64_t cls, std::string_view serialized) {
  // A signature, output or payload changed after this point does not reach the id; a caller that
  // wants a new one has to clear Hash first.
  if (!Hash.empty()) return;
  std::string h = utils::Uint64ToBytes(cls);
  h.append(evm::common::Sha256({serialized}));
  Hash = std::move(h);
}

std::optional<std::string> TxBase::GetSignSerialize(std::optional<std::string_view> prefix, uint64_t i) const {
  if (i > Vin.size()) return std::nullopt;
  size_t n = (prefix ? prefix->size() : 0) + 8 * 6 + Payload.size();
  for (const auto& v : Vout) n += 24 + v.Address.Bytes().size() + v.Domain.size();
  std::string out;
  out.reserve(n);
  if (prefix) out.append(*prefix);
  L2PutU64(out, Type);
  L2PutU64(out, Vin_total);
  L2PutU64(out, i);
  L2PutU64(out, Vout_total);
  for (const auto& v : Vout) out.append(v.Serialize());
  L2PutU64(out, Gas);
  L2PutU64(out, LockHeight);
  out.append(Payload);
  return out;
}

std::optional<std::string> TxBase::SignBytes(std::string_view prk, const std::optional<std::string>& msg) {
  // The bytes are missing when GetSignSerialize refused the index. An empty result from the signer
  // counts as a failure too, so a returned signature is never empty.
  if (prk.empty() || !msg) return std::nullopt;
  std::string sig = keystore::adapter::Sign(prk, *msg);
  if (sig.empty()) return std::nullopt;
  return sig;
}

std::optional<std::string> TxBase::GetSign(std::string_view prk, uint64_t i) {
  return SignBytes(prk, GetSignSerialize(std::nullopt, i));
}

bool TxBase::SetSign(uint64_t i, std::string sign) {
  if (i >= Vin.size()) return false;
  Vin[i].Sign = std::move(sign);
  return true;
}

std::optional<std::string> TxBase::GetVoutSignSerialize(uint64_t j) {
  if (j >= Vout.size()) return std::nullopt;
  std::string out = utils::Uint64ToBytes(j);
  out.append(Vout[j].Serialize());
  return out;
}

std::string TxBase::HexHash() { return utils::HexEncode(Hash); }

Status TxBase::VerifyFirstInput(std::string_view msg) const {
  if (cfg::Wallet_print_serialize_hex) Log().Info("sign serialize:{}", utils::HexEncode(msg));
  if (Vin.empty() || !VerifyChainSign(Vin[0].Puk, msg, Vin[0].Sign)) return std::unexpected(cfg::ERROR_sign_fail);
  return {};
}

Status TxBase::CheckBase() const {
  if (Vin.size() > 1) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  // Starts at the second output: a zero first output passes here, and Tx_Pay tests for it itself.
  for (size_t k = 1; k < Vout.size(); ++k) {
    if (Vout[k].Value == 0) return std::unexpected(cfg::ERROR_amount_zero);
  }
  // The dereference holds because index 0 is never out of range. Without inputs the result is
  // success with no signature looked at, so a class that needs a sender has to test the count
  // itself.
  if (Vin.size() == 1) return VerifyFirstInput(*GetSignSerialize(std::nullopt, 0));
  return {};
}

Status TxBase::CheckLockHeight(uint64_t height) {
  // The lock height itself still passes: with LockHeight 100, height 100 is accepted and 101 is
  // not.
  if (LockHeight >= height) return {};
  Log().Warn("交易过期: 超出锁定区块高度 {} {} {}", LockHeight, height, TxBase::HexHash());
  return std::unexpected(cfg::ERROR_tx_lockheight);
}

bool TxBase::CheckHashExist() {
  // False covers no database, a failed look-up and an absent id alike; only a confirmed hit gives
  // true.
  if (db::Database == nullptr) return false;
  std::string key(cfg::DBKEY_Block_tx);
  key.append(Hash);
  auto r = db::Database->Has(key);
  return r && *r;
}

bool TxBase::CheckDomain() {
  if (auto& f = Hooks().CheckDomain) return f(*this);
  // No resolver: an output that names a domain cannot be shown to resolve.
  for (const auto& v : Vout) {
    if (!v.Domain.empty()) return false;
  }
  return true;
}

void TxBase::CountTxHistory(uint64_t height) {
  if (auto& f = Hooks().CountTxHistory) f(*this, height);
}

void TxBase::MergeVout() {
  // Vout_total is part of both byte strings, so it is set again with the list. Merging has to come
  // before signing, or the signature no longer fits the outputs.
  Vout = MergeVouts(std::move(Vout));
  Vout_total = Vout.size();
}

void TxBase::CleanZeroVout() {
  std::erase_if(Vout, [](const mining::Vout& v) { return v.Value == 0; });
  Vout_total = Vout.size();
}

TxBaseVO TxBase::ConversionVO() const {
  TxBaseVO vo;
  // Keys, signatures and hashes become hex and addresses text, but the payload is copied as it is;
  // HexPayloadView replaces it where it may not be readable text.
  vo.Hash = utils::HexEncode(Hash);
  vo.Type = Type;
  vo.Vin_total = Vin_total;
  vo.Vin.reserve(Vin.size());
  for (const auto& v : Vin) vo.Vin.push_back(v.ConversionVO());
  vo.Vout_total = Vout_total;
  vo.Vout.reserve(Vout.size());
  for (const auto& v : Vout) vo.Vout.push_back(v.ConversionVO());
  vo.Gas = Gas;
  vo.LockHeight = LockHeight;
  vo.Payload = Payload;
  vo.BlockHash = utils::HexEncode(BlockHash);
  return vo;
}

std::string TxBase::HexPayloadView(uint64_t reward) const {
  TxBaseVO vo = ConversionVO();
  vo.Payload = utils::HexEncode(Payload);
  vo.Reward = reward;
  utils::JsonWriter w;
  w.BeginObject();
  vo.Write(w);
  w.EndObject();
  return w.Take();
}

go_protos::TxBaseL2 TxBase::ToProtoBase() const {
  go_protos::TxBaseL2 p;
  p.Hash = L2Opt(Hash);
  p.Type = Type;
  p.VinTotal = Vin_total;
  p.Vin.reserve(Vin.size());
  for (const auto& v : Vin) {
    auto& r = p.Vin.emplace_back();
    r.Puk = L2Opt(v.Puk);
    r.Sign = L2Opt(v.Sign);
    r.Nonce = L2Opt(NonceBytes(v.Nonce));
  }
  p.VoutTotal = Vout_total;
  p.Vout.reserve(Vout.size());
  for (const auto& v : Vout) {
    auto& r = p.Vout.emplace_back();
    r.Value = v.Value;
    r.Address = L2Opt(v.Address.Bytes());
    r.FrozenHeight = v.FrozenHeight;
    r.Domain = L2Opt(v.Domain);
    r.DomainType = v.DomainType;
  }
  p.Gas = Gas;
  p.LockHeight = LockHeight;
  p.Payload = L2Opt(Payload);
  p.BlockHash = L2Opt(BlockHash);
  p.GasUsed = GasUsed;
  return p;
}

Result<std::string> TxBase::Proto() {
  go_protos::TxPayL2 rec;
  rec.TxBase = ToProtoBase();
  return rec.Marshal();
}

Result<std::string> TxBase::ToBase64() {
  // The qualified call takes the common record even on a class with its own Proto, so a class that
  // wants its own fields in this text has to override ToBase64.
  auto bytes = TxBase::Proto();
  if (!bytes) return std::unexpected(bytes.error());
  return protort::Base64(*bytes);
}

void TxBase::WriteJsonBase(utils::JsonWriter& w) const {
  w.Key("h").String(protort::Base64(Hash));
  w.Key("t").Uint(Type);
  w.Key("vin_t").Uint(Vin_total);
  w.Key("vin").BeginArray();
  for (const auto& v : Vin) v.WriteJson(w);
  w.EndArray();
  w.Key("vot_t").Uint(Vout_total);
  w.Key("vot").BeginArray();
  for (const auto& v : Vout) v.WriteJson(w);
  w.EndArray();
  w.Key("g").Uint(Gas);
  w.Key("l_h").Uint(LockHeight);
  w.Key("p").String(protort::Base64(Payload));
  w.Key("bh").String(protort::Base64(BlockHash));
  w.Key("GasUsed").Uint(GasUsed);
}

std::string TxBase::ToJSON() const {
  utils::JsonWriter w;
  w.BeginObject();
  WriteJsonBase(w);
  w.EndObject();
  return w.Take();
}

void TxBaseFromProto(const go_protos::TxBaseL2& p, TxBase& tx) {
  tx.Hash = p.GetHash();
  tx.Type = p.Type;
  tx.Vin_total = p.VinTotal;
  // Cleared first so that a reused object keeps neither old inputs nor the values cached in them.
  // The totals come from the record and are not counted from the lists.
  tx.Vin.clear();
  tx.Vin.reserve(p.Vin.size());
  for (const auto& r : p.Vin) {
    auto& v = tx.Vin.emplace_back();
    v.Puk = r.GetPuk();
    v.Sign = r.GetSign();
    v.Nonce = NonceFromBytes(r.GetNonce());
  }
  tx.Vout_total = p.VoutTotal;
  tx.Vout.clear();
  tx.Vout.reserve(p.Vout.size());
  for (const auto& r : p.Vout) {
    auto& v = tx.Vout.emplace_back();
    v.Value = r.Value;
    v.Address = AddressCoin(r.GetAddress());
    v.FrozenHeight = r.FrozenHeight;
    v.Domain = r.GetDomain();
    v.DomainType = r.DomainType;
  }
  tx.Gas = p.Gas;
  tx.LockHeight = p.LockHeight;
  tx.Payload = p.GetPayload();
  tx.BlockHash = p.GetBlockHash();
  tx.GasUsed = p.GasUsed;
}

}  // namespace zelb_l2::l2_chain::mining
