// Which values count as missing for the containers that ignore them
// (`ChanDynamic::Add`, `Cache::Add`): a null pointer-like value. Values that
// cannot be null are never missing; callers that may have no value at all
// pass a std::optional instead.
#pragma once

#include <concepts>

namespace utils::internal {

template <typename T>
concept Nullable = requires(const T& v) {
  { v == nullptr } -> std::convertible_to<bool>;
};

template <typename T>
bool IsMissing(const T& v) {
  if constexpr (Nullable<T>) {
    return v == nullptr;
  } else {
    return false;
  }
}

}  // namespace utils::internal
