#include "zelbim/tools/hmap/hmap.h"

namespace zelbim::tools::hmap {

std::size_t ShardOf(std::size_t hash, std::size_t shards) {
  // std::hash of an integer is the integer itself: mix before taking bits.
  uint64_t x = hash;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<std::size_t>(x % shards);
}

}  // namespace zelbim::tools::hmap
