// Readers of the storage records' JSON fields, for the record codecs of
// filecenter/ and kvcenter/: absent and null give the zero value; a value of
// another type, an integer out of range or bad Base64 records the first
// failure in `err`.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "protort/forms.h"
#include "utils/error.h"

namespace zelbstorage::filecenter {

inline const utils::Error& kErrJsonType = ::utils::ErrorConstant("json: value of the wrong type");

struct JsonIn {
  const nlohmann::json& j;
  utils::Status err;
  const nlohmann::json* Field(std::string_view k) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail() {
    if (err) err = utils::Fail(kErrJsonType);
  }
  std::string Str(std::string_view k) {
    const nlohmann::json* v = Field(k);
    if (!v) return {};
    if (!v->is_string()) return Fail(), std::string();
    return v->get<std::string>();
  }
  std::string Bytes(std::string_view k) {
    const nlohmann::json* v = Field(k);
    if (!v) return {};
    if (!v->is_string()) return Fail(), std::string();
    auto b = protort::FromBase64(v->get_ref<const std::string&>());
    if (!b) return Fail(), std::string();
    return *b;
  }
  int64_t Int(std::string_view k, int64_t min, int64_t max) {
    const nlohmann::json* v = Field(k);
    if (!v) return 0;
    if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(max)) return v->get<int64_t>();
    if (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() >= min && v->get<int64_t>() <= max) {
      return v->get<int64_t>();
    }
    return Fail(), 0;
  }
  uint64_t Uint(std::string_view k, uint64_t max = UINT64_MAX) {
    const nlohmann::json* v = Field(k);
    if (!v) return 0;
    if (v->is_number_unsigned() && v->get<uint64_t>() <= max) return v->get<uint64_t>();
    return Fail(), 0;
  }
  bool Bool(std::string_view k) {
    const nlohmann::json* v = Field(k);
    if (!v) return false;
    if (!v->is_boolean()) return Fail(), false;
    return v->get<bool>();
  }
};

}  // namespace zelbstorage::filecenter
