#include "zelb_chain/mining/snapshot/snapshot.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "rive2duraz/engine/log.h"
#include "rive2duraz/ntp/ntp.h"
#include "utils/codec.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/db/leveldb/snap.h"

namespace zelb_chain::mining::snapshot {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;

std::shared_mutex registry_mu;
std::map<std::string, std::shared_ptr<SnapshotMgr>>& Registry() {
  // Guarded by registry_mu; lives for the process.
  static auto* const registry = new std::map<std::string, std::shared_ptr<SnapshotMgr>>();
  return *registry;
}

uint64_t ReadHeight(db::leveldb::LevelDB* store) {
  if (store == nullptr) return 0;
  auto r = store->Get(cfg::DBKEY_snapshot_height);
  if (!r || !*r) return 0;
  return utils::BytesToUint64(**r);
}

// A duration as the chain's logs print one: the largest unit below it
// (ns, µs, ms, s) with up to nine decimals, trailing zeros dropped.
std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns < 0) return "-" + DurationText(-d);
  if (ns < 1000) return std::to_string(ns) + "ns";
  struct Unit {
    int64_t size;
    const char* name;
  };
  Unit u = ns < 1'000'000 ? Unit{1000, "µs"} : ns < 1'000'000'000 ? Unit{1'000'000, "ms"} : Unit{1'000'000'000, "s"};
  std::string frac = std::to_string(ns % u.size);
  int width = u.size == 1000 ? 3 : u.size == 1'000'000 ? 6 : 9;
  frac.insert(0, width - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(ns / u.size) + (frac.empty() ? "" : "." + frac) + u.name;
}

// Drops the main batch record of a save once the main store holds it.
Status DropMainBatch(db::leveldb::LevelDB& state) {
  const std::string key(cfg::DBKEY_snapshot_main_batch);
  if (auto st = state.Remove(key); !st) return st;
  return state.Commit({key});
}

Status Write(const db::Stores& stores, uint64_t height) {
  db::leveldb::LevelDB& main = *stores.main;
  db::leveldb::LevelDB& state = *stores.state;
  auto start = rive2duraz::ntp::GetNtpTime();
  const std::string heightBytes = utils::Uint64ToBytes(height);
  std::vector<db::leveldb::KVPair> pairs;
  pairs.push_back({std::string(cfg::DBKEY_snapshot_height), heightBytes});
  {
    std::shared_lock lock(registry_mu);
    for (const auto& [name, mgr] : Registry()) {
      auto rec = mgr->SnapshotSerialize();
      if (!rec) return utils::Fail(rec.error());
      pairs.push_back({std::string(cfg::DBKEY_snapshot) + name, std::move(*rec)});
    }
  }
  // The main store's overlay is state of this height too (height index,
  // removals, blooms, contract code, token locks and orders), with its own
  // height record. Its batch rides in the state store's batch, the one
  // commit point of the save, and goes to the main store after it.
  const std::vector<db::leveldb::KVPair> mainExtra = {{std::string(cfg::DBKEY_snapshot_height), heightBytes}};
  db::leveldb::PreparedWrite mainBatch;
  main.PrepareSnap(mainBatch, mainExtra);
  pairs.push_back({std::string(cfg::DBKEY_snapshot_main_batch), heightBytes + mainBatch.Records()});
  if (auto st = state.StoreSnap(pairs, db::leveldb::Emptying::AfterSuccess); !st) return st;
  // Past the commit point: a failure here leaves the record, which the next
  // open replays.
  if (auto st = main.StoreSnap(mainExtra, db::leveldb::Emptying::AfterSuccess, &mainBatch); !st) return st;
  if (auto st = DropMainBatch(state); !st) return st;

  Log().Info(">>>>>> Snapshot[保存] 快照成功,高度:{}", height);
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(rive2duraz::ntp::GetNtpTime() - start);
  Log().Info(">>>>>> Snapshot[诊断] Seq:{}, 内存快照+增量快照合并+清空增量快照耗时:{}", main.GetSeq(),
             DurationText(took));
  return {};
}

}  // namespace

Status Add(std::shared_ptr<SnapshotMgr> mgr) {
  std::string name = mgr->SnapshotName();
  std::unique_lock lock(registry_mu);
  if (!Registry().try_emplace(std::move(name), std::move(mgr)).second) return utils::Fail(kErrNameExists);
  return {};
}

uint64_t Height(const db::Stores& stores) { return ReadHeight(stores.state); }

Status CheckSnapshotHeights(const db::Stores& stores) {
  if (stores.main == nullptr || stores.state == nullptr) return utils::Fail(db::kErrStoreNotOpen);
  auto pending = stores.state->Get(cfg::DBKEY_snapshot_main_batch);
  if (!pending) return std::unexpected(pending.error());
  if (*pending) {
    if ((*pending)->size() < 8) return utils::Fail(kErrMainBatchUnreadable);
    const uint64_t height = utils::BytesToUint64(std::string_view(**pending).substr(0, 8));
    const uint64_t mainHeight = ReadHeight(stores.main);
    if (mainHeight > height) return utils::Fail(kErrHeightMismatch);
    if (mainHeight < height) {
      // The save's main batch carries the main store's height record: once
      // written, this branch is not taken again.
      auto batch = stores.main->NewBatch();
      db::leveldb::BatchHold hold(*batch);
      if (!batch->Load(std::string_view(**pending).substr(8))) return utils::Fail(kErrMainBatchUnreadable);
      if (auto st = batch->Commit(); !st) return st;
      Log().Info("snapshot at height {}: its main store batch written at open", height);
    }
    if (auto st = DropMainBatch(*stores.state); !st) return st;
  }
  if (ReadHeight(stores.main) > ReadHeight(stores.state)) return utils::Fail(kErrHeightMismatch);
  return {};
}

Status Save(const db::Stores& stores, uint64_t height) {
  if (stores.main == nullptr || stores.state == nullptr) return utils::Fail(db::kErrStoreNotOpen);
  uint64_t last = Height(stores);
  if (height - last < cfg::Settings().SnapshotMinInterval && last > cfg::Settings().SnapshotMinInterval) return {};
  if (SnapshotStartHeight != 0 &&
      height < SnapshotStartHeight + 3 * static_cast<uint64_t>(cfg::Witness_backup_group_new))
    return {};
  if (Height(stores) >= height) return {};
  return Write(stores, height);
}

Status SaveFirst(const db::Stores& stores, uint64_t height) {
  if (stores.main == nullptr || stores.state == nullptr) return utils::Fail(db::kErrStoreNotOpen);
  if (Height(stores) >= height) return {};
  return Write(stores, height);
}

void ResetForTest() {
  std::unique_lock lock(registry_mu);
  Registry().clear();
}

}  // namespace zelb_chain::mining::snapshot
