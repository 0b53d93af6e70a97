// The ledger's part of the chain snapshot: the record field by field, the
// map families, and the rebuild of a ledger from a record.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <latch>
#include <limits>

#include <nlohmann/json.hpp>

#include "protort/forms.h"
#include "protort/json_read.h"
#include "protort/wire.h"
#include "rive2duraz/engine/log.h"
#include "utils/hex.h"
#include "utils/json_writer.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/ledger_steps.h"
#include "zelb_chain/mining/snapshot_chain.h"

namespace zelb_chain::mining {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

namespace {

template <class K, class V>
protort::FlatMap<K, V> SnapshotSortedTable(std::vector<std::pair<K, V>> entries) {
  return protort::FlatMap<K, V>(std::move(entries));
}

// Serves both widths of number table, a 16-bit value being widened to the record's 64 bits. A key
// whose value pointer is null is dropped here, unlike in the deposit tables, which keep such a
// key.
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

// Into a record that may hold an earlier entry: every field is set.
void FillDepositRecord(const DepositInfo& d, go_protos::DepositInfo& r) {
  r.WitnessAddr = d.WitnessAddr.Bytes();
  r.SelfAddr = d.SelfAddr.Bytes();
  r.Value = d.Value;
  r.Name = d.Name;
  r.Height = d.Height;
}

go_protos::DepositInfo SnapshotDepositRecord(const DepositInfo& d) {
  go_protos::DepositInfo r;
  FillDepositRecord(d, r);
  return r;
}

// One map field of the ledger's record written from a live table, as the
// generated code writes each entry: the field's key, the entry's length,
// the table key as field 1, the value as field 2, entries in ascending key
// order. keep(v) leaves out entries the record form leaves out; size(i, v)
// gives the value's bytes (its key and length included, 0 when absent) of
// the i-th kept entry, called once per entry in order; write(p, i, v)
// writes them backwards ending at p. size may cache what write needs.
template <class V, class H, class Keep, class Size, class Write>
std::string EncodeLedgerTable(const ShardedMap<std::string, V, H>& m, uint32_t field, Keep keep, Size size,
                              Write write) {
  std::string out;
  // Sizing and writing both run inside this callback, because all holds pointers to the table's
  // own entries and not copies of them.
  m.ReadAll([&](std::vector<const typename ShardedMap<std::string, V, H>::Entry*>& all) {
    // Filtering comes before the sort and both passes, so i means the same kept entry to size and
    // to write, and either may index a cache by it.
    std::erase_if(all, [&](const auto* e) { return !keep(e->second.get()); });
    // std::string compares bytes as unsigned values, so a key starting with 0xff sorts after one
    // starting with 'a'.
    std::sort(all.begin(), all.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    // The 2 is the wire type for length-delimited data. Field 10 gives 82, which fits one byte;
    // from field 16 on the key is at least 130 and takes two, so its size is computed for each
    // field.
    const uint64_t key = (uint64_t{field} << 3) | 2;
    size_t total = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      // The leading 1 is the tag byte of the table key. With a 25-byte key and a number below 128,
      // size gives 2, so elen is 1 + 26 + 2 = 29, and under field 3 the entry adds 1 + 1 + 29 = 31
      // bytes to total.
      const size_t elen = 1 + protort::LenPrefixedSize(all[i]->first.size()) + size(i, all[i]->second.get());
      total += protort::VarintSize(key) + protort::VarintSize(elen) + elen;
    }
    // GCC 12's library may hand the operation more room than asked for:
    // the size asked for is what counts.
    out.resize_and_overwrite(total, [&](char* buf, size_t) {
      // Filling from the end lets each length be written after the bytes it counts, without moving
      // them. The last entry therefore goes first, and e marks where the current entry ends so
      // that e - p is its length.
      char* p = buf + total;
      for (size_t i = all.size(); i-- > 0;) {
        char* e = p;
        p = write(p, i, all[i]->second.get());
        p = protort::PutLenPrefixedBack(p, all[i]->first);
        *--p = '\x0a';
        p = protort::PutVarintBack(p, static_cast<uint64_t>(e - p));
        p = protort::PutVarintBack(p, key);
      }
      if (p != buf) std::abort();  // the sizes are computed from the same values
      return total;
    });
  });
  return out;
}

// Only null leaves an entry out; a zero is written as its tag and one zero byte. As p moves
// backwards the value is put down before its tag, 0x10, which is field 2 as a varint: (2 << 3) |
// 0.
template <class T>
std::string EncodeUintTable(const ShardedMap<std::string, const T>& m, uint32_t field) {
  return EncodeLedgerTable(
      m, field, [](const T* v) { return v != nullptr; },
      [](size_t, const T* v) { return 1 + protort::VarintSize(static_cast<uint64_t>(*v)); },
      [](char* p, size_t, const T* v) {
        p = protort::PutVarintBack(p, static_cast<uint64_t>(*v));
        *--p = '\x10';
        return p;
      });
}

// Each amount is turned into bytes once, during sizing, and kept for the writing pass. size runs
// once per kept entry in ascending order, so bytes[i] belongs to entry i.
std::string EncodeBigIntTable(const ShardedMap<std::string, const BigInt>& m, uint32_t field) {
  std::vector<std::string> bytes;
  return EncodeLedgerTable(
      m, field, [](const BigInt* v) { return v != nullptr; },
      [&](size_t, const BigInt* v) {
        const std::string& b = bytes.emplace_back(db::BigToBytes(*v));
        // An amount without bytes, such as zero, keeps its key but gets no field 2; 256 has two
        // bytes and costs 1 + 1 + 2 = 4. The write step tests the same emptiness, so both passes
        // agree.
        return b.empty() ? size_t{0} : 1 + protort::LenPrefixedSize(b.size());
      },
      [&](char* p, size_t i, const BigInt*) {
        if (bytes[i].empty()) return p;
        p = protort::PutLenPrefixedBack(p, bytes[i]);
        *--p = '\x12';
        return p;
      });
}

// Values as records: one record filled again for each entry.
template <class V, class Rec, class H, class Fill>
std::string EncodeRecordTable(const ShardedMap<std::string, V, H>& m, uint32_t field, bool keepAbsent, Fill fill) {
  // One record serves both passes, so fill must set or clear each field: anything it left alone
  // would carry over from the entry handled before.
  Rec rec;
  std::vector<size_t> sizes;
  return EncodeLedgerTable(
      m, field, [&](const V* v) { return keepAbsent || v != nullptr; },
      [&](size_t i, const V* v) {
        if (!v) return size_t{0};
        fill(i, *v, rec);
        const size_t n = rec.Size();
        // Absent entries that were passed over are left at 0: with entries 0 and 2 present and 1
        // absent, sizes ends as {n0, 0, n2}.
        sizes.resize(i + 1);
        sizes[i] = n;
        return 1 + protort::VarintSize(n) + n;
      },
      [&](char* p, size_t i, const V* v) {
        if (!v) return p;
        // The writing pass runs from the last entry to the first, so the record holds some other
        // entry's values by now and has to be filled again.
        fill(i, *v, rec);
        char* q = rec.WriteBackward(p);
        // The space for this entry was reserved from sizes[i]. A value that encodes to another
        // length would shift everything in front of it, so the process ends here instead.
        if (static_cast<size_t>(p - q) != sizes[i]) std::abort();
        p = protort::PutVarintBack(q, static_cast<uint64_t>(p - q));
        *--p = '\x12';
        return p;
      });
}

// Inner keys of the other deposits: names are any bytes, and the JSON
// writer would replace bytes that are no UTF-8, so such a key (or one that
// starts with NUL, which marks the escaped form) goes as NUL and hex.
std::string OtherDepositKey(const std::string& k) {
  // The key "alice" passes unchanged, the bytes ff fe become NUL and "fffe", and NUL followed by
  // "abc" becomes NUL and "00616263". An unescaped key never starts with NUL, so the two forms
  // cannot collide.
  if (k.empty() || (k[0] != '\0' && utils::IsValidUtf8(k))) return k;
  return std::string(1, '\0') + utils::HexEncode(k);
}

// Undoes OtherDepositKey, telling the forms apart by the first byte. When the rest of a marked key
// is not hex the result is nullopt, and ParseOtherDepositJson then rejects the whole text.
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
  // With the 16-bit T, 65535 passes and 65536 is refused. For uint64_t the test is never true, as
  // u already has that type.
  if (u > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(u);
}

}  // namespace

// A null value becomes a key with an unset record, not a missing key. toDespositSyncMap turns the
// unset record back into null, so the set of listed addresses survives the round trip.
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

// The record holds 64 bits and the ledger 16, so the cast keeps the low 16 bits: 70000 comes back
// as 70000 - 65536 = 4464.
void SnapshotChain::mapStringUint2syncmap(const protort::FlatMap<std::string, uint64_t>& r,
                                          ShardedMap<std::string, const uint16_t>& out) {
  for (const auto& [k, v] : r) out.Store(k, std::make_shared<const uint16_t>(static_cast<uint16_t>(v)));
}

// Only the magnitude is kept: -77 becomes the byte 0x4d and reads back as 77, and 0 becomes empty
// bytes. Null amounts are left out.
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

// A null list is dropped, while a list with no addresses stays as a key with an empty record. On
// the way back an unset record gives an empty list, so the restored table holds no null.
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
    const FreeGasTable& m) {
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

// An unset record is skipped, as there is no owner or deposit to build an entry from. Each other
// one gets a new FreeGasEntry that starts from the recorded count.
void SnapshotChain::toDespositFreeGasSyncMap(const FreeGasRecords& r, FreeGasTable& out) {
  for (const auto& [k, v] : r) {
    if (!v) continue;
    out.Store(k, std::make_shared<FreeGasEntry>(
                     DepositFreeGasItem{AddressCoin(v->GetOwner()), v->Deposit, v->DepositHeight, v->LimitCount}));
  }
}

std::string SnapshotChain::OtherDepositJson(std::vector<std::pair<std::string, std::shared_ptr<const TxItem>>> items) {
  // Sorting makes the text independent of the order in which the table yielded its items. It uses
  // the raw key bytes, before escaping, so ff fe comes after "alice" although its escaped form
  // begins with NUL.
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
    // The address is binary, so it goes as Base64. Null stands for an item without one, and
    // ParseOtherDepositJson then leaves Addr unset.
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

// Works all or nothing: one bad key, address or number makes the whole text undecodable, so the
// caller never stores half a table.
std::optional<std::vector<std::pair<std::string, TxItem>>> SnapshotChain::ParseOtherDepositJson(std::string_view text) {
  // The last argument turns exceptions off, so bad text gives a discarded value for the next line
  // to test and not a throw.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::vector<std::pair<std::string, TxItem>> out;
  out.reserve(doc.size());
  for (const auto& [key, v] : doc.items()) {
    auto k = OtherDepositKeyBack(key);
    if (!k) return std::nullopt;
    TxItem item;
    // The key is kept with a default item, so an entry that OtherDepositJson wrote as null comes
    // back as an item and not as a null pointer.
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
    // Lets one loop read numbers of two widths. Exactly one of u64 and u16 is set in each row, and
    // it selects both the target and the range check. A member missing from the JSON leaves its
    // target as it was.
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

// Yields at most one entry, under the account class. With no names the map stays empty and does
// not hold an empty JSON object.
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
    // Decoding comes before the class check, so bad text of another class is logged too. Either
    // way the loop goes on, and the remaining classes are still read.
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

namespace {

// The ledger's scalars, node witness, gas ring and other deposits.
void LedgerSmallParts(const BalanceManager& bm, go_protos::SnapshotBalanceManager& r) {
  if (auto own = bm.GetDepositIn()) {
    auto& n = r.NodeWitness.Emplace();
    if (own->Addr) n.Addr = own->Addr->Bytes();
    n.Value = own->Value;
    n.VoteType = own->VoteType;
    n.LockupHeight = own->LockupHeight;
    n.Name = own->Name;
  }
  r.OtherDeposit = SnapshotChain::toSnapshotOtherDeposit(bm.otherDeposit);
  {
    // Ring and index are both taken from this one returned value, not from two reads of the
    // ledger. The field is set even for a ledger that has no gas recorded.
    const TxAveGas gas = bm.GetTxAveGas();
    auto& g = r.TxAveGas.Emplace();
    g.AllGas.assign(gas.AllGas.begin(), gas.AllGas.end());
    g.Index = gas.Index;
  }
  r.CountTotal = bm.CountTotal();
  r.LastDistributeHeight = bm.lastDistributeHeight.load();
}

}  // namespace

// Builds the ledger as a record with its tables in memory; LedgerEncoding produces the marshalled
// bytes of the same record without that step. A null ledger gives an unset record, which differs
// from the record of an empty ledger.
protort::Nested<go_protos::SnapshotBalanceManager> SnapshotChain::toSnapshotBalanceManager(
    const BalanceManager* bm, const WitnessBackup* backup) {
  protort::Nested<go_protos::SnapshotBalanceManager> out;
  if (!bm) return out;
  go_protos::SnapshotBalanceManager& r = out.Emplace();
  // On this thread: the small parts and the ones the other tables do not
  // outweigh.
  LedgerSmallParts(*bm, r);
  r.WitnessBackup = toSnapshotWitnessBackup(backup);
  r.AddBlockNum = syncmap2mapStringUint(bm->addBlockNum);
  r.AddBlockReward = syncmap2mapStringUint(bm->addBlockReward);
  r.BlockIndex = syncmap2mapStringUint(bm->blockIndex);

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
  // The count is fixed before the first task starts, so a task that ends at once cannot release
  // the wait early.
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
  // The tasks hold references to locals of this call, so it must not return while one of them is
  // still running.
  left.wait();
  return out;
}

// Starts one pool task per table; AppendField later joins their results. The tasks read the ledger
// by reference and write into this object, so bm must outlive the object, and the object must stay
// in place until they end.
SnapshotChain::LedgerEncoding::LedgerEncoding(const BalanceManager& bm) : bm_(bm) {
  auto deposits = [](const ShardedMap<std::string, const DepositInfo>& m, uint32_t field) {
    return EncodeRecordTable<const DepositInfo, go_protos::DepositInfo>(
        m, field, true, [](size_t, const DepositInfo& d, go_protos::DepositInfo& r) { FillDepositRecord(d, r); });
  };
  auto addresses = [](const ShardedMap<std::string, const BalanceManager::Addresses>& m, uint32_t field) {
    return EncodeRecordTable<const BalanceManager::Addresses, go_protos::Addresses>(
        m, field, false, [](size_t, const BalanceManager::Addresses& v, go_protos::Addresses& r) {
          // Shrinking drops addresses that a longer list left in the reused record, and the loop
          // overwrites the others.
          r.Addresses_.resize(v.size());
          for (size_t k = 0; k < v.size(); ++k) r.Addresses_[k] = v[k].Bytes();
        });
  };
  // The count left changes under the pool's uses: read once per entry.
  auto freeGas = [](const FreeGasTable& m, uint32_t field) {
    std::vector<uint64_t> counts;
    return EncodeRecordTable<FreeGasEntry, go_protos::DepositFreeGas>(
        m, field, false, [&](size_t i, const FreeGasEntry& v, go_protos::DepositFreeGas& r) {
          // Absent entries are not kept, so sizing visits i = 0, 1, 2 without gaps and reads each
          // count just when i equals the size. The writing pass finds counts full and uses the
          // stored number. A live count going from 128 to 127 in between would otherwise need one
          // byte less than was reserved.
          if (i == counts.size()) counts.push_back(v.LimitCount());
          r.Owner = v.Owner.Bytes();
          r.Deposit = v.Deposit;
          r.DepositHeight = v.DepositHeight;
          r.LimitCount = counts[i];
        });
  };
  // In field order; Finish puts the small parts between them.
  const BalanceManager* b = &bm;
  // The position in this list is the index into tables_, and AppendField picks the tables up by
  // position alone. A new table must go in at its field's place, with kTables and the order list
  // there changed to match.
  std::array<std::function<std::string()>, kTables> make{
      [b] { return EncodeUintTable(b->witnessVote, 3); },
      [b, deposits] { return deposits(b->depositCommunity, 4); },
      [b, deposits] { return deposits(b->depositLight, 5); },
      [b, deposits] { return deposits(b->depositVote, 6); },
      [b] { return EncodeUintTable(b->communityVote, 7); },
      [b] { return EncodeUintTable(b->addBlockNum, 9); },
      [b] { return EncodeUintTable(b->addBlockReward, 10); },
      [b] { return EncodeUintTable(b->blockIndex, 11); },
      [b] { return EncodeUintTable(b->witnessRatio, 12); },
      [b] { return EncodeBigIntTable(b->witnessRewardPool, 14); },
      [b] { return EncodeBigIntTable(b->communityRewardPool, 15); },
      [b] { return EncodeBigIntTable(b->nameNetRewardPool, 16); },
      [b, addresses] { return addresses(b->witnessMapCommunitys, 17); },
      [b, addresses] { return addresses(b->communityMapLights, 18); },
      [b] { return EncodeUintTable(b->lastVoteOp, 20); },
      [b, deposits] { return deposits(b->depositWitness, 22); },
      [b] { return EncodeBigIntTable(b->addrReward, 23); },
      [b, freeGas] { return freeGas(b->freeGasAddrSet, 25); },
  };
  std::vector<std::function<void()>> tasks;
  tasks.reserve(kTables);
  for (size_t i = 0; i < kTables; ++i) {
    tasks.emplace_back([this, i, f = std::move(make[i])] {
      // Counted down however the task ends, so the wait always ends.
      struct Done {
        std::latch& l;
        ~Done() { l.count_down(); }
      } done{left_};
      tables_[i] = f();
      // Set only after f has returned, so a task that threw leaves it false and AppendField can
      // report the failure. It also comes before the count down, so whoever passes the wait sees
      // the final flag.
      done_[i] = true;
    });
  }
  utils::RunGuardedBatch(std::move(tasks));
}

// Running tasks still write to members of this object, so destruction waits for them even when
// AppendField was never called.
SnapshotChain::LedgerEncoding::~LedgerEncoding() { wait(); }

void SnapshotChain::LedgerEncoding::wait() {
  if (waited_) return;
  left_.wait();
  waited_ = true;
}

// Appends the ledger to out as one length-delimited field. If a table's task failed, the error is
// returned before out is touched. The tables are emptied at the end, so an object serves one
// successful call.
utils::Status SnapshotChain::LedgerEncoding::AppendField(const WitnessBackup* backup, uint32_t field,
                                                         std::string& out) {
  // The small parts, each group of fields between two tables a record of
  // its own: a record writes its fields in field order, so the pieces
  // joined in field order are the whole record's encoding.
  go_protos::SnapshotBalanceManager all;
  LedgerSmallParts(bm_, all);
  // The groups hold fields 1 and 2, then 8, 13, 19 and 24. A field put into the wrong group would
  // land out of order in the joined bytes.
  std::array<go_protos::SnapshotBalanceManager, 5> small;
  small[0].CountTotal = all.CountTotal;
  small[0].NodeWitness = std::move(all.NodeWitness);
  small[1].WitnessBackup = toSnapshotWitnessBackup(backup);
  small[2].LastDistributeHeight = all.LastDistributeHeight;
  small[3].TxAveGas = std::move(all.TxAveGas);
  small[4].OtherDeposit = std::move(all.OtherDeposit);
  std::array<std::string, 5> parts;
  for (size_t i = 0; i < parts.size(); ++i) parts[i] = small[i].Marshal();

  wait();
  for (bool d : done_) {
    if (!d) return utils::Fail(kErrSnapshotInternal);
  }
  // Fields 1-2, 3-7, 8, 9-12, 13, 14-18, 19, 20-23, 24, 25.
  const std::array<std::pair<const std::string*, size_t>, 10> order{{
      {&parts[0], 0}, {nullptr, 5}, {&parts[1], 0}, {nullptr, 4}, {&parts[2], 0},
      {nullptr, 5}, {&parts[3], 0}, {nullptr, 3}, {&parts[4], 0}, {nullptr, 1},
  }};
  size_t total = 0;
  for (const auto& s : parts) total += s.size();
  for (const auto& t : tables_) total += t.size();
  char head[20];  // two varints of at most ten bytes
  char* end = head + sizeof(head);
  // Built backwards like the tables: the length first, then the key in front of it. Field 10 gives
  // the single key byte 0x52; field 2000 gives 16002, which takes two bytes.
  char* p = protort::PutVarintBack(end, total);
  p = protort::PutVarintBack(p, (uint64_t{field} << 3) | 2);
  out.reserve(out.size() + static_cast<size_t>(end - p) + total);
  out.append(p, end);
  // Runs on across the groups: the counts 5 + 4 + 5 + 3 + 1 use up tables 0 to 17, one for each
  // function in the constructor's list.
  size_t next = 0;
  for (const auto& [part, tables] : order) {
    if (part) out += *part;
    for (size_t k = 0; k < tables; ++k) out += tables_[next++];
  }
  for (auto& t : tables_) std::string().swap(t);
  return {};
}

// Returns a ledger in every case: a null record gives an empty one with new steps, before the key
// store is looked at.
RestoredLedger SnapshotChain::toBalanceManager(const go_protos::SnapshotBalanceManager* r,
                                               const std::shared_ptr<keystore::adapter::KeystoreInterface>& coinbase) {
  RestoredLedger out;
  out.Balance = std::make_unique<BalanceManager>(NewLedgerSteps());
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
    // Copies no more than the ring can hold: of 150 recorded values the first 100 are taken, and
    // with 10 the other 90 slots keep their initial value.
    std::copy_n(all.begin(), std::min(all.size(), gas.AllGas.size()), gas.AllGas.begin());
    gas.Index = r->TxAveGas->Index;
  }
  bm.SetTxAveGas(gas);

  mapStringUint2syncmap(r->LastVoteOp, bm.lastVoteOp);
  mapStringBytes2syncmapBigInt(r->AddrReward, bm.addrReward);
  toDespositFreeGasSyncMap(r->DepositFreeGas, bm.freeGasAddrSet);
  // This table must be filled before the node witness is worked out below, because that step looks
  // the coinbase up in it.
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
      // Address, value and name come from the deposit. VoteType and LockupHeight stay as the
      // record gave them, since a deposit carries neither.
      own.Addr = dep->SelfAddr;
      own.Value = dep->Value;
      own.Name = dep->Name;
      // Reached only when the coinbase has a witness deposit; on the other paths the recorded
      // values in own are dropped.
      bm.SetNodeWitness(std::make_shared<const TxItem>(std::move(own)));
    }
  }

  out.Backup = toWitnessBackup(r->WitnessBackup.get());
  bm.SetCountTotal(r->CountTotal);
  bm.lastDistributeHeight.store(r->LastDistributeHeight);
  return out;
}

}  // namespace zelb_chain::mining
