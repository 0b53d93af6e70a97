#include "utils/merkle.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "utils/codec.h"
#include "utils/hash.h"

namespace utils {
namespace {

std::string NodeHash(uint64_t level, std::string_view left, std::string_view right) {
  // Ids and node hashes fit on the stack: no allocation per node.
  const std::size_t n = 8 + left.size() + right.size();
  char stack[8 + 2 * 64];
  std::string heap;
  char* buf = stack;
  if (n > sizeof stack) {
    heap.resize(n);
    buf = heap.data();
  }
  for (int k = 0; k < 8; ++k) buf[k] = static_cast<char>(level >> (8 * k));
  if (!left.empty()) std::memcpy(buf + 8, left.data(), left.size());
  if (!right.empty()) std::memcpy(buf + 8 + left.size(), right.data(), right.size());
  return Hash_SHA3_256(std::string_view(buf, n));
}

// Below this many nodes a level is hashed on the calling thread.
constexpr std::size_t kSpreadLeast = 512;
// Nodes per item handed to spread: threads taking single nodes would share
// the counter and the cache lines of neighbouring results.
constexpr std::size_t kSpreadRun = 64;

// One level up: pairs in order, and for an odd count one more node that
// joins the first item with the last (not the last with itself).
template <typename List>
std::vector<std::string> NextLevel(uint64_t level, const List& x, const MerkleSpread& spread) {
  const std::size_t n = x.size();
  std::vector<std::string> next(n / 2 + n % 2);
  auto node = [&](std::size_t i) {
    next[i] = 2 * i + 1 < n ? NodeHash(level, x[2 * i], x[2 * i + 1]) : NodeHash(level, x[0], x[n - 1]);
  };
  if (spread && next.size() >= kSpreadLeast) {
    spread((next.size() + kSpreadRun - 1) / kSpreadRun, [&](std::size_t r) {
      const std::size_t end = std::min(next.size(), (r + 1) * kSpreadRun);
      for (std::size_t i = r * kSpreadRun; i < end; ++i) node(i);
    });
  } else {
    for (std::size_t i = 0; i < next.size(); ++i) node(i);
  }
  return next;
}

}  // namespace

std::string BuildMerkleRoot(std::span<const std::string> items, const MerkleSpread& spread) {
  if (items.empty()) return {};
  if (items.size() == 1) return NodeHash(1, items[0], items[0]);

  uint64_t level = 0;
  std::vector<std::string> nodes = NextLevel(level++, items, spread);
  while (nodes.size() > 1) nodes = NextLevel(level++, nodes, spread);
  return Uint64ToBytes(level) + nodes.front();
}

}  // namespace utils
