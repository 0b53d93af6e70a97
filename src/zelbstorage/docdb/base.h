// The storage client's local tables over the document store: what every
// table shares (`Base`), the process-wide database handle the host sets
// (`engineDB`), records turned into store maps, and auto-increment ids kept
// in a counter collection "<table>maxid" of documents {"maxid": name,
// "id": last id}.
//
// A table object is a plain value made per use; copies share its handles.
// Every operation may run on many threads at once: single documents are
// atomic under the store's locks, a counter advances in one read-change-
// write under its partition's lock, and the counter lock is the table's
// (its database and name), so two objects over one table never hand out
// one id twice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docstore/db/db.h"
#include "docstore/db/doc.h"
#include "docstore/db/query.h"
#include "utils/error.h"

namespace zelbstorage::docdb {

using docstore::db::IdResult;
using docstore::db::IdSet;
using docstore::db::List;
using docstore::db::Object;
using docstore::db::Value;

inline const utils::Error& ErrNotFound = ::utils::ErrorConstant("not found");
inline const utils::Error& kErrConnectionNotInit = ::utils::ErrorConstant("connection not init");

inline constexpr std::string_view kMaxIdSuffix = "maxid";
inline constexpr std::string_view kMaxIdField = "maxid";
inline constexpr std::string_view kIdField = "id";

// The database the settings, upload and deposit tables use; none until the
// host that opens the store sets it.
void SetEngineDB(std::shared_ptr<docstore::db::DB> db);
std::shared_ptr<docstore::db::DB> EngineDB();

// An exact integer value for a store map: a number that keeps its digits,
// so 64-bit values survive the write.
Value IntValue(int64_t n);
Value UintValue(uint64_t n);
// A whole number read from a stored value (its kept digits when exact,
// else the double truncated); none for anything but a number.
std::optional<int64_t> WholeNumber(const Value& v);

// A record's own fields as a store map, every number exact (the map a JSON
// round trip with numbers kept as their digits would give).
template <typename Record>
Object StructToMap(const Record& record) {
  return record.ToMap();
}

struct Base {
  std::shared_ptr<docstore::db::DB> Engine;
  std::shared_ptr<docstore::db::Col> Col;
  std::shared_ptr<docstore::db::Col> ColIndexMaxId;
  std::string Table;
  std::vector<std::string> Index;
  // Shared by every object over Table in Engine's directory.
  std::shared_ptr<std::shared_mutex> lock;

  // Sets Table, Index and the table's lock over Engine.
  void SetTable(std::string table, std::vector<std::string> index);

  utils::Status CreateAndIndex();
  utils::Status CreateAndIndexAutoId();
  void Use();
  utils::Status DropTable();

  // One document whose field equals value, or 0.
  utils::Result<int64_t> FindDocId(const std::string& field, const Value& value);
  utils::Result<std::vector<int64_t>> FindDocIds(const std::string& field, const Value& value);
  // The document FindDocId finds, with its id, decoded from the one read
  // the lookup made (numbers keep their digits); none when there is none.
  utils::Result<std::optional<std::pair<int64_t, Object>>> FindDoc(const std::string& field, const Value& value);
  utils::Result<IdSet> FindKvDocIds(const std::string& category, const std::string& key);
  utils::Result<int64_t> FindKvDocId(const std::string& category, const std::string& key);

  // None (no failure) when the document does not exist.
  utils::Result<std::optional<Object>> Read(int64_t id);
  utils::Result<std::optional<std::string>> ReadByte(int64_t id);
  utils::Status UpdateByDocId(int64_t id, const Object& record);
  utils::Status UpdateByDocId(int64_t id, std::string_view recordJson);
  utils::Status DeleteByDocId(int64_t id);
  utils::Result<std::vector<int64_t>> GetDocIds();
  int64_t Count();

  // Inserts doc with "id" = the counter's next id (counter "maxid" when
  // none is named).
  IdResult InertAutoId(Object doc, std::optional<std::string> counter = std::nullopt);
  int64_t GetMaxId(std::optional<std::string> counter = std::nullopt);
  // 0 with the lookup's failure (none when it found nothing).
  std::pair<int64_t, std::optional<utils::Error>> GetCount(const std::string& counter);
  std::pair<std::string, std::string> GetFields() const;
  std::vector<Object> GetMaxFields();

  utils::Result<IdSet> RunJsonQuery(std::string_view query, docstore::db::Col& col);
  // A failure thrown during the evaluation comes back as an error.
  utils::Result<IdSet> RunMapQuery(const Value& query, docstore::db::Col& col);
  utils::Result<IdSet> RunMapQueryOld(const Value& query, docstore::db::Col& col);

  // For the tables.
  // Engine and Col from db, or "connection not init" without one.
  utils::Status Open(std::shared_ptr<docstore::db::DB> db);
  utils::Status NeedCol() const;
  // {"eq": value, "in": [field]} with "limit" when limit > 0.
  static Value EqQuery(const std::string& field, const Value& value, int64_t limit = 0);
};

}  // namespace zelbstorage::docdb
