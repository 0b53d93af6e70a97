// The snapshot registry: the participants that turn their in-memory state
// into one record each, and `Save`, which writes those records, the snapshot
// height and every pending write of both chain stores at one block height.
//
// A save has one commit point, the state store's batch: beside the records
// and the state's pending writes it carries the main store's batch of the
// same height (its pending writes and its own height record) as one record.
// The main batch is written next, then that record is dropped. The open
// (`CheckSnapshotHeights`) writes a main batch the main store's height shows
// missing and drops the record, so a kill at any point leaves both stores
// before the save or after it.
//
// `Add`, `Save` and `Height` may run on any thread; `Save` runs while no
// other thread changes the chain state (participants read their live data).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "utils/error.h"
#include "zelb_chain/db/db.h"

namespace zelb_chain::mining::snapshot {

using utils::Error;
using utils::Result;
using utils::Status;

inline const Error& kErrNameExists = ::utils::ErrorConstant("snapshoter name is exist");
inline const Error& kErrHeightMismatch = ::utils::ErrorConstant("snapshot height mismatch");
inline const Error& kErrMainBatchUnreadable = ::utils::ErrorConstant("snapshot: the saved main store batch is unreadable");

class SnapshotMgr {
 public:
  virtual ~SnapshotMgr() = default;
  virtual Status SnapshotDeSerialize(const std::string& record) = 0;
  virtual std::string SnapshotName() const = 0;
  virtual Result<std::string> SnapshotSerialize() = 0;
};

// 0 by default; when set, heights below it + 3 * Witness_backup_group_new
// are not saved.
inline uint64_t SnapshotStartHeight = 0;

// The first participant of a name stays registered.
Status Add(std::shared_ptr<SnapshotMgr> mgr);
// Saves every participant's record and both overlays of the stores at the
// height, as one step.
Status Save(const db::Stores& stores, uint64_t height);
// Save without its interval and start-height rules, for a chain's first
// state (the genesis install), which must not reach the stores without its
// snapshot; still nothing at or below the last saved height.
Status SaveFirst(const db::Stores& stores, uint64_t height);
// The last saved height (pending overlay first); 0 when missing, short or
// unreadable.
uint64_t Height(const db::Stores& stores);
// At open, before the stores are read: a save stopped after its commit
// point is finished (its main batch written when the main store lacks it).
// Then the main store's snapshot height above the state store's, which only
// a save of the older order (main store first) leaves, is refused.
Status CheckSnapshotHeights(const db::Stores& stores);

// Drops every participant; for tests only.
void ResetForTest();

}  // namespace zelb_chain::mining::snapshot
