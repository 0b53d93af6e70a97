#include "utils/merkle.h"

#include <cstdint>
#include <vector>

#include "utils/codec.h"
#include "utils/hash.h"

namespace utils {
namespace {

std::string NodeHash(uint64_t level, std::string_view left, std::string_view right) {
  std::string buf = Uint64ToBytes(level);
  buf.reserve(buf.size() + left.size() + right.size());
  buf.append(left);
  buf.append(right);
  return Hash_SHA3_256(buf);
}

// One level up: pairs in order, and for an odd count one more node that
// joins the first item with the last (not the last with itself).
template <typename List>
std::vector<std::string> NextLevel(uint64_t level, const List& x) {
  const std::size_t n = x.size();
  std::vector<std::string> next;
  next.reserve(n / 2 + 1);
  for (std::size_t i = 0; i < n / 2; ++i) next.push_back(NodeHash(level, x[2 * i], x[2 * i + 1]));
  if (n % 2 == 1) next.push_back(NodeHash(level, x[0], x[n - 1]));
  return next;
}

}  // namespace

std::string BuildMerkleRoot(std::span<const std::string> items) {
  if (items.empty()) return {};
  if (items.size() == 1) return NodeHash(1, items[0], items[0]);

  uint64_t level = 0;
  std::vector<std::string> nodes = NextLevel(level++, items);
  while (nodes.size() > 1) nodes = NextLevel(level++, nodes);
  return Uint64ToBytes(level) + nodes.front();
}

}  // namespace utils
