// A collection: documents spread over the database's partitions by id
// (partition id mod numParts), each partition with its index tables, one
// per index path, holding (index key -> document id) in the partition of
// the index key.
//
// Safe to share between threads. Locks, in the order they are taken: the
// database's schema lock (shared by document operations, exclusive by
// schema ones); for an update or delete the document's update lock, held
// across both steps; a partition's DataLock (released before the next); an
// insert's update lock, around its index step; one index table's Lock at a
// time. No DataLock holder waits for an update lock. Between the data step
// of a write and its index step the document can be read by id while its
// index entries are not (or no longer) there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docstore/data/hash_table.h"
#include "docstore/data/partition.h"
#include "docstore/db/doc.h"
#include "utils/error.h"

namespace docstore::db {

class DB;

inline const utils::Error& kErrClosed = ::utils::ErrorConstant("docstore: the collection is closed");
// Formats (filled by dberr::New, which wraps them) of the database's texts.
inline const utils::Error& kErrNilDoc = ::utils::ErrorConstant("Updating %d: input doc may not be nil");
inline const utils::Error& kErrIndexed = ::utils::ErrorConstant("Path %v is already indexed");
inline const utils::Error& kErrNotIndexed = ::utils::ErrorConstant("Path %v is not indexed");
inline const utils::Error& kErrColExists = ::utils::ErrorConstant("Collection %s already exists");
inline const utils::Error& kErrColMissing = ::utils::ErrorConstant("Collection %s does not exist");
inline const utils::Error& kErrDestExists = ::utils::ErrorConstant("Destination file %s already exists");

// An id with the failure of the operation that made it: Insert returns the
// new id also when the insert failed (the id then names no document).
struct IdResult {
  int64_t id = 0;
  std::optional<utils::Error> err;
  bool ok() const { return !err; }
};

using DocFun = std::function<bool(int64_t id, std::string_view doc)>;

class Col {
 public:
  Col(DB* db, std::string name);
  ~Col();
  Col(const Col&) = delete;
  Col& operator=(const Col&) = delete;

  const std::string& name() const { return name_; }

  utils::Status Index(const std::vector<std::string>& idxPath);
  utils::Status Unindex(const std::vector<std::string>& idxPath);
  std::vector<std::vector<std::string>> AllIndexes();

  IdResult Insert(const Object& doc);
  // Stores docJS exactly as given, after it decodes as an object.
  IdResult InsertBytes(std::string_view docJS);
  // A stored null reads as an empty object.
  utils::Result<Object> Read(int64_t id);
  // The stored JSON text followed by its padding spaces.
  utils::Result<std::string> ReadByte(int64_t id);
  // doc null: "Updating %d: input doc may not be nil".
  utils::Status Update(int64_t id, const Object* doc);
  utils::Status UpdateBytes(int64_t id, std::string_view docJS);
  // The function runs while the partition's DataLock is held: it must not
  // use the store.
  utils::Status UpdateFunc(int64_t id, const std::function<utils::Result<Object>(const Object& doc)>& update);
  utils::Status UpdateBytesFunc(int64_t id,
                                const std::function<utils::Result<std::string>(std::string_view doc)>& update);
  utils::Status Delete(int64_t id);

  // fun gets each id with a copy of its record's room bytes, once per entry
  // of the id tables, until it returns false.
  void ForEachDoc(const DocFun& fun);
  void ForEachDocInPage(int64_t page, int64_t total, const DocFun& fun);
  int64_t ApproxDocCount();
  int64_t Count();
  std::vector<int64_t> GetAllDocIds();

  // Scrubbing only: inserts doc under its own id, then indexes it.
  utils::Status InsertRecovery(int64_t id, const Object& doc);

  // The lower-case forms take the schema lock when placeSchemaLock is set.
  utils::Result<std::string> read(int64_t id, bool placeSchemaLock);
  void forEachDoc(const DocFun& fun, bool placeSchemaLock);
  int64_t approxDocCount(bool placeSchemaLock);
  int64_t count(bool placeSchemaLock);
  std::vector<int64_t> getAllDocIds(bool placeSchemaLock);

  // For the database (its schema lock held exclusively) and queries.
  utils::Status load();
  utils::Status close();
  utils::Status truncate();
  bool closed() const { return closed_.load(); }
  std::string dir() const;
  int64_t numParts() const { return static_cast<int64_t>(parts_.size()); }
  data::Partition& part(int64_t i) { return *parts_[static_cast<size_t>(i)]; }
  // The index table of idxName in partition i, or null.
  data::HashTable* indexTable(int64_t i, const std::string& idxName);
  const std::map<std::string, std::vector<std::string>>& indexPaths() const { return indexPaths_; }
  DB* db() const { return db_; }

 private:
  void indexDoc(int64_t id, const Object& doc);
  void unindexDoc(int64_t id, const Object& doc);
  // Index and unindex for each value doc has at path.
  void forIndexKeys(const Object& doc, const std::function<void(const std::string& idxName, int64_t key)>& fn);
  int64_t partDiv(bool placeSchemaLock);
  IdResult insertEncoded(std::string_view json, const Object& doc);
  utils::Status updateEncoded(int64_t id, std::string_view json, const Object* doc);

  DB* db_;
  std::string name_;
  // Set up by load, changed only under the exclusive schema lock.
  std::vector<std::unique_ptr<data::Partition>> parts_;
  std::vector<std::map<std::string, std::unique_ptr<data::HashTable>>> hts_;
  std::map<std::string, std::vector<std::string>> indexPaths_;
  std::atomic<bool> closed_{false};
};

// Makes a collection record for name in db and loads it from its directory.
utils::Result<std::shared_ptr<Col>> OpenCol(DB* db, const std::string& name);

}  // namespace docstore::db
