// Reading and writing the front's own JSON records member by member: keys
// matched without regard to letter case, unknown keys skipped, null leaving a
// member as it is; empty values left out when written.
//
// Stateless helpers; safe from any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protort/forms.h"
#include "protort/json_read.h"
#include "protort/wire.h"
#include "utils/error.h"
#include "utils/json_writer.h"

namespace zelbsdk::exp::funcs::handler::internal {

using protort::Json;
using ::utils::JsonWriter;

inline void PutText(JsonWriter& w, std::string_view k, const std::string& v) {
  if (!v.empty()) w.Key(k).String(v);
}
inline void PutInt(JsonWriter& w, std::string_view k, int64_t v) {
  if (v != 0) w.Key(k).Int(v);
}
inline void PutBool(JsonWriter& w, std::string_view k, bool v) {
  if (v) w.Key(k).Bool(v);
}
inline void PutBytes(JsonWriter& w, std::string_view k, const std::string& v) {
  if (!v.empty()) w.Key(k).String(protort::Base64(v));
}
template <typename T>
inline void PutRecord(JsonWriter& w, std::string_view k, const std::optional<T>& v) {
  if (!v) return;
  w.Key(k);
  v->WriteJson(w);
}
template <typename T>
inline void PutList(JsonWriter& w, std::string_view k, const std::vector<T>& v) {
  if (v.empty()) return;
  w.Key(k).BeginArray();
  for (const auto& e : v) e.WriteJson(w);
  w.EndArray();
}

// One member of a front record: its JSON key and how to read its value.
struct Field {
  std::string_view key;
  std::function<::utils::Status(const Json&, int depth)> read;
};

inline std::string Where(std::string_view record, std::string_view key) {
  return std::string(record) + "." + std::string(key);
}

inline Field Text(std::string_view record, std::string_view key, std::string& out) {
  return {key, [&out, w = Where(record, key)](const Json& v, int) { return protort::JsonRead(v, out, w); }};
}
template <typename I>
inline Field Int(std::string_view record, std::string_view key, I& out) {
  return {key, [&out, w = Where(record, key)](const Json& v, int) { return protort::JsonRead(v, out, w); }};
}
inline Field Bool(std::string_view record, std::string_view key, bool& out) {
  return {key, [&out, w = Where(record, key)](const Json& v, int) { return protort::JsonRead(v, out, w); }};
}
inline Field Bytes(std::string_view record, std::string_view key, std::string& out) {
  return {key, [&out, w = Where(record, key)](const Json& v, int) { return protort::JsonReadBytes(v, out, w); }};
}
template <typename T>
inline Field Record(std::string_view key, std::optional<T>& out) {
  return {key, [&out](const Json& v, int depth) {
            if (!out) out.emplace();
            return out->ReadJson(v, depth + 1);
          }};
}
template <typename T>
inline Field List(std::string_view record, std::string_view key, std::vector<T>& out) {
  return {key, [&out, w = Where(record, key)](const Json& v, int depth) -> ::utils::Status {
            if (!v.is_array()) return ::utils::Fail(protort::JsonTypeError(v, w));
            out.clear();
            for (const auto& e : v) {
              T item;
              if (!e.is_null()) {
                if (auto st = item.ReadJson(e, depth + 1); !st) return st;
              }
              out.push_back(std::move(item));
            }
            return {};
          }};
}

// Members in the order met; a later member for the same field replaces the
// earlier one, null leaves a field as it is, unknown keys are skipped.
inline ::utils::Status ReadFields(const Json& j, int depth, std::string_view record, std::span<const Field> fields) {
  if (depth > protort::kMaxDepth) return ::utils::Fail(protort::kErrTooDeep);
  if (!j.is_object()) return ::utils::Fail(protort::JsonTypeError(j, record));
  for (const auto& item : j.items()) {
    if (item.value().is_null()) continue;
    for (const auto& f : fields) {
      if (!protort::JsonKeyIs(item.key(), f.key)) continue;
      if (auto st = f.read(item.value(), depth); !st) return st;
      break;
    }
  }
  return {};
}
inline ::utils::Status ReadFields(const Json& j, int depth, std::string_view record, std::initializer_list<Field> fields) {
  return ReadFields(j, depth, record, std::span<const Field>(fields.begin(), fields.size()));
}

template <typename T>
std::string ToJson(const T& v) {
  JsonWriter w;
  v.WriteJson(w);
  return w.Take();
}

}  // namespace zelbsdk::exp::funcs::handler::internal
