/*
 * Lays out the bytes of transactions, signs and verifies them, and holds the behaviour their
 * classes share. Serialize gives the bytes that BuildHashOf hashes; GetSignSerialize gives a
 * similar layout with an input index in place of the inputs, which SignWith signs and VerifyInputs
 * checks. Signatures go through VerifyChainSign, which uses a process-wide memory of verified ones
 * only while a ChainSignMemoScope is open on its thread; PreverifyChainSigns fills that memory
 * from several threads. Keystore and callbacks arrive through TxContext and may be absent.
 */
#include "zelb_chain/mining/tx/tx_base.h"

#include <sched.h>

#include <atomic>
#include <iterator>
#include <latch>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "keystore/adapter/sign.h"
#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "utils/lru_cache.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/tx/spread.h"
#include "zelb_chain/protos/go_protos/tx_pay.pb.h"

namespace zelb_chain::mining {
namespace {

using rive2duraz::engine::Log;
namespace cfg = zelb_chain::config;

// Lowest byte first on any host: 258 becomes 02 01 and six zero bytes. Hashes and signatures cover
// these bytes, so another order would change them all.
void PutU64(std::string& out, uint64_t v) {
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
}

constexpr size_t kVoutFixed = 8 * 3;

}  // namespace

const TxServices& ServicesOf(const TxContext& ctx) {
  // One shared empty instance lets callers keep references into the result and test single
  // services without a null check on ctx.Services.
  static const TxServices none;
  return ctx.Services ? *ctx.Services : none;
}

namespace {

// Remembers digests of signatures that verified, never of ones that failed. The salt is drawn once
// per process, so a digest from one run means nothing in another.
class VerifiedSigns {
 public:
  VerifiedSigns() {
    std::random_device rd;
    for (auto& b : salt_) b = static_cast<char>(rd());
  }
  std::string Digest(std::string_view puk, std::string_view message, std::string_view sign) const {
    std::string in;
    in.reserve(sizeof salt_ + puk.size() + 8 + sign.size() + message.size());
    in.append(salt_, sizeof salt_);
    in.append(puk);  // always 32 bytes
    // The length fixes where the signature ends and the message begins; without it "ab" with "c"
    // and "a" with "bc" would give the same digest.
    PutU64(in, sign.size());
    in.append(sign);
    in.append(message);
    return utils::Hash_SHA3_256(in);
  }
  utils::RecentKeys& Kept() { return kept_; }

 private:
  char salt_[16];
  utils::RecentKeys kept_{static_cast<int>(kVerifiedSignMemory)};
};

VerifiedSigns& Verified() {
  static auto* v = new VerifiedSigns;  // never destroyed: verifiers may run during exit
  return *v;
}

// A count rather than a flag, so scopes can nest; per thread, so a scope on one thread does not
// open the memory for another.
thread_local int tMemoScopes = 0;

// Expects a key of 32 bytes, which both callers test first. A failed signature leaves no trace and
// is verified in full again next time.
bool VerifyRemembered(std::string_view puk, std::string_view message, std::string_view sign) {
  auto& memo = Verified();
  std::string d = memo.Digest(puk, message, sign);
  if (memo.Kept().Contains(d)) return true;
  if (!keystore::v1::crypto::Ed25519Verify(puk, message, sign)) return false;
  memo.Kept().Note(std::move(d));
  return true;
}

}  // namespace

ChainSignMemoScope::ChainSignMemoScope() { ++tMemoScopes; }
ChainSignMemoScope::~ChainSignMemoScope() { --tMemoScopes; }
bool ChainSignMemoScope::Open() { return tMemoScopes > 0; }

bool VerifyChainSign(std::string_view puk, std::string_view message, std::string_view sign) {
  if (puk.size() != 32) return false;
  if (tMemoScopes == 0) return keystore::v1::crypto::Ed25519Verify(puk, message, sign);
  return VerifyRemembered(puk, message, sign);
}

void ForgetVerifiedChainSigns() { Verified().Kept().Clear(); }

void PreverifyChainSigns(const std::vector<ChainSignCheck>& checks) {
  // A batch fills at most half of the memory; checks beyond that are left to the ordinary
  // verification.
  const size_t n = std::min(checks.size(), kVerifiedSignMemory / 2);
  // Below 8 checks SpreadOverCpus would find work for one thread only (7 / 4 = 1), and verifying
  // ahead would merely move the work.
  if (ChainCpuCount() < 2 || n / 4 < 2) return;
  internal::SpreadOverCpus(n, 4, [&](size_t i) {
    // Goes past VerifyChainSign on purpose of the memory: pool threads have no open scope, so that
    // call would verify without noting the result. The outcome is dropped, as the later check
    // finds the digest or verifies again.
    if (checks[i].puk.size() == 32) (void)VerifyRemembered(checks[i].puk, checks[i].message, checks[i].sign);
  });
}

// Counts the processors this thread may run on, which affinity settings can make fewer than the
// machine has. If that query fails the hardware count stands in, and the result is at least 1, so
// callers can use it as a thread count.
unsigned ChainCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

std::string NonceBytes(const BigNonce& n) {
  std::string out;
  AppendNonceBytes(out, n);
  return out;
}

void AppendNonceBytes(std::string& out, const BigNonce& n) {
  // Highest byte first, unlike PutU64: 258 gives 01 02. Zero gives no bytes at all, where
  // export_bits would write one zero byte; NonceFromBytes turns the empty string back into 0.
  if (!n.is_zero()) boost::multiprecision::export_bits(n, std::back_inserter(out), 8);
}

BigNonce NonceFromBytes(std::string_view b) {
  BigNonce n;
  if (!b.empty()) boost::multiprecision::import_bits(n, b.begin(), b.end(), 8);
  return n;
}

// ---- Vin

std::string Vin::SerializeVin() const {
  std::string out;
  out.reserve(Puk.size() + Sign.size() + 16);
  AppendTo(out);
  return out;
}

void Vin::AppendTo(std::string& out) const {
  out.append(Puk).append(Sign);
  AppendNonceBytes(out, Nonce);
}

// Built on first use and kept, so Puk has to be final before the first call.
const AddressCoin& Vin::GetPukToAddr() const {
  return pukToAddr_.Get([&] { return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), Puk); });
}

bool Vin::CheckIsSelf(const TxContext& ctx) const {
  return pukIsSelf_.Get([&] {
    const auto& ks = ServicesOf(ctx).Keystore;
    return ks && ks->FindPuk(Puk).has_value();
  });
}

std::pair<AddressCoin, bool> Vin::ValidateAddr(const TxContext& ctx) const {
  AddressCoin a = keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), Puk);
  const auto& ks = ServicesOf(ctx).Keystore;
  bool known = ks && ks->FindAddress(a).has_value();
  return {std::move(a), known};
}

void Vin::ConversionVO(utils::JsonWriter& w) const {
  w.BeginObject();
  w.Key("addr").String(keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), Puk).B58String());
  w.Key("puk").String(utils::HexEncode(Puk));
  w.Key("n").String(Nonce.str());
  w.Key("sign").String(utils::HexEncode(Sign));
  w.EndObject();
}

// ---- Vout

std::string Vout::Serialize() const {
  std::string out;
  out.reserve(kVoutFixed + 8 + Address.Bytes().size() + Domain.size());
  AppendTo(out);
  return out;
}

// This order is part of both the hash and the signed message; Serialize and GetSignSerialize share
// it by calling here.
void Vout::AppendTo(std::string& out) const {
  PutU64(out, Value);
  out.append(Address.Bytes());
  PutU64(out, FrozenHeight);
  PutU64(out, DomainType);
  out.append(Domain);
}

const std::string& Vout::GetAddrStr() const {
  return addrStr_.Get([&] { return Address.B58String(); });
}

bool Vout::CheckIsSelf(const TxContext& ctx) const {
  return addrIsSelf_.Get([&] {
    const auto& ks = ServicesOf(ctx).Keystore;
    return ks && ks->FindAddress(Address).has_value();
  });
}

void Vout::ConversionVO(utils::JsonWriter& w) const {
  w.BeginObject();
  w.Key("value").Uint(Value);
  w.Key("address").String(GetAddrStr());
  w.Key("frozen_height").Uint(FrozenHeight);
  w.EndObject();
}

std::vector<Vout> MergeVouts(const std::vector<Vout>& vouts) {
  std::vector<Vout> out;
  std::unordered_map<std::string, size_t> at;
  for (const auto& v : vouts) {
    if (v.Value == 0) continue;
    // Outputs merge only when address and frozen height both agree: values 5 and 7 for one address
    // at height 0 become 12, while a third at height 90 stays its own output.
    std::string key = v.Address.Bytes() + std::to_string(v.FrozenHeight);
    // The index stored is the one the push_back below fills, so the result keeps the order of
    // first appearance.
    auto [it, fresh] = at.try_emplace(std::move(key), out.size());
    if (fresh) {
      out.push_back(v);
    } else {
      out[it->second].Value += v.Value;
    }
  }
  return out;
}

std::optional<uint64_t> SumAmounts(uint64_t start, std::span<const Vout> outs, uint64_t limit) {
  if (start > limit) return std::nullopt;
  uint64_t total = start;
  for (const auto& v : outs) {
    // Overflow is tested before the limit, since a wrapped total could look small. With limit 100
    // and start 10, outputs 50 and 40 give 100, while 50 and 41 give nothing.
    if (__builtin_add_overflow(total, v.Value, &total) || total > limit) return std::nullopt;
  }
  return total;
}

// ---- TxBase

std::string TxBase::Serialize() {
  size_t n = 8 * 6 + Payload.size() + Comment.size();
  for (const auto& v : Vin) n += v.Puk.size() + v.Sign.size() + 64;
  for (const auto& v : Vout) n += kVoutFixed + 8 + v.Address.Bytes().size() + v.Domain.size();
  std::string out;
  out.reserve(n);
  PutU64(out, Type);
  // The totals are written from their own fields, not from the list sizes, so code that changes a
  // list has to update them. Hash, BlockHash and GasUsed are left out and can change without
  // altering the transaction's hash.
  PutU64(out, Vin_total);
  for (const auto& v : Vin) v.AppendTo(out);
  PutU64(out, Vout_total);
  for (const auto& v : Vout) v.AppendTo(out);
  PutU64(out, Gas);
  PutU64(out, LockHeight);
  out.append(Payload);
  out.append(Comment);
  return out;
}

void TxBase::BuildHashOf(std::string_view serialized) {
  // An existing hash is kept: after a change to the transaction Hash has to be cleared first, or
  // the old one stays.
  if (!Hash.empty()) return;
  std::string h = utils::Uint64ToBytes(Type);
  h.append(utils::Hash_SHA3_256(serialized));
  Hash = std::move(h);
}

std::optional<std::string> TxBase::GetSignSerialize(std::optional<std::string_view> prefix, uint64_t i) const {
  if (i > Vin.size()) return std::nullopt;
  size_t n = (prefix ? prefix->size() : 0) + 8 * 6 + Payload.size() + Comment.size();
  for (const auto& v : Vout) n += kVoutFixed + 8 + v.Address.Bytes().size() + v.Domain.size();
  std::string out;
  out.reserve(n);
  if (prefix) out.append(*prefix);
  PutU64(out, Type);
  PutU64(out, Vin_total);
  // The index gives each input a message of its own, so a signature made for input 0 does not fit
  // input 1. Keys, signatures and nonces of the inputs are not in the message.
  PutU64(out, i);
  PutU64(out, Vout_total);
  for (const auto& v : Vout) v.AppendTo(out);
  PutU64(out, Gas);
  PutU64(out, LockHeight);
  out.append(Payload);
  out.append(Comment);
  return out;
}

std::optional<std::string> TxBase::GetWaitSign(uint64_t i) { return GetSignSerialize(std::nullopt, i); }

std::optional<std::string> SignWith(std::string_view prk, const std::optional<std::string>& msg) {
  if (prk.empty() || !msg) return std::nullopt;
  std::string sig = keystore::adapter::Sign(prk, *msg);
  if (sig.empty()) return std::nullopt;
  return sig;
}

std::optional<std::string> TxBase::GetSign(std::string_view prk, uint64_t i) {
  if (prk.empty()) return std::nullopt;
  return SignWith(prk, GetWaitSign(i));
}

std::optional<std::string> TxBase::GetVoutSignSerialize(uint64_t j) {
  if (j >= Vout.size()) return std::nullopt;
  std::string out = utils::Uint64ToBytes(j);
  Vout[j].AppendTo(out);
  return out;
}

bool TxBase::SetSign(uint64_t i, std::string sign) {
  if (i >= Vin.size()) return false;
  Vin[i].Sign = std::move(sign);
  return true;
}

// One failing signature refuses the whole transaction. Without inputs the loop has nothing to
// verify and the result is success, so a class that needs a payer tests for one itself, as
// Structural does.
Status TxBase::VerifyInputs(std::string_view own) {
  // Every class's check verifies its inputs here: no gas that one signed
  // balance change cannot charge passes it (it would count as a credit).
  if (Gas > kMaxTxAmount) return std::unexpected(cfg::ERROR_params_fail);
  for (uint64_t i = 0; i < Vin.size(); ++i) {
    auto msg = GetSignSerialize(std::nullopt, i);
    if (!msg) return std::unexpected(cfg::ERROR_sign_fail);
    // The class's bytes come last; signing has to append the same ones or the signature does not
    // match.
    msg->append(own);
    if (cfg::Settings().Wallet_print_serialize_hex) Log().Info("sign serialize:{}", utils::HexEncode(*msg));
    if (!VerifyChainSign(Vin[i].Puk, *msg, Vin[i].Sign)) return std::unexpected(cfg::ERROR_sign_fail);
  }
  return {};
}

Status TxBase::CheckBase() {
  if (Vin.size() > 1) return std::unexpected(cfg::ERROR_pay_vin_too_much);
  // Starts at 1, so the first output may be zero: values 0 and 5 pass, 5 and 0 do not.
  for (size_t k = 1; k < Vout.size(); ++k) {
    if (Vout[k].Value == 0) return std::unexpected(cfg::ERROR_amount_zero);
  }
  return VerifyInputs({});
}

Status TxBase::CheckLockHeight(uint64_t height, const TxContext&) {
  // LockHeight is the last height that accepts the transaction: with 100, height 100 passes and
  // 101 fails. Height 0 skips the test.
  if (height == 0 || LockHeight >= height) return {};
  return std::unexpected(cfg::ERROR_tx_lockheight);
}

bool TxBase::CheckHashExist(const db::Stores& stores) {
  if (stores.main == nullptr) return false;
  std::string key(cfg::DBKEY_Block_tx);
  key.append(Hash);
  auto r = stores.main->Exists(key);
  if (!r) {
    Log().Error("chain store read failed: {}", r.error().message());
    return false;
  }
  return *r > 0;
}

bool TxBase::CheckAddressFrozen(const TxContext& ctx) {
  // Without an input there is no sender to be frozen.
  if (Vin.empty()) return false;
  const auto& f = ServicesOf(ctx).CheckAddressFrozenStatus;
  return f && f(Vin[0].GetPukToAddr());
}

bool TxBase::CheckDomain(const db::Stores& stores, const TxContext& ctx) {
  const TxServices& s = ServicesOf(ctx);
  const auto& resolve = s.CheckDomainResolve;
  for (const auto& v : Vout) {
    if (v.Domain.empty()) continue;
    // A domain output names a sender's choice; without a sender it cannot resolve.
    if (Vin.empty()) return false;
    std::string sender = Vin[0].GetPukToAddr().B58String();
    // Without a store (no chain opened) no ERC-20 contract is known.
    std::string erc20Addr = stores.main ? db::GetErc20Info(stores, v.GetAddrStr()).Address : std::string();
    // For a known ERC-20 contract the output address is the contract, and the receiver stands in
    // the payload; the domain is compared with that one. A payload that does not unpack falls
    // through to the plain test.
    if (!erc20Addr.empty() && s.UnpackErc20Payload) {
      if (auto to = s.UnpackErc20Payload(Payload)) {
        return !resolve || resolve(sender, v.Domain, to->B58String(), v.DomainType);
      }
    }
    if (resolve && !resolve(sender, v.Domain, v.GetAddrStr(), v.DomainType)) return false;
  }
  return true;
}

void TxBase::CountTxHistory(uint64_t height, const TxContext& ctx) {
  const auto& ks = ServicesOf(ctx).Keystore;
  const auto& add = ServicesOf(ctx).BalanceHistoryAdd;
  // An entry is kept only when it names one of this node's addresses, and
  // most transactions name none: the look-ups come first, the entry is
  // built only for one that does.
  if (!ks || !add) return;
  std::vector<std::optional<keystore::adapter::AddressInfo>> vinInfo;
  vinInfo.reserve(Vin.size());
  bool ownIn = false;
  for (const auto& v : Vin) {
    vinInfo.push_back(ks->FindPuk(v.Puk));
    ownIn = ownIn || vinInfo.back().has_value();
  }
  std::vector<bool> ownOut;
  ownOut.reserve(Vout.size());
  bool anyOwnOut = false;
  for (const auto& v : Vout) {
    ownOut.push_back(ks->FindAddress(v.Address).has_value());
    anyOwnOut = anyOwnOut || ownOut.back();
  }
  if (!ownIn && !anyOwnOut) return;
  auto contains = [](const std::vector<std::string>& l, const std::string& a) {
    for (const auto& x : l) {
      if (x == a) return true;
    }
    return false;
  };
  // Paid from this node: the outgoing entry; else received by it.
  go_protos::HistoryItem h;
  // One own input makes the entry outgoing, even if outputs come back to this node as well.
  h.IsIn = !ownIn;
  h.Type = Type;
  h.Txid = Hash;
  h.Height = height;
  if (Type == cfg::Wallet_tx_type_pay) h.Payload = Payload;
  if (ownIn) {
    for (const auto& info : vinInfo) {
      if (info && !contains(h.InAddr, info->Addr.Bytes())) h.InAddr.push_back(info->Addr.Bytes());
    }
    for (const auto& v : Vout) {
      h.OutAddr.push_back(v.Address.Bytes());
      // Outgoing entries sum every output, own ones included: 70 to another address and 30 back to
      // the node record 100. Incoming entries count own outputs only.
      h.Value += v.Value;
    }
  } else {
    // No input is this node's: each stands as an empty address.
    h.InAddr.assign(Vin.size(), std::string());
    for (size_t i = 0; i < Vout.size(); ++i) {
      if (!ownOut[i]) continue;
      h.Value += Vout[i].Value;
      if (!contains(h.OutAddr, Vout[i].Address.Bytes())) h.OutAddr.push_back(Vout[i].Address.Bytes());
    }
  }
  (void)add(std::move(h));
}

// Changes the bytes that are hashed and signed, so it belongs before both. The total is set again
// because the serialized form carries it separately.
void TxBase::MergeVout() {
  Vout = MergeVouts(Vout);
  Vout_total = Vout.size();
}

void TxBase::CleanZeroVout() {
  std::erase_if(Vout, [](const mining::Vout& v) { return v.Value == 0; });
  Vout_total = Vout.size();
}

void TxBase::ConversionVO(utils::JsonWriter& w) {
  // Writes keys only; the caller opens and closes the surrounding object and can add its own
  // beside them.
  w.Key("hash").String(utils::HexEncode(Hash));
  w.Key("type").Uint(Type);
  w.Key("vin_total").Uint(Vin_total);
  w.Key("vin").BeginArray();
  for (const auto& v : Vin) v.ConversionVO(w);
  w.EndArray();
  w.Key("vout_total").Uint(Vout_total);
  w.Key("vout").BeginArray();
  for (const auto& v : Vout) v.ConversionVO(w);
  w.EndArray();
  w.Key("gas").Uint(Gas);
  w.Key("lock_height").Uint(LockHeight);
  w.Key("payload").String(PayloadVO());
  w.Key("blockhash").String(utils::HexEncode(BlockHash));
  w.Key("timestamp").Int(0);
  w.Key("reward").Uint(VOReward());
  w.Key("comment").String(Comment);
}

go_protos::TxBase TxBase::ToProtoBase() const {
  // Empty strings become absent fields, and a zero nonce, which has no bytes, is left out in the
  // same way.
  auto opt = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
  go_protos::TxBase p;
  p.Hash = opt(Hash);
  p.Type = Type;
  p.VinTotal = Vin_total;
  p.Vin.reserve(Vin.size());
  for (const auto& v : Vin) {
    go_protos::Vin r;
    r.Puk = opt(v.Puk);
    r.Sign = opt(v.Sign);
    if (std::string nonce = NonceBytes(v.Nonce); !nonce.empty()) r.Nonce = std::move(nonce);
    p.Vin.push_back(std::move(r));
  }
  p.VoutTotal = Vout_total;
  p.Vout.reserve(Vout.size());
  for (const auto& v : Vout) {
    go_protos::Vout r;
    r.Value = v.Value;
    r.Address = opt(v.Address.Bytes());
    r.FrozenHeight = v.FrozenHeight;
    r.Domain = opt(v.Domain);
    r.DomainType = v.DomainType;
    p.Vout.push_back(std::move(r));
  }
  p.Gas = Gas;
  p.LockHeight = LockHeight;
  p.Payload = opt(Payload);
  p.BlockHash = opt(BlockHash);
  p.GasUsed = GasUsed;
  p.Comment = opt(Comment);
  return p;
}

Result<std::string> TxBase::Proto() {
  go_protos::TxPay rec;
  rec.TxBase = ToProtoBase();
  return rec.Marshal();
}

void TxBaseFromProto(const go_protos::TxBase& p, TxBase& tx) {
  tx.Hash = p.GetHash();
  tx.Type = p.Type;
  tx.Vin_total = p.VinTotal;
  // Cleared and built anew, so a reused tx keeps neither old inputs nor addresses cached for them.
  tx.Vin.clear();
  tx.Vin.reserve(p.Vin.size());
  for (const auto& r : p.Vin) {
    auto& v = tx.Vin.emplace_back();
    v.Puk = r.GetPuk();
    v.Sign = r.GetSign();
    v.Nonce = NonceFromBytes(r.GetNonce());
  }
  // Taken from the record without comparing it with the list; Structural, for one, tests both.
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
  tx.Comment = p.GetComment();
}

Result<uint64_t> GetTxGasUsed(TxItr& tx, const TxContext& ctx) {
  // Contracts compute theirs by pre-execution, which their class provides.
  if (tx.Class() == cfg::Wallet_tx_type_contract) {
    const auto& pre = ServicesOf(ctx).PreExecNew;
    // A contract without an executor is an error and does not fall back to the flat amount other
    // classes pay.
    if (!pre) return std::unexpected(kErrNoContractExec);
    return pre(tx, ctx);
  }
  return cfg::DefaultTxToken;
}

}  // namespace zelb_chain::mining
