// The chain's snapshot operations: the record from the live chain, and the
// restore that builds every object new and installs it only when the whole
// record was accepted.
#include <cassert>
#include <chrono>

#include "rive2duraz/engine/log.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/snapshot_chain.h"
#include "zelb_chain/mining/witness/witness_backup.h"

namespace zelb_chain::mining {

using rive2duraz::engine::Log;

namespace {

// Saving reads the live structures without their locks: only the import,
// under the work-mode lock, may call it.
void AssertWorkModeLockHeld([[maybe_unused]] Chain& chain) {
#ifndef NDEBUG
  WorkModeLock& lock = chain.WorkMode();
  if (lock.TryGetLock()) {
    lock.BackLock();
    assert(false && "a chain snapshot is saved only under the work-mode lock");
  }
#endif
}

}  // namespace

Result<std::string> Chain::SnapshotSerialize() {
  AssertWorkModeLockHeld(*this);
  ChainSnapshotSource src;
  ChainSnapshotCounters& c = src.Counters;
  c.No = No.load();
  c.StartingBlock = StartingBlock.load();
  c.StartBlockTime = StartBlockTime.load();
  auto cur = GetCurrent();
  c.CurrentBlock = cur->Height;
  c.CurrentBlockHash = cur->Hash;
  c.PulledStates = PulledStates.load();
  c.HighestBlock = HighestBlock.load();
  c.SyncBlockFinish = parts_->SyncBlockFinish.load();
  c.StopSyncBlock = static_cast<uint32_t>(parts_->StopSyncBlock.load());
  src.Witnesses = WitnessChain.get();
  src.Backup = WitnessBackup.get();
  src.Balance = Balance.get();
  return SnapshotChain::snapshotSerialize(src);
}

// The light record is the same record.
Result<std::string> Chain::LightSnapshotSerialize() { return SnapshotSerialize(); }

Status Chain::SnapshotDeSerialize(const std::string& record) { return restoreSnapshot(record, true); }

Status Chain::LightSnapshotDeSerialize(const std::string& record) { return restoreSnapshot(record, false); }

Status Chain::restoreSnapshot(const std::string& record, bool trim) {
  const auto start = std::chrono::steady_clock::now();
  struct Took {
    std::chrono::steady_clock::time_point start;
    size_t bytes;
    ~Took() {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      Log().Info(">>>>>> Snapshot[反序列化] 主链反序列化耗时(ms):{},字节:{}", ms, bytes);
    }
  } took{start, record.size()};

  if (!WitnessChain || !WitnessBackup || !Balance) return std::unexpected(kErrSnapshotInternal);
  auto restored = SnapshotChain::snapshotDeSerialize(record, trim, options_.Keystore);
  if (!restored) return std::unexpected(restored.error());

  // Everything is built: install. The registry, the ledger and the witness
  // chain keep their identities (the pool, the schedule, the process-wide
  // checks point to them) and take over the restored state; the pool thus
  // works with the restored ledger and registry.
  WitnessBackup->AdoptSnapshot(*restored->Backup);
  Balance->AdoptSnapshot(*restored->Ledger.Balance);
  RestoredWitnessChain& g = restored->Graph;
  WitnessChain->InstallRestored(std::move(g.Oldest), g.Current, std::move(g.NotGroup));
  const ChainSnapshotCounters& c = restored->Counters;
  SetCurrentBlock(c.CurrentBlock, c.CurrentBlockHash);
  PulledStates.store(c.PulledStates);
  HighestBlock.store(c.HighestBlock);
  No.store(c.No);
  StartingBlock.store(c.StartingBlock);
  StartBlockTime.store(c.StartBlockTime);
  parts_->StopSyncBlock.store(static_cast<int32_t>(c.StopSyncBlock));
  parts_->SyncBlockFinish.store(false);
  {
    std::lock_guard l(tempMu_);
    temp_.reset();
  }
  return {};
}

}  // namespace zelb_chain::mining
