// Integer fields of the cluster's JSON bodies, shared by the election and
// the master change.
#pragma once

#include <type_traits>

#include <nlohmann/json.hpp>

namespace zelbim::clustermgr::internal {

// An absent or null key leaves out as it is; a value of the wrong kind
// (a negative number for an unsigned field among them) fails.
template <typename T>
bool ReadJsonInt(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_unsigned_v<T>) {
    if (!it->is_number_unsigned()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace zelbim::clustermgr::internal
