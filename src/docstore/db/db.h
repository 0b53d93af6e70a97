// The document store's database: a directory of named collections that
// share one Config and one number of partitions. The directory keeps the
// number of partitions ("numparts"); every opening must ask for the same.
//
// Layout: <dir>/<name>/dat_<i> and id_<i> per partition i (and dat_<i>.inplace
// once a document of it was updated in place), and one directory
// per index, named by its path's segments joined with "!", holding one hash
// table file per partition; directories are owner-only.
//
// Durability: documents are written through shared memory views, so what an
// operation finished survives a killed process; nothing is flushed per
// write, so a power loss can lose recent writes. A kill during an insert
// leaves no document or the whole one; during an update, moving or in place,
// the old document or the new one, never a mix (an update in place keeps
// the new body in a redo file beside the collection file until it is
// copied, and the next opening finishes the copy); during a delete, the
// document or none.
//
// Safe to share between threads; see col.h for the locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "docstore/data/config.h"
#include "docstore/db/col.h"
#include "utils/error.h"
#include "utils/thread_annotations.h"

namespace docstore::db {

inline const utils::Error& kErrBadName = ::utils::ErrorConstant(
    "docstore: a collection or index name must be one directory name: not empty, \".\" or \"..\", without \"/\", "
    "\"!\" or NUL, and a collection's not beginning \"scrub-\"");
inline const utils::Error& kErrNumParts = ::utils::ErrorConstant("docstore: the database was made with another number of partitions");
inline constexpr std::string_view kNumPartsFile = "numparts";

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  utils::Status Create(const std::string& name);
  std::shared_ptr<Col> Use(const std::string& name);
  bool ColExists(const std::string& name);
  std::vector<std::string> AllCols();
  // The collection, created first when missing; a failed creation is
  // logged and returned.
  utils::Result<std::shared_ptr<Col>> ForceUse(const std::string& name);
  utils::Status Rename(const std::string& oldName, const std::string& newName);
  utils::Status Truncate(const std::string& name);
  utils::Status Scrub(const std::string& name);
  utils::Status Drop(const std::string& name);
  utils::Status Dump(const std::string& dest);
  utils::Status Close();

  const data::Config& config() const { return Config_; }
  const std::string& path() const { return path_; }
  int64_t numParts() const { return numParts_; }
  utils::SharedMutex& schemaLock() RETURN_CAPABILITY(schemaLock_) { return schemaLock_; }

  // Tests: runs at each named step of a scrub ("aside": the old directory
  // was moved aside, the rebuilt one not yet in place).
  std::function<void(std::string_view step)> scrubHook;

 private:
  friend utils::Result<std::unique_ptr<DB>> OpenDB(const std::string&, const data::Config&, int64_t);
  DB() = default;
  utils::Status create(const std::string& name) REQUIRES(schemaLock_);

  data::Config Config_;
  std::string path_;
  int64_t numParts_ = 1;
  utils::SharedMutex schemaLock_;
  std::map<std::string, std::shared_ptr<Col>> cols_ GUARDED_BY(schemaLock_);
};

// Opens (or makes) the database in dir with cfg and numParts (at least 1):
// keeps the number in the directory and refuses another one later, finishes
// a scrub a crash interrupted, and opens every collection directory.
utils::Result<std::unique_ptr<DB>> OpenDB(const std::string& dir, const data::Config& cfg, int64_t numParts);

// Nothing when name can be a collection (index: a segment) directory name.
utils::Status CheckName(const std::string& name, bool collection);

}  // namespace docstore::db
