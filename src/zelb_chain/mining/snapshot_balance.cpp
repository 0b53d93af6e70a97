// The ledger's part of the chain snapshot: the record field by field, the
// map families, and the rebuild of a ledger from a record.
#include <algorithm>
#include <functional>
#include <latch>
#include <limits>

#include <nlohmann/json.hpp>

#include "protort/forms.h"
#include "protort/json_read.h"
#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "utils/json_writer.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/snapshot_chain.h"

namespace zelb_chain::mining {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

namespace {

template <class K, class V>
protort::FlatMap<K, V> SnapshotSortedTable(std::vector<std::pair<K, V>> entries) {
  return protort::FlatMap<K, V>(std::move(entries));
}

template <class T>
protort::FlatMap<std::string, uint64_t> SnapshotUintTable(const ShardedMap<std::string, const T>& m) {
  auto entries = m.Entries();
  std::vector<std::pair<std::string, uint64_t>> out;
  out.reserve(entries.size());
  for (auto& [k, v] : entries) {
    if (v) out.emplace_back(std::move(k), static_cast<uint64_t>(*v));
  }
  return SnapshotSortedTable(std::move(out));
}

go_protos::DepositInfo SnapshotDepositRecord(const DepositInfo& d) {
  go_protos::DepositInfo r;
  r.WitnessAddr = d.WitnessAddr.Bytes();
  r.SelfAddr = d.SelfAddr.Bytes();
  r.Value = d.Value;
  r.Name = d.Name;
  r.Height = d.Height;
  return r;
}

// Inner keys of the other deposits: names are any bytes, and the JSON
// writer would replace bytes that are no UTF-8, so such a key (or one that
// starts with NUL, which marks the escaped form) goes as NUL and hex.
std::string OtherDepositKey(const std::string& k) {
  if (k.empty() || (k[0] != '\0' && utils::IsValidUtf8(k))) return k;
  return std::string(1, '\0') + utils::HexEncode(k);
}

std::optional<std::string> OtherDepositKeyBack(const std::string& k) {
  if (k.empty() || k[0] != '\0') return k;
  return utils::HexDecode(std::string_view(k).substr(1));
}

template <class T>
std::optional<T> SnapshotJsonUnsigned(const nlohmann::json& v) {
  if (v.is_null()) return T{0};
  if (!v.is_number_unsigned()) {
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<T>(v.get<int64_t>());
    return std::nullopt;
  }
  const uint64_t u = v.get<uint64_t>();
  if (u > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(u);
}

}  // namespace

SnapshotChain::DepositRecords SnapshotChain::toSnapshotDepositMap(const ShardedMap<std::string, const DepositInfo>& m) {
  auto entries = m.Entries();
  std::vector<std::pair<std::string, protort::Nested<go_protos::DepositInfo>>> out;
  out.reserve(entries.size());
  for (auto& [k, v] : entries) {
    protort::Nested<go_protos::DepositInfo> rec;
    if (v) rec.Emplace() = SnapshotDepositRecord(*v);
    out.emplace_back(std::move(k), std::move(rec));
  }
  return SnapshotSortedTable(std::move(out));
}

void SnapshotChain::toDespositSyncMap(const DepositRecords& r, ShardedMap<std::string, const DepositInfo>& out) {
  for (const auto& [k, v] : r) {
    if (!v) {
      out.Store(k, nullptr);
      continue;
    }
    out.Store(k, std::make_shared<const DepositInfo>(DepositInfo{AddressCoin(v->GetWitnessAddr()),
                                                                 AddressCoin(v->GetSelfAddr()), v->Value, v->Name,
                                                                 v->Height}));
  }
}

protort::FlatMap<std::string, uint64_t> SnapshotChain::syncmap2mapStringUint(
    const ShardedMap<std::string, const uint64_t>& m) {
  return SnapshotUintTable(m);
}

protort::FlatMap<std::string, uint64_t> SnapshotChain::syncmap2mapStringUint(
    const ShardedMap<std::string, const uint16_t>& m) {
  return SnapshotUintTable(m);
}

void SnapshotChain::mapStringUint2syncmap(const protort::FlatMap<std::string, uint64_t>& r,
                                          ShardedMap<std::string, const uint64_t>& out) {
  for (const auto& [k, v] : r) out.Store(k, std::make_shared<const uint64_t>(v));
}

void SnapshotChain::mapStringUint2syncmap(const protort::FlatMap<std::string, uint64_t>& r,
                                          ShardedMap<std::string, const uint16_t>& out) {
  for (const auto& [k, v] : r) out.Store(k, std::make_shared<const uint16_t>(static_cast<uint16_t>(v)));
}

protort::FlatMap<std::string, std::string> SnapshotChain::syncmapBigInt2mapStringBytes(
    const ShardedMap<std::string, const BigInt>& m) {
  auto entries = m.Entries();
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(entries.size());
  for (auto& [k, v] : entries) {
    if (v) out.emplace_back(std::move(k), db::BigToBytes(*v));
  }
  return SnapshotSortedTable(std::move(out));
}

void SnapshotChain::mapStringBytes2syncmapBigInt(const protort::FlatMap<std::string, std::string>& r,
                                                 ShardedMap<std::string, const BigInt>& out) {
  for (const auto& [k, v] : r) out.Store(k, std::make_shared<const BigInt>(db::BytesToBig(v)));
}

SnapshotChain::AddressRecords SnapshotChain::syncmap2mapStringAddress(
    const ShardedMap<std::string, const BalanceManager::Addresses>& m) {
  auto entries = m.Entries();
  std::vector<std::pair<std::string, protort::Nested<go_protos::Addresses>>> out;
  out.reserve(entries.size());
  for (auto& [k, v] : entries) {
    if (!v) continue;
    protort::Nested<go_protos::Addresses> rec;
    auto& list = rec.Emplace().Addresses_;
    list.reserve(v->size());
    for (const auto& a : *v) list.push_back(a.Bytes());
    out.emplace_back(std::move(k), std::move(rec));
  }
  return SnapshotSortedTable(std::move(out));
}

void SnapshotChain::mapStringAddress2syncmap(const AddressRecords& r,
                                             ShardedMap<std::string, const BalanceManager::Addresses>& out) {
  for (const auto& [k, v] : r) {
    BalanceManager::Addresses list;
    if (v) {
      list.reserve(v->Addresses_.size());
      for (const auto& a : v->Addresses_) list.emplace_back(a);
    }
    out.Store(k, std::make_shared<const BalanceManager::Addresses>(std::move(list)));
  }
}

SnapshotChain::FreeGasRecords SnapshotChain::syncmap2mapStringDepositFreeGas(
    const ShardedMap<std::string, FreeGasEntry>& m) {
  auto entries = m.Entries();
  std::vector<std::pair<std::string, protort::Nested<go_protos::DepositFreeGas>>> out;
  out.reserve(entries.size());
  for (auto& [k, v] : entries) {
    if (!v) continue;
    protort::Nested<go_protos::DepositFreeGas> rec;
    auto& d = rec.Emplace();
    d.Owner = v->Owner.Bytes();
    d.Deposit = v->Deposit;
    d.DepositHeight = v->DepositHeight;
    d.LimitCount = v->LimitCount();
    out.emplace_back(std::move(k), std::move(rec));
  }
  return SnapshotSortedTable(std::move(out));
}

void SnapshotChain::toDespositFreeGasSyncMap(const FreeGasRecords& r, ShardedMap<std::string, FreeGasEntry>& out) {
  for (const auto& [k, v] : r) {
    if (!v) continue;
    out.Store(k, std::make_shared<FreeGasEntry>(
                     DepositFreeGasItem{AddressCoin(v->GetOwner()), v->Deposit, v->DepositHeight, v->LimitCount}));
  }
}

std::string SnapshotChain::OtherDepositJson(std::vector<std::pair<std::string, std::shared_ptr<const TxItem>>> items) {
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  utils::JsonWriter w;
  w.BeginObject();
  for (const auto& [k, item] : items) {
    w.Key(OtherDepositKey(k));
    if (!item) {
      w.Null();
      continue;
    }
    w.BeginObject();
    w.Key("Addr");
    if (item->Addr) {
      w.String(protort::Base64(item->Addr->Bytes()));
    } else {
      w.Null();
    }
    w.Key("Value").Uint(item->Value);
    w.Key("Name").String(item->Name);
    w.Key("VoteType").Uint(item->VoteType);
    w.Key("LockupHeight").Uint(item->LockupHeight);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

std::optional<std::vector<std::pair<std::string, TxItem>>> SnapshotChain::ParseOtherDepositJson(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::vector<std::pair<std::string, TxItem>> out;
  out.reserve(doc.size());
  for (const auto& [key, v] : doc.items()) {
    auto k = OtherDepositKeyBack(key);
    if (!k) return std::nullopt;
    TxItem item;
    if (v.is_null()) {
      out.emplace_back(std::move(*k), std::move(item));
      continue;
    }
    if (!v.is_object()) return std::nullopt;
    if (auto a = v.find("Addr"); a != v.end() && !a->is_null()) {
      if (!a->is_string()) return std::nullopt;
      auto bytes = protort::FromBase64(a->get_ref<const std::string&>());
      if (!bytes) return std::nullopt;
      item.Addr = AddressCoin(std::move(*bytes));
    }
    if (auto n = v.find("Name"); n != v.end() && !n->is_null()) {
      if (!n->is_string()) return std::nullopt;
      item.Name = n->get<std::string>();
    }
    struct Num {
      const char* name;
      uint64_t* u64;
      uint16_t* u16;
    };
    for (const Num& f : {Num{"Value", &item.Value, nullptr}, Num{"VoteType", nullptr, &item.VoteType},
                         Num{"LockupHeight", &item.LockupHeight, nullptr}}) {
      auto it = v.find(f.name);
      if (it == v.end()) continue;
      if (f.u64) {
        auto n = SnapshotJsonUnsigned<uint64_t>(*it);
        if (!n) return std::nullopt;
        *f.u64 = *n;
      } else {
        auto n = SnapshotJsonUnsigned<uint16_t>(*it);
        if (!n) return std::nullopt;
        *f.u16 = *n;
      }
    }
    out.emplace_back(std::move(*k), std::move(item));
  }
  return out;
}

protort::FlatMap<int64_t, std::string> SnapshotChain::toSnapshotOtherDeposit(const OtherDeposit& d) {
  std::vector<std::pair<int64_t, std::string>> out;
  auto names = d.Names.Entries();
  if (!names.empty()) {
    out.emplace_back(static_cast<int64_t>(cfg::Wallet_tx_type_account), OtherDepositJson(std::move(names)));
  }
  return SnapshotSortedTable(std::move(out));
}

void SnapshotChain::toOtherDepositSyncMap(const protort::FlatMap<int64_t, std::string>& r, OtherDeposit& out) {
  for (const auto& [cls, text] : r) {
    auto items = ParseOtherDepositJson(text);
    if (!items) {
      Log().Warn("snapshot other deposit {} does not decode", cls);
      continue;
    }
    // The ledger keeps only the name deposits.
    if (cls != static_cast<int64_t>(cfg::Wallet_tx_type_account)) continue;
    for (auto& [k, item] : *items) out.Names.Store(k, std::make_shared<const TxItem>(std::move(item)));
  }
}

protort::Nested<go_protos::SnapshotBalanceManager> SnapshotChain::toSnapshotBalanceManager(
    const BalanceManager* bm, const WitnessBackup* backup) {
  protort::Nested<go_protos::SnapshotBalanceManager> out;
  if (!bm) return out;
  go_protos::SnapshotBalanceManager& r = out.Emplace();
  // On this thread: the small parts and the ones the other tables do not
  // outweigh.
  if (auto own = bm->GetDepositIn()) {
    auto& n = r.NodeWitness.Emplace();
    if (own->Addr) n.Addr = own->Addr->Bytes();
    n.Value = own->Value;
    n.VoteType = own->VoteType;
    n.LockupHeight = own->LockupHeight;
    n.Name = own->Name;
  }
  r.WitnessBackup = toSnapshotWitnessBackup(backup);
  r.OtherDeposit = toSnapshotOtherDeposit(bm->otherDeposit);
  r.AddBlockNum = syncmap2mapStringUint(bm->addBlockNum);
  r.AddBlockReward = syncmap2mapStringUint(bm->addBlockReward);
  r.BlockIndex = syncmap2mapStringUint(bm->blockIndex);
  {
    const TxAveGas gas = bm->GetTxAveGas();
    auto& g = r.TxAveGas.Emplace();
    g.AllGas.assign(gas.AllGas.begin(), gas.AllGas.end());
    g.Index = gas.Index;
  }
  r.CountTotal = bm->CountTotal();
  r.LastDistributeHeight = bm->lastDistributeHeight.load();

  // One pool task per large table, each writing its own field only.
  std::vector<std::function<void()>> tasks;
  tasks.reserve(15);
  tasks.emplace_back([&] { r.DepositWitness = toSnapshotDepositMap(bm->depositWitness); });
  tasks.emplace_back([&] { r.DepositCommunity = toSnapshotDepositMap(bm->depositCommunity); });
  tasks.emplace_back([&] { r.DepositLight = toSnapshotDepositMap(bm->depositLight); });
  tasks.emplace_back([&] { r.DepositVote = toSnapshotDepositMap(bm->depositVote); });
  tasks.emplace_back([&] { r.CommunityVote = syncmap2mapStringUint(bm->communityVote); });
  tasks.emplace_back([&] { r.LastVoteOp = syncmap2mapStringUint(bm->lastVoteOp); });
  tasks.emplace_back([&] { r.AddrReward = syncmapBigInt2mapStringBytes(bm->addrReward); });
  tasks.emplace_back([&] { r.DepositFreeGas = syncmap2mapStringDepositFreeGas(bm->freeGasAddrSet); });
  tasks.emplace_back([&] { r.WitnessRatio = syncmap2mapStringUint(bm->witnessRatio); });
  tasks.emplace_back([&] { r.WitnessVote = syncmap2mapStringUint(bm->witnessVote); });
  tasks.emplace_back([&] { r.WitnessRewardPool = syncmapBigInt2mapStringBytes(bm->witnessRewardPool); });
  tasks.emplace_back([&] { r.CommunityRewardPool = syncmapBigInt2mapStringBytes(bm->communityRewardPool); });
  tasks.emplace_back([&] { r.NameNetRewardPool = syncmapBigInt2mapStringBytes(bm->nameNetRewardPool); });
  tasks.emplace_back([&] { r.WitnessMapCommunitys = syncmap2mapStringAddress(bm->witnessMapCommunitys); });
  tasks.emplace_back([&] { r.CommunityMapLights = syncmap2mapStringAddress(bm->communityMapLights); });
  std::latch left(static_cast<std::ptrdiff_t>(tasks.size()));
  std::vector<std::function<void()>> guarded;
  guarded.reserve(tasks.size());
  for (auto& t : tasks) {
    guarded.emplace_back([&left, t = std::move(t)] {
      // Counted down however the task ends, so the wait below always ends.
      struct Done {
        std::latch& l;
        ~Done() { l.count_down(); }
      } done{left};
      t();
    });
  }
  utils::RunGuardedBatch(std::move(guarded));
  left.wait();
  return out;
}

RestoredLedger SnapshotChain::toBalanceManager(const go_protos::SnapshotBalanceManager* r,
                                               const std::shared_ptr<keystore::adapter::KeystoreInterface>& coinbase) {
  RestoredLedger out;
  out.Balance = std::make_unique<BalanceManager>();
  if (!r) return out;
  BalanceManager& bm = *out.Balance;
  toDespositSyncMap(r->DepositCommunity, bm.depositCommunity);
  toDespositSyncMap(r->DepositLight, bm.depositLight);
  toDespositSyncMap(r->DepositVote, bm.depositVote);
  mapStringUint2syncmap(r->CommunityVote, bm.communityVote);
  mapStringUint2syncmap(r->AddBlockNum, bm.addBlockNum);
  mapStringUint2syncmap(r->AddBlockReward, bm.addBlockReward);
  mapStringUint2syncmap(r->BlockIndex, bm.blockIndex);
  mapStringUint2syncmap(r->WitnessRatio, bm.witnessRatio);
  mapStringUint2syncmap(r->WitnessVote, bm.witnessVote);
  mapStringBytes2syncmapBigInt(r->WitnessRewardPool, bm.witnessRewardPool);
  mapStringBytes2syncmapBigInt(r->CommunityRewardPool, bm.communityRewardPool);
  mapStringBytes2syncmapBigInt(r->NameNetRewardPool, bm.nameNetRewardPool);
  mapStringAddress2syncmap(r->WitnessMapCommunitys, bm.witnessMapCommunitys);
  mapStringAddress2syncmap(r->CommunityMapLights, bm.communityMapLights);

  TxAveGas gas;
  if (r->TxAveGas) {
    const auto& all = r->TxAveGas->AllGas;
    std::copy_n(all.begin(), std::min(all.size(), gas.AllGas.size()), gas.AllGas.begin());
    gas.Index = r->TxAveGas->Index;
  }
  bm.SetTxAveGas(gas);

  mapStringUint2syncmap(r->LastVoteOp, bm.lastVoteOp);
  mapStringBytes2syncmapBigInt(r->AddrReward, bm.addrReward);
  toDespositFreeGasSyncMap(r->DepositFreeGas, bm.freeGasAddrSet);
  toDespositSyncMap(r->DepositWitness, bm.depositWitness);
  toOtherDepositSyncMap(r->OtherDeposit, bm.otherDeposit);

  // The node witness is the node's own witness deposit, whatever field 2
  // says; without a key store or coinbase the node has none.
  TxItem own;
  if (r->NodeWitness) {
    if (!r->NodeWitness->GetAddr().empty()) own.Addr = AddressCoin(r->NodeWitness->GetAddr());
    own.Value = r->NodeWitness->Value;
    own.VoteType = static_cast<uint16_t>(r->NodeWitness->VoteType);
    own.LockupHeight = r->NodeWitness->LockupHeight;
  }
  std::shared_ptr<keystore::adapter::AddressInfo> cb = coinbase ? coinbase->GetCoinbase() : nullptr;
  if (cb) {
    if (auto dep = bm.depositWitness.Load(cb->Addr.Bytes())) {
      own.Addr = dep->SelfAddr;
      own.Value = dep->Value;
      own.Name = dep->Name;
      bm.SetNodeWitness(std::make_shared<const TxItem>(std::move(own)));
    }
  }

  out.Backup = toWitnessBackup(r->WitnessBackup.get());
  bm.SetCountTotal(r->CountTotal);
  bm.lastDistributeHeight.store(r->LastDistributeHeight);
  return out;
}

}  // namespace zelb_chain::mining
