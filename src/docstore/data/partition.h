// One share of a collection: the collection file and its id table (document
// id -> physical id), with DataLock over both and the per-document update
// locks that keep two writers of one document from interleaving their
// index changes.
//
// DataLock is for the caller (the database layer): writers hold it
// exclusively, readers and walks shared. LockUpdate and UnlockUpdate are
// safe from any thread; the rest expects the caller's DataLock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "docstore/data/collection.h"
#include "docstore/data/config.h"
#include "docstore/data/hash_table.h"
#include "utils/error.h"
#include "utils/thread_annotations.h"

namespace docstore::data {

class Partition {
 public:
  Config cfg;
  std::unique_ptr<Collection> col;
  std::unique_ptr<HashTable> lookup;
  ::utils::SharedMutex DataLock;

  utils::Result<int64_t> Insert(int64_t id, std::string_view data) REQUIRES(DataLock);
  // The record's room bytes: the document and its padding spaces.
  utils::Result<std::string> Read(int64_t id) const REQUIRES_SHARED(DataLock);
  utils::Status Update(int64_t id, std::string_view data) REQUIRES(DataLock);
  utils::Status Delete(int64_t id) REQUIRES(DataLock);

  // Waits until no one else holds the update lock of id, then holds it.
  void LockUpdate(int64_t id);
  // Only the holder unlocks.
  void UnlockUpdate(int64_t id);

  // Calls fun with each document of range partNum of totalPart of the id
  // table; false once fun asked to stop.
  bool ForEachDoc(int64_t partNum, int64_t totalPart,
                  const std::function<bool(int64_t id, std::string_view doc)>& fun) const
      REQUIRES_SHARED(DataLock);
  // The ids in the first of 24 (else 12, else 6) ranges, scaled up.
  int64_t ApproxDocCount() const REQUIRES_SHARED(DataLock);
  std::vector<int64_t> GetIds(int64_t partNum, int64_t totalPart) const REQUIRES_SHARED(DataLock);
  // Both files are attempted; a failure is logged and reported as dberr::ErrorIO.
  utils::Status Clear();
  utils::Status Close();

  // Update locks held now, for tests.
  size_t UpdateLocksHeld() const;

 private:
  std::optional<int64_t> FirstPhysID(int64_t id) const REQUIRES_SHARED(DataLock);

  mutable utils::Mutex exclUpdateLock;
  std::condition_variable exclUpdateFreed;  // notified when an id leaves exclUpdate
  std::set<int64_t> exclUpdate GUARDED_BY(exclUpdateLock);
};

utils::Result<std::unique_ptr<Partition>> OpenPartition(Config cfg, const std::string& colPath,
                                                        const std::string& lookupPath);

}  // namespace docstore::data
