#include "zelb_chain/mining/ledger/sharded_map.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace zelb_chain::mining {
namespace {

// The key is its own hash, so a key's shard is key % 16 and a case chooses
// how full each shard is.
struct OwnHash {
  size_t operator()(int k) const { return static_cast<size_t>(k); }
};
using Map = ShardedMap<int, int, OwnHash>;

// ReadAll walks the shards side by side; it must still hand over every
// entry once, each shard's entries together and in the order Entries gives.
TEST(ShardedMap, ReadAllYieldsEachEntryOnceShardByShard) {
  struct Case {
    const char* label;
    std::map<int, int> perShard;  // shard -> entries in it
  };
  const Case cases[] = {
      {"empty", {}},
      {"one entry in the last shard", {{15, 1}}},
      {"one shard full, the others empty", {{3, 200}}},
      {"unequal sizes with empty shards between",
       {{0, 1}, {1, 57}, {2, 0}, {4, 3}, {7, 120}, {8, 2}, {11, 9}, {15, 31}}},
      {"every shard, sizes 1..16", {{0, 1},  {1, 2},   {2, 3},   {3, 4},   {4, 5},   {5, 6},
                                    {6, 7},  {7, 8},   {8, 9},   {9, 10},  {10, 11}, {11, 12},
                                    {12, 13}, {13, 14}, {14, 15}, {15, 16}}},
  };
  for (const Case& c : cases) {
    Map m;
    std::set<int> want;
    for (auto [shard, count] : c.perShard) {
      for (int j = 0; j < count; ++j) {
        const int key = shard + 16 * j;
        m.Store(key, std::make_shared<int>(key * 3));
        want.insert(key);
      }
    }
    std::vector<int> order;
    m.ReadAll([&](const std::vector<const Map::Entry*>& all) {
      for (const Map::Entry* e : all) {
        ASSERT_NE(e, nullptr) << c.label;
        EXPECT_EQ(*e->second, e->first * 3) << c.label;
        order.push_back(e->first);
      }
    });
    std::vector<int> entries;
    for (const auto& [k, v] : m.Entries()) entries.push_back(k);
    EXPECT_EQ(order, entries) << c.label;
    EXPECT_EQ(std::set<int>(order.begin(), order.end()), want) << c.label;
    EXPECT_EQ(order.size(), want.size()) << c.label;
  }
}

}  // namespace
}  // namespace zelb_chain::mining
