// The snapshot registry: the participants that turn their in-memory state
// into one record each, and `Save`, which writes those records, the snapshot
// height and every pending write of both chain stores at one block height.
//
// A save writes the main store's overlay first, with the main store's own
// snapshot height record, then the state store's batch with the records; a
// crash between the two leaves the main record higher, which
// `CheckSnapshotHeights` refuses at the next open.
//
// `Add`, `Save` and `Height` may run on any thread; `Save` runs while no
// other thread changes the chain state (participants read their live data).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "utils/error.h"

namespace zelb_chain::mining::snapshot {

using utils::Error;
using utils::Result;
using utils::Status;

inline const Error kErrNameExists{"snapshoter name is exist"};
inline const Error kErrHeightMismatch{"snapshot height mismatch"};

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
Status Save(uint64_t height);
// The last saved height (pending overlay first); 0 when missing, short or
// unreadable.
uint64_t Height();
// At open: the main store's snapshot height above the state store's means a
// save that did not finish.
Status CheckSnapshotHeights();

// Drops every participant; for tests only.
void ResetForTest();

}  // namespace zelb_chain::mining::snapshot
