// Frozen totals and the index of amounts by the height (or second) that
// releases them, in the state store. Called from the counting thread only.
#include <map>

#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"

namespace zelb_chain::mining {
namespace {

using rive2duraz::engine::Log;
namespace cfg = zelb_chain::config;

std::string FrozenKey(std::string_view prefix, std::string_view id) {
  std::string k(prefix);
  k += id;
  return k;
}

std::string FrozenIndexKey(uint64_t height) {
  return FrozenKey(cfg::DBKEY_hash_key_block_height, utils::Uint64ToBytes(height));
}

}  // namespace

Result<std::vector<uint64_t>> getAddrFrozenValues(const db::Stores& stores, const std::vector<std::string>& keys) {
  auto r = stores.state->MGet(keys);
  if (!r) return utils::Fail(r.error());
  std::vector<uint64_t> out;
  out.reserve(r->size());
  for (const auto& v : *r) out.push_back(v ? utils::BytesToUint64(*v) : 0);
  return out;
}

Status handleFrozenHeightBalance(const db::Stores& stores, const std::map<std::string, std::vector<FrozenValue>>& table) {
  if (table.empty()) return {};
  std::vector<std::string> keys;
  keys.reserve(table.size());
  std::map<uint64_t, std::vector<FrozenHeightValue>> byHeight;
  for (const auto& [addr, list] : table) {
    keys.push_back(FrozenKey(cfg::DBKEY_addr_frozen_value, addr));
    // Amounts frozen until a second go into the index under that second, so
    // that a block past it releases them.
    for (const auto& v : list) {
      if (v.Value <= 0) continue;
      byHeight[v.FrozenHeight].push_back(FrozenHeightValue{.Addr = addr, .Value = static_cast<uint64_t>(v.Value)});
    }
  }
  auto old = getAddrFrozenValues(stores, keys);
  if (!old) {
    // Writing the index without the totals would release more than was
    // ever counted as frozen.
    Log().Error("frozen totals read failed: {}", old.error().message());
    return utils::Fail(old.error());
  }
  std::vector<db::leveldb::KVPair> pairs;
  pairs.reserve(keys.size());
  size_t i = 0;
  for (const auto& [addr, list] : table) {
    uint64_t total = (*old)[i];
    for (const auto& v : list) {
      // A negative amount lowers the total, never below 0.
      uint64_t mag = v.Value < 0 ? 0 - static_cast<uint64_t>(v.Value) : static_cast<uint64_t>(v.Value);
      total = v.Value < 0 ? (total > mag ? total - mag : 0) : total + mag;
    }
    pairs.push_back({keys[i], utils::Uint64ToBytes(total)});
    ++i;
  }
  if (auto st = stores.state->MSet(pairs); !st) {
    Log().Error("frozen totals write failed: {}", st.error().message());
    return st;
  }
  if (byHeight.empty()) return {};
  return AddFrozenHeightForAddrValues(stores, byHeight);
}

Status AddFrozenHeightForAddrValues(const db::Stores& stores,
                                    const std::map<uint64_t, std::vector<FrozenHeightValue>>& table) {
  std::vector<db::leveldb::KFVPair> records;
  records.reserve(table.size());
  for (const auto& [height, list] : table) {
    std::string key = FrozenIndexKey(height);
    std::vector<std::string> fields;
    fields.reserve(list.size());
    for (const auto& e : list) fields.push_back(e.Addr);
    auto cur = stores.state->HMget(key, fields);
    if (!cur) return utils::Fail(cur.error());
    // Several entries of one address under one height add up.
    std::map<std::string, uint64_t> sums;
    std::vector<std::string> order;
    for (size_t i = 0; i < list.size(); ++i) {
      auto [it, fresh] = sums.try_emplace(list[i].Addr, 0);
      if (fresh) {
        const auto& v = (*cur)[i];
        it->second = v ? utils::BytesToUint64(*v) : 0;
        order.push_back(list[i].Addr);
      }
      it->second += list[i].Value;
    }
    db::leveldb::KFVPair rec{.Key = std::move(key), .Values = {}};
    for (const auto& a : order) rec.Values.push_back({a, utils::Uint64ToBytes(sums[a])});
    records.push_back(std::move(rec));
  }
  return stores.state->HKMset(records);
}

Status unFrozenHeight(const db::Stores& stores, uint64_t height) {
  auto sched = db::GetFrozenHeightForAddrValue(stores, height);
  if (!sched) {
    Log().Error("GetFrozenHeight error:{}", sched.error().message());
    return utils::Fail(sched.error());
  }
  if (sched->empty()) return {};
  std::vector<std::string> valueKeys, frozenKeys;
  for (const auto& e : *sched) {
    valueKeys.push_back(FrozenKey(cfg::DBKEY_addr_value, e.Addr));
    frozenKeys.push_back(FrozenKey(cfg::DBKEY_addr_frozen_value, e.Addr));
  }
  auto balances = stores.state->MGet(valueKeys);
  auto totals = getAddrFrozenValues(stores, frozenKeys);
  if (!balances || !totals) {
    // Half a release would either mint or lose the amounts.
    const auto& e = !balances ? balances.error() : totals.error();
    Log().Error("GetFrozenHeight error:{}", e.message());
    return utils::Fail(e);
  }
  std::map<std::string, uint64_t> next;
  std::vector<db::leveldb::KVPair> frozen;
  for (size_t i = 0; i < sched->size(); ++i) {
    const auto& e = (*sched)[i];
    const auto& b = (*balances)[i];
    next[e.Addr] = (b ? utils::BytesToUint64(*b) : 0) + e.Value;
    uint64_t t = (*totals)[i];
    frozen.push_back({frozenKeys[i], utils::Uint64ToBytes(t > e.Value ? t - e.Value : 0)});
  }
  // The schedule goes only once both the credit and the lowered totals are
  // written; otherwise a later block releases it again.
  if (auto st = db::SetNotSpendBalances(stores, next); !st) {
    Log().Error("unfrozen balances write failed: {}", st.error().message());
    return st;
  }
  if (auto st = stores.state->MSet(frozen); !st) {
    Log().Error("unfrozen totals write failed: {}", st.error().message());
    return st;
  }
  if (auto st = db::RemoveFrozenHeightForAddrValue(stores, height, 0); !st) {
    Log().Error("unfrozen schedule removal failed: {}", st.error().message());
    return st;
  }
  return {};
}

}  // namespace zelb_chain::mining
