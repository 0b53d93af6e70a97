// A string hash for unordered containers keyed by std::string that finds
// entries by std::string_view (with std::equal_to<>), so a lookup builds no
// key.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace utils {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace utils
