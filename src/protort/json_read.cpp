/*
 * Turns parsed JSON values into record members. ReadJsonObject walks one object, matches each key
 * against a table of field names and hands the value to the record's reader callback, which can
 * use the JsonRead, JsonReadBytes and JsonMapKey overloads for the single values. Failures come
 * back as a status whose text carries the caller's `where`, and the first one ends the walk. The
 * overloads for single values write `out` only once the value has been accepted.
 */
#include "protort/json_read.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "protort/wire.h"

namespace protort {

bool JsonKeyIs(std::string_view key, std::string_view name) {
  // Comparing lengths first also keeps name[i] within range in the loop.
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i];
    char b = name[i];
    // Folding by hand touches only A to Z and does not depend on the locale; bytes of other
    // characters must match exactly.
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

int JsonFieldIndex(std::string_view key, const std::string_view* names, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (JsonKeyIs(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

utils::Status FailJsonType(const Json& v, std::string_view where) { return utils::Fail(JsonTypeError(v, where)); }

utils::Status ReadJsonObject(const Json& j, int depth, std::string_view record, const std::string_view* names, size_t n,
                             Message& m, JsonFieldReader read) {
  // The depth is checked before the type, so a value nested too deep reports the depth whatever it
  // is.
  if (depth > kMaxDepth) return FailTooDeep();
  if (!j.is_object()) return FailJsonType(j, record);
  for (const auto& item : j.items()) {
    const auto& v = item.value();
    // Skipping null here is what leaves the member as it was, and it means `read` never sees a
    // null field value.
    if (v.is_null()) continue;
    const int index = JsonFieldIndex(item.key(), names, n);
    if (index < 0) continue;
    // Fields read before the failure keep their new values; nothing is rolled back. Keys that
    // differ only in case each reach `read`.
    if (auto st = read(m, index, v, depth); !st) return st;
  }
  return {};
}

utils::Error JsonTypeError(const Json& v, std::string_view where) {
  return utils::Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(where));
}

namespace {

template <typename T>
utils::Status ReadInteger(const Json& v, T& out, std::string_view where) {
  // This branch must come first: is_number_integer is true for unsigned values as well, and those
  // above INT64_MAX would not fit the int64_t below. For int32_t, 2147483648 is one above the
  // maximum and is refused.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return utils::Fail(JsonTypeError(v, where));
    out = static_cast<T>(n);
    return {};
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n < 0 && !std::numeric_limits<T>::is_signed) return utils::Fail(JsonTypeError(v, where));
    if (std::numeric_limits<T>::is_signed &&
        (n < static_cast<int64_t>(std::numeric_limits<T>::min()) || n > static_cast<int64_t>(std::numeric_limits<T>::max()))) {
      return utils::Fail(JsonTypeError(v, where));
    }
    out = static_cast<T>(n);
    return {};
  }
  // Fractional numbers end up here, so 1.5 is refused rather than cut to 1.
  return utils::Fail(JsonTypeError(v, where));
}

template <typename T>
utils::Status ParseKey(const std::string& key, T& out, std::string_view where) {
  auto res = std::from_chars(key.data(), key.data() + key.size(), out);
  // The whole key must be consumed: "12x" stops at 'x' and fails, as do an empty key, a leading
  // '+' or space, and a number outside the range of T.
  if (res.ec != std::errc() || res.ptr != key.data() + key.size()) {
    return utils::Fail("json: cannot unmarshal map key " + key + " into field " + std::string(where));
  }
  return {};
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

utils::Status JsonRead(const Json& v, int32_t& out, std::string_view where) { return ReadInteger(v, out, where); }
utils::Status JsonRead(const Json& v, int64_t& out, std::string_view where) { return ReadInteger(v, out, where); }
utils::Status JsonRead(const Json& v, uint32_t& out, std::string_view where) { return ReadInteger(v, out, where); }
utils::Status JsonRead(const Json& v, uint64_t& out, std::string_view where) { return ReadInteger(v, out, where); }

utils::Status JsonRead(const Json& v, bool& out, std::string_view where) {
  if (!v.is_boolean()) return utils::Fail(JsonTypeError(v, where));
  out = v.get<bool>();
  return {};
}

utils::Status JsonRead(const Json& v, double& out, std::string_view where) {
  // Whole numbers are accepted too, so 1 reads as 1.0.
  if (!v.is_number()) return utils::Fail(JsonTypeError(v, where));
  out = v.get<double>();
  return {};
}

utils::Status JsonRead(const Json& v, float& out, std::string_view where) {
  if (!v.is_number()) return utils::Fail(JsonTypeError(v, where));
  out = static_cast<float>(v.get<double>());
  return {};
}

utils::Status JsonRead(const Json& v, std::string& out, std::string_view where) {
  if (!v.is_string()) return utils::Fail(JsonTypeError(v, where));
  out = v.get_ref<const std::string&>();
  return {};
}

utils::Status JsonReadBytes(const Json& v, std::string& out, std::string_view where) {
  if (!v.is_string()) return utils::Fail(JsonTypeError(v, where));
  auto bytes = FromBase64(v.get_ref<const std::string&>());
  if (!bytes) return utils::Fail("json: illegal base64 data in field " + std::string(where));
  out = std::move(*bytes);
  return {};
}

utils::Status JsonReadBytes(const Json& v, std::optional<std::string>& out, std::string_view where) {
  // Decoding into a local keeps `out` unchanged on failure; on success it becomes present even for
  // an empty string.
  std::string bytes;
  if (auto s = JsonReadBytes(v, bytes, where); !s) return s;
  out = std::move(bytes);
  return {};
}

utils::Status JsonMapKey(const std::string& key, std::string& out, std::string_view) {
  out = key;
  return {};
}
utils::Status JsonMapKey(const std::string& key, int32_t& out, std::string_view where) { return ParseKey(key, out, where); }
utils::Status JsonMapKey(const std::string& key, int64_t& out, std::string_view where) { return ParseKey(key, out, where); }
utils::Status JsonMapKey(const std::string& key, uint32_t& out, std::string_view where) { return ParseKey(key, out, where); }
utils::Status JsonMapKey(const std::string& key, uint64_t& out, std::string_view where) { return ParseKey(key, out, where); }

utils::Status JsonMapKey(const std::string& key, bool& out, std::string_view where) {
  // Only these exact lower-case spellings count, unlike field names, which ignore case.
  if (key == "true" || key == "false") {
    out = key == "true";
    return {};
  }
  return utils::Fail("json: cannot unmarshal map key " + key + " into field " + std::string(where));
}

// Each group of four characters gives 24 bits, cut into up to three bytes. "Zg==" has the values
// 25 and 32, so n = 25 << 18 | 32 << 12 = 6684672, and n >> 16 is 102, the letter f. Empty text
// gives an empty string, not nullopt.
std::optional<std::string> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the last group. Any other '=' falls through
      // to Base64Value, which returns -1 for it.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad != 0) return std::nullopt;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>(n >> 16);
    // Each '=' takes one byte off the end of the group: two leave one byte, one leaves two.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace protort
