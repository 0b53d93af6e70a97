/*
 * Stores documents under their ids by joining two files: the collection holds the records, and the
 * hash table maps a document id to the record's physical id. Calls by id first look up the
 * physical id and then go to the record, while walks and counts start from the hash table's
 * ranges. Changes to both files are ordered so that an interruption between them leaves a readable
 * or harmless state. Update locks are a separate set of ids with its own mutex, independent of
 * DataLock.
 */
#include "docstore/data/partition.h"

#include "docstore/dberr/dberr.h"
#include "docstore/dslog/dslog.h"

namespace docstore::data {

utils::Result<std::unique_ptr<Partition>> OpenPartition(Config cfg, const std::string& colPath,
                                                        const std::string& lookupPath) {
  // Done on the local copy before anything opens, so the partition and both files work with the
  // same derived values.
  cfg.CalculateConfigConstants();
  auto p = std::make_unique<Partition>();
  p->cfg = cfg;
  auto col = OpenCollection(cfg, colPath);
  if (!col) return utils::Fail(col.error());
  p->col = std::move(*col);
  auto ht = OpenHashTable(cfg, lookupPath);
  if (!ht) return utils::Fail(ht.error());
  p->lookup = std::move(*ht);
  return p;
}

std::optional<int64_t> Partition::FirstPhysID(int64_t id) const {
  // A limit of 1 ends the chain walk at the first match.
  auto vals = lookup->Get(id, 1);
  if (vals.empty()) return std::nullopt;
  return vals[0];
}

utils::Result<int64_t> Partition::Insert(int64_t id, std::string_view data) {
  // The record goes in first because its physical id, the value for the table, is known only
  // afterwards.
  auto phys = col->Insert(data);
  if (!phys) return phys;
  if (auto st = lookup->Put(id, *phys); !st) return utils::Fail(st.error());
  return phys;
}

utils::Result<std::string> Partition::Read(int64_t id) const {
  auto phys = FirstPhysID(id);
  std::optional<std::string> doc;
  if (phys) doc = col->Read(*phys);
  // An id without an entry and an entry whose record can't be read give the same error.
  if (!doc) return utils::Fail(dberr::New(dberr::ErrorNoDoc, {std::to_string(id)}));
  return std::move(*doc);
}

utils::Status Partition::Update(int64_t id, std::string_view data) {
  auto phys = FirstPhysID(id);
  if (!phys) return utils::Fail(dberr::New(dberr::ErrorNoDoc, {std::to_string(id)}));
  // A moved document is entered under its new record before the old entry
  // goes and before the old record is retired: a kill in between leaves the
  // old or the new version readable, never none.
  auto newID = col->Update(*phys, data, [&](int64_t moved) -> utils::Status {
    // Runs when the document moves. If the Put fails, the old entry is still in place and the
    // error is handed back to the collection's Update.
    if (auto st = lookup->Put(id, moved); !st) return st;
    lookup->Remove(id, *phys);
    return {};
  });
  if (!newID) return utils::Fail(newID.error());
  return {};
}

utils::Status Partition::Delete(int64_t id) {
  auto phys = FirstPhysID(id);
  if (!phys) return utils::Fail(dberr::New(dberr::ErrorNoDoc, {std::to_string(id)}));
  // The entry goes first: a kill in between leaves an unreachable record,
  // not an entry that counts a document no one can read.
  lookup->Remove(id, *phys);
  (void)col->Delete(*phys);
  return {};
}

void Partition::LockUpdate(int64_t id) {
  utils::MutexLock lock(exclUpdateLock);
  // Not reentrant: a thread that locks an id it already holds waits for itself. Waiting releases
  // the mutex, so other ids can still be locked and unlocked.
  exclUpdateFreed.wait(lock.Native(), [&]() REQUIRES(exclUpdateLock) { return !exclUpdate.contains(id); });
  exclUpdate.insert(id);
}

void Partition::UnlockUpdate(int64_t id) {
  {
    utils::MutexLock lock(exclUpdateLock);
    exclUpdate.erase(id);
  }
  // Waiters for different ids share this one condition, so waking a single thread could pick one
  // whose id is still held. The mutex is released first so that a woken thread can take it at
  // once.
  exclUpdateFreed.notify_all();
}

size_t Partition::UpdateLocksHeld() const {
  utils::MutexLock lock(exclUpdateLock);
  return exclUpdate.size();
}

bool Partition::ForEachDoc(int64_t partNum, int64_t totalPart,
                           const std::function<bool(int64_t, std::string_view)>& fun) const {
  auto [ids, physIDs] = lookup->GetPartition(partNum, totalPart);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto doc = col->Read(physIDs[i]);
    // An entry without a readable record is skipped and does not end the walk.
    if (!doc) continue;
    if (!fun(ids[i], *doc)) return false;
  }
  return true;
}

int64_t Partition::ApproxDocCount() const {
  // Starts with the smallest sample and widens it when empty: 5 ids in the first of 24 ranges give
  // 120, while none there but 2 in the first of 12 give 24. A result of 0 says only that the first
  // sixth holds no ids.
  for (int64_t totalPart : {24, 12, 6}) {
    int64_t n = static_cast<int64_t>(lookup->GetPartitionIds(0, totalPart).size());
    if (n > 0) return n * totalPart;
  }
  return 0;
}

std::vector<int64_t> Partition::GetIds(int64_t partNum, int64_t totalPart) const {
  return lookup->GetPartitionIds(partNum, totalPart);
}

utils::Status Partition::Clear() {
  utils::Status result;
  if (auto st = col->Clear(); !st) {
    dslog::CritNoRepeat("Failed to clear {}: {}", col->file->Path, st.error().message());
    // Both failures map to one general error; the cause and the path are found only in the log.
    result = utils::Fail(dberr::New(dberr::ErrorIO));
  }
  if (auto st = lookup->Clear(); !st) {
    dslog::CritNoRepeat("Failed to clear {}: {}", lookup->file->Path, st.error().message());
    result = utils::Fail(dberr::New(dberr::ErrorIO));
  }
  return result;
}

utils::Status Partition::Close() {
  utils::Status result;
  if (auto st = col->Close(); !st) {
    dslog::CritNoRepeat("Failed to close {}: {}", col->file->Path, st.error().message());
    result = utils::Fail(dberr::New(dberr::ErrorIO));
  }
  // Reached even when the collection failed to close, so one bad file does not keep the other
  // open.
  if (auto st = lookup->Close(); !st) {
    dslog::CritNoRepeat("Failed to close {}: {}", lookup->file->Path, st.error().message());
    result = utils::Fail(dberr::New(dberr::ErrorIO));
  }
  return result;
}

}  // namespace docstore::data
