// The one writer of JSON texts whose bytes are pinned: signed or hashed JSON,
// error texts, record JSON forms. Parsing is nlohmann-json's job.
//
// Rules: keys in the order the caller writes them, no blanks, `<` `>` `&`
// written as \u003c \u003e \u0026, U+2028 and U+2029 escaped, bytes that are
// not valid UTF-8 replaced by U+FFFD, integers as plain decimals, floating
// point numbers in the shortest form that reads back to the same value
// (plain notation for magnitudes in [1e-6, 1e21), exponent form otherwise,
// exponents without leading zeros: 1e-7, 1e+21).
//
// A writer is a plain value; use one per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// Appends s as a JSON string literal (quotes included).
void AppendJsonString(std::string& out, std::string_view s);
std::string JsonString(std::string_view s);
// Whether s is valid UTF-8 by the writer's rule (no overlong forms, no
// surrogates, nothing above U+10FFFF), so AppendJsonString keeps its bytes.
bool IsValidUtf8(std::string_view s);

// Appends a floating point number in the form above; false (and nothing
// appended) for NaN and infinities, which JSON cannot carry.
bool AppendJsonDouble(std::string& out, double v);
bool AppendJsonFloat(std::string& out, float v);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Non-finite values write null and clear ok().
  JsonWriter& Double(double v);
  JsonWriter& Float(float v);
  // An already encoded JSON value, copied as it stands.
  JsonWriter& RawValue(std::string_view json);

  // False once a value could not be written (a non-finite number).
  bool ok() const { return ok_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> has_element_;
  bool after_key_ = false;
  bool ok_ = true;
};

}  // namespace utils
