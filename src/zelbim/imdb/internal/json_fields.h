// Readers of one member of a decoded JSON object for the stored JSON
// records: an absent or null member leaves the target as it is; a member of
// another type is refused (false).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace zelbim::imdb::internal {

template <typename T>
bool ReadField(const nlohmann::json& o, const char* key, T& to) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_unsigned_v<T>) {
    if (!it->is_number_unsigned()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  to = it->get<T>();
  return true;
}

}  // namespace zelbim::imdb::internal
