/*
 * Turns (key, position) pairs into the positions a table keeps, for three key types through one
 * template: sort the pairs, then take the final pair of each run.
 */
#include "protort/flat_map.h"

#include <algorithm>

namespace protort::internal {
namespace {

template <typename Key>
std::vector<uint32_t> KeepLast(std::vector<std::pair<Key, uint32_t>> keys) {
  // Position breaks ties, so the last of equal keys ends its run.
  std::sort(keys.begin(), keys.end());
  std::vector<uint32_t> order;
  order.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // Keys b, a, b at 0, 1, 2 sort to a0-style pairs (a,1), (b,0), (b,2); (b,0) is skipped,
    // leaving 1, 2.
    if (i + 1 < keys.size() && keys[i + 1].first == keys[i].first) continue;
    order.push_back(keys[i].second);
  }
  return order;
}

}  // namespace

std::vector<uint32_t> KeepLastOrder(std::vector<std::pair<std::string_view, uint32_t>> keys) {
  return KeepLast(std::move(keys));
}
std::vector<uint32_t> KeepLastOrder(std::vector<std::pair<int64_t, uint32_t>> keys) { return KeepLast(std::move(keys)); }
std::vector<uint32_t> KeepLastOrder(std::vector<std::pair<uint64_t, uint32_t>> keys) {
  return KeepLast(std::move(keys));
}

}  // namespace protort::internal
