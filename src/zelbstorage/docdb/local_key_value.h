// The settings table "local_key_value" (indexed on "key", "category"):
// local settings as key-value pairs, over the process's database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "zelbstorage/docdb/base.h"

namespace zelbstorage::docdb {

inline constexpr std::string_view kLocalKeyValueTable = "local_key_value";

struct LocalKeyValue : Base {
  std::string Key;
  std::string Value;
  std::string Category;

  utils::Status Init();
  // None when no document has the key.
  utils::Result<std::optional<LocalKeyValue>> FindByKey(const std::string& key);
  utils::Result<std::pair<int64_t, std::optional<LocalKeyValue>>> FindByKeyWithDocId(const std::string& key);
  // Both replace the first document with r's key, or insert r.
  utils::Status AddOrUpdate(const LocalKeyValue& r);
  utils::Status Insert(const LocalKeyValue& r);

  Object ToMap() const;
  static utils::Result<LocalKeyValue> FromMap(const Object& doc);
};

utils::Result<LocalKeyValue> NewLocalKeyValue();

}  // namespace zelbstorage::docdb
