// Reading records from JSON: keys match the schema field names without regard
// to letter case, unknown keys are ignored, null leaves a member as it is,
// byte strings come as standard Base64, integers and enumerations as numbers.
// The generated ReadJson functions call these helpers.
//
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace protort {

class Message;

using Json = nlohmann::ordered_json;

inline const utils::Error& kErrJsonSyntax = ::utils::ErrorConstant("json: syntax error");

// ASCII letters compared without case.
bool JsonKeyIs(std::string_view key, std::string_view name);
utils::Error JsonTypeError(const Json& v, std::string_view where);
[[gnu::cold]] utils::Status FailJsonType(const Json& v, std::string_view where);
// The index of the first of names[0, n) that `key` matches without regard to
// case; -1 when none does.
int JsonFieldIndex(std::string_view key, const std::string_view* names, size_t n);

utils::Status JsonRead(const Json& v, int32_t& out, std::string_view where);
utils::Status JsonRead(const Json& v, int64_t& out, std::string_view where);
utils::Status JsonRead(const Json& v, uint32_t& out, std::string_view where);
utils::Status JsonRead(const Json& v, uint64_t& out, std::string_view where);
utils::Status JsonRead(const Json& v, bool& out, std::string_view where);
utils::Status JsonRead(const Json& v, double& out, std::string_view where);
utils::Status JsonRead(const Json& v, float& out, std::string_view where);
// A text.
utils::Status JsonRead(const Json& v, std::string& out, std::string_view where);
// A byte string from standard Base64 text.
utils::Status JsonReadBytes(const Json& v, std::string& out, std::string_view where);
utils::Status JsonReadBytes(const Json& v, std::optional<std::string>& out, std::string_view where);

template <typename E>
utils::Status JsonReadEnum(const Json& v, E& out, std::string_view where) {
  int32_t n = 0;
  if (auto s = JsonRead(v, n, where); !s) return s;
  out = static_cast<E>(n);
  return {};
}

// Reads field `index` of a record's table of names from `v` (not null).
using JsonFieldReader = utils::Status (*)(Message& m, int index, const Json& v, int depth);

// The generated JSON readers' walk: `j` must be an object (of the record
// named `record`) at most kMaxDepth deep; each key that is not null and
// matches one of names[0, n) without regard to case (the first that does)
// has its value read by `read`; other keys are ignored.
utils::Status ReadJsonObject(const Json& j, int depth, std::string_view record, const std::string_view* names, size_t n,
                             Message& m, JsonFieldReader read);

// Map keys arrive as JSON object keys (text); integer keys in decimal.
utils::Status JsonMapKey(const std::string& key, std::string& out, std::string_view where);
utils::Status JsonMapKey(const std::string& key, int32_t& out, std::string_view where);
utils::Status JsonMapKey(const std::string& key, int64_t& out, std::string_view where);
utils::Status JsonMapKey(const std::string& key, uint32_t& out, std::string_view where);
utils::Status JsonMapKey(const std::string& key, uint64_t& out, std::string_view where);
utils::Status JsonMapKey(const std::string& key, bool& out, std::string_view where);

// Standard Base64 with padding; nullopt for malformed text.
std::optional<std::string> FromBase64(std::string_view text);

}  // namespace protort
