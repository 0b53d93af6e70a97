#include "zelb_chain/mining/name/name.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/protos/go_protos/nameinfo.pb.h"
#include "zelb_chain/protos/go_protos/repeated_bytes.pb.h"

namespace zelb_chain::mining::name {
namespace {

namespace cfg = zelb_chain::config;

std::atomic<uint64_t> validity{0};

std::optional<std::string> Opt(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }

}  // namespace

Result<std::string> Nameinfo::Proto() const {
  go_protos::Nameinfo rec;
  rec.Name = Name;
  rec.Txid = Opt(Txid);
  rec.NetIds.assign(NetIds.begin(), NetIds.end());
  for (const auto& a : AddrCoins) rec.AddrCoins.push_back(a.Bytes());
  rec.Height = Height;
  rec.NameOfValidity = NameOfValidity;
  rec.Deposit = Deposit;
  rec.Owner = Opt(Owner.Bytes());
  rec.IsMultName = IsMultName;
  return rec.Marshal();
}

Result<Nameinfo> ParseNameinfo(std::string_view bs) {
  go_protos::Nameinfo rec;
  if (auto s = rec.Unmarshal(bs); !s) return std::unexpected(s.error());
  Nameinfo n;
  n.Name = rec.GetName();
  n.Txid = rec.GetTxid();
  n.NetIds.assign(rec.NetIds.begin(), rec.NetIds.end());
  for (const auto& a : rec.AddrCoins) n.AddrCoins.emplace_back(a);
  n.Height = rec.Height;
  n.NameOfValidity = rec.NameOfValidity;
  n.Deposit = rec.Deposit;
  n.Owner = AddressCoin(rec.GetOwner());
  n.IsMultName = rec.IsMultName;
  return n;
}

uint64_t NameOfValidity() { return validity.load(std::memory_order_acquire); }

bool Nameinfo::CheckIsOvertime(uint64_t height) const { return height >= Height + name::NameOfValidity(); }

void NameTable::Add(const Nameinfo& rec) {
  std::unique_lock l(mu_);
  items_.insert_or_assign(rec.Name, rec);
}

void NameTable::Del(const std::string& name) {
  std::unique_lock l(mu_);
  items_.erase(name);
}

std::optional<Nameinfo> NameTable::Get(const std::string& name) const {
  std::shared_lock l(mu_);
  auto it = items_.find(name);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<Nameinfo> NameTable::All() const {
  std::shared_lock l(mu_);
  std::vector<Nameinfo> out;
  out.reserve(items_.size());
  for (const auto& [k, v] : items_) out.push_back(v);
  return out;
}

void NameTable::Clear() {
  std::unique_lock l(mu_);
  items_.clear();
}

std::optional<Nameinfo> FindNameToNet(const db::Stores& stores, const std::string& name) {
  auto r = ReadNameToNet(stores, name);
  if (!r) return std::nullopt;
  return *r;
}

Result<std::optional<Nameinfo>> ReadNameToNet(const db::Stores& stores, const std::string& name) {
  if (!stores.state) return std::unexpected(db::kErrStoreNotOpen);
  std::string key(cfg::Name);
  key.append(name);
  auto r = stores.state->Get(key);
  if (!r && r.error() == db::leveldb::errKeySize) return std::nullopt;
  if (!r) return std::unexpected(r.error());
  if (!*r || (*r)->empty()) return std::nullopt;
  auto rec = ParseNameinfo(**r);
  if (!rec) return std::nullopt;
  return std::optional<Nameinfo>(std::move(*rec));
}

Result<std::string> NameSnapshot::SnapshotSerialize() {
  go_protos::RepeatedBytes out;
  for (const auto& rec : table_->All()) {
    auto bs = rec.Proto();
    if (!bs) return std::unexpected(bs.error());
    out.Bss.push_back(std::move(*bs));
  }
  return out.Marshal();
}

Status NameSnapshot::SnapshotDeSerialize(const std::string& record) {
  if (record.empty()) return {};
  go_protos::RepeatedBytes in;
  if (auto s = in.Unmarshal(record); !s) return s;
  for (const auto& bs : in.Bss) {
    auto rec = ParseNameinfo(bs);
    if (!rec) return std::unexpected(rec.error());
    table_->Add(*rec);
  }
  return {};
}

Status Init() {
  auto ns = cfg::Settings().Mining_block_time.count();
  if (ns <= 0) return std::unexpected(kErrZeroBlockTime);
  constexpr uint64_t kYearNs = 31'536'000'000'000'000;
  validity.store(kYearNs / static_cast<uint64_t>(ns), std::memory_order_release);
  return {};
}

}  // namespace zelb_chain::mining::name
