// A string hash for unordered containers keyed by std::string that finds
// entries by std::string_view (with std::equal_to<>), so a lookup builds no
// key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

namespace utils {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// For keys that end in a digest (transaction ids, keys ending in one): its
// last eight bytes serve as the hash, read in place. Not noexcept on
// purpose: libstdc++ then keeps each node's hash, so a bucket's walk and an
// erase read no other node's key.
struct DigestTailHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    if (s.size() < sizeof(uint64_t)) return std::hash<std::string_view>{}(s);
    uint64_t h;
    std::memcpy(&h, s.data() + s.size() - sizeof h, sizeof h);
    return static_cast<std::size_t>(h);
  }
};

}  // namespace utils
