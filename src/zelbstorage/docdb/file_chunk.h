// The chunk table "filechunk" (indexed on "hash"): the chunks a (virtual)
// node holds for backups, over a database its caller hands in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelbstorage/config/settings.h"
#include "zelbstorage/docdb/base.h"

namespace zelbstorage::docdb {

inline constexpr std::string_view kFileChunkTable = "filechunk";
inline constexpr int64_t TypeBackup = config::TypeBackup;

struct FileChunk : Base {
  uint64_t Id = 0;
  uint64_t No = 0;
  std::string Hash;
  std::string FileHash;
  uint64_t Size = 0;
  int64_t Type = 0;
  int64_t CheckTime = 0;

  // Sets the table's name and index and creates what is missing.
  utils::Status Init();

  // The stored document's id when one has r's hash (nothing written).
  utils::Result<int64_t> Add(const FileChunk& r);
  // On the first document with this object's Hash.
  utils::Status Del();
  utils::Status Update();
  utils::Status Delete(const std::string& hash);
  // Every document that decodes; the failure of the last one visited when
  // it did not.
  std::pair<std::vector<FileChunk>, std::optional<utils::Error>> GetAll(const Object& filter = {});
  // No record and id 0 when none has the hash.
  utils::Result<std::pair<std::optional<FileChunk>, int64_t>> GetByHash(const std::string& hash);
  // Fills this object's fields from the document with its Hash.
  utils::Result<bool> FindSelfByHash();
  utils::Result<bool> Exists();
  utils::Result<std::optional<FileChunk>> FindByDocId(int64_t id);
  // MessagePack: a map keyed by the field names.
  std::string JSON() const;

  // The record's own fields, numbers exact.
  Object ToMap() const;
  static utils::Result<FileChunk> FromMap(const Object& doc);

  friend bool operator==(const FileChunk& a, const FileChunk& b);
};

// A table object over db; "connection not init" without one.
utils::Result<FileChunk> NewFileChunk(std::shared_ptr<docstore::db::DB> db);

}  // namespace zelbstorage::docdb
