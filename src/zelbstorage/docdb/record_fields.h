// Reading and writing the tables' record fields from stored documents
// (numbers with their kept digits, bytes as standard Base64 text). A
// field that is absent or null leaves the record's value; one of another
// type is a decoding failure naming the field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "docstore/db/doc.h"
#include "utils/error.h"

namespace zelbstorage::docdb::fields {

using docstore::db::Object;
using docstore::db::Value;

utils::Status Text(const Object& doc, std::string_view key, std::string& out);
utils::Status Bytes(const Object& doc, std::string_view key, std::string& out);
utils::Status Uint(const Object& doc, std::string_view key, uint64_t& out, uint64_t max = UINT64_MAX);
utils::Status Int(const Object& doc, std::string_view key, int64_t& out, int64_t min = INT64_MIN,
                  int64_t max = INT64_MAX);
utils::Status Float(const Object& doc, std::string_view key, double& out);

template <typename T>
utils::Status SmallUint(const Object& doc, std::string_view key, T& out) {
  uint64_t v = out;
  auto st = Uint(doc, key, v, static_cast<uint64_t>(static_cast<T>(~T{0})));
  if (st) out = static_cast<T>(v);
  return st;
}

template <typename T>
utils::Status SmallInt(const Object& doc, std::string_view key, T& out) {
  int64_t v = out;
  auto st = Int(doc, key, v, INT8_MIN, INT8_MAX);
  if (st) out = static_cast<T>(v);
  return st;
}

}  // namespace zelbstorage::docdb::fields
