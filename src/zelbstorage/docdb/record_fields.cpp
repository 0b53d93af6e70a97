/*
 * Copies single fields out of a decoded document into typed variables. Each reader asks At for the
 * value, returns success without touching the output when there is none, then checks the type and
 * assigns last. A failed read therefore leaves the output as it was.
 */
#include "zelbstorage/docdb/record_fields.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "protort/forms.h"
#include "protort/json_read.h"

namespace zelbstorage::docdb::fields {

namespace {

utils::Error Mismatch(std::string_view key, std::string_view want) {
  return utils::Error("cannot decode field \"" + std::string(key) + "\" as " + std::string(want));
}

// The value at key, null when absent.
const Value* At(const Object& doc, std::string_view key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

template <typename T>
bool ParseWhole(const docstore::db::Number& n, T& out) {
  if (!n.digits.empty()) {
    // Parsing the kept digits avoids rounding: 9007199254740993 stays exact, where a double would
    // give 9007199254740992. Text such as "12.5" stops at the point and is refused because the end
    // is not reached.
    auto [p, ec] = std::from_chars(n.digits.data(), n.digits.data() + n.digits.size(), out);
    return ec == std::errc() && p == n.digits.data() + n.digits.size();
  }
  double d = n.value;
  if (std::trunc(d) != d) return false;
  // The upper bound is exclusive, 2^64 for uint64_t and 2^63 for int64_t, since the type's maximum
  // has no exact double. Infinity fails here and NaN fails the trunc test above, so the cast stays
  // in range.
  if (d < static_cast<double>(std::numeric_limits<T>::min()) || d >= std::ldexp(1.0, std::numeric_limits<T>::digits))
    return false;
  out = static_cast<T>(d);
  return true;
}

}  // namespace

utils::Status Text(const Object& doc, std::string_view key, std::string& out) {
  const Value* v = At(doc, key);
  if (!v) return {};
  if (!v->string()) return utils::Fail(Mismatch(key, "text"));
  out = *v->string();
  return {};
}

utils::Status Bytes(const Object& doc, std::string_view key, std::string& out) {
  const Value* v = At(doc, key);
  if (!v) return {};
  if (!v->string()) return utils::Fail(Mismatch(key, "bytes"));
  auto b = protort::FromBase64(*v->string());
  if (!b) return utils::Fail(Mismatch(key, "Base64 bytes"));
  out = std::move(*b);
  return {};
}

utils::Status Uint(const Object& doc, std::string_view key, uint64_t& out, uint64_t max) {
  const Value* v = At(doc, key);
  if (!v) return {};
  uint64_t n = 0;
  // Parsing goes into n so that a number above max never reaches out.
  if (!v->number() || !ParseWhole(*v->number(), n) || n > max) return utils::Fail(Mismatch(key, "unsigned integer"));
  out = n;
  return {};
}

utils::Status Int(const Object& doc, std::string_view key, int64_t& out, int64_t min, int64_t max) {
  const Value* v = At(doc, key);
  if (!v) return {};
  int64_t n = 0;
  if (!v->number() || !ParseWhole(*v->number(), n) || n < min || n > max)
    return utils::Fail(Mismatch(key, "integer"));
  out = n;
  return {};
}

utils::Status Float(const Object& doc, std::string_view key, double& out) {
  const Value* v = At(doc, key);
  if (!v) return {};
  if (!v->number()) return utils::Fail(Mismatch(key, "number"));
  out = v->number()->value;
  return {};
}

}  // namespace zelbstorage::docdb::fields
