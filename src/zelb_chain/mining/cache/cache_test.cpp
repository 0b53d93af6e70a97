/*
 * Exercises the duplicate cache's contract: the first value under a key wins, removal hands it
 * back, and the count follows the stored entries. One test removes a batch of joined keys and
 * compares the result with what was stored; another runs setters and removers in parallel and
 * checks the totals after they join.
 */
#include "zelb_chain/mining/cache/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zelb_chain/mining/task/task.h"

namespace zelb_chain::mining::cache {
namespace cache_test {

TEST(ChainTransCache, LoadOrStoreKeepsTheFirstValueAndCounts) {
  Cache c;
  EXPECT_FALSE(c.Exists("k"));
  EXPECT_TRUE(c.Set("k", std::string("first")));
  EXPECT_FALSE(c.Set("k", std::string("second")));
  EXPECT_EQ(c.Count(), 1);
  EXPECT_TRUE(c.Exists("k"));
  auto v = c.GetAndDel("k");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::any_cast<std::string>(*v), "first");
  EXPECT_EQ(c.Count(), 0);
  // A second removal finds nothing and returns before the counter is touched, so the count stays
  // at 0 instead of going negative.
  EXPECT_FALSE(c.GetAndDel("k"));
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(&task::TaskM(), &task::TaskM());
  EXPECT_EQ(task::TaskM().Size(), 0u);
}

TEST(ChainTransCache, JoinedRemovalTakesOnlyTheStoredIds) {
  struct Row {
    const char* name;
    int stored;                // ids 0 .. stored-1 are cached under "h"
    std::vector<int> removed;  // the ids asked for, in order
    size_t want;
  };
  std::vector<int> many;
  // As 3 and 50 share no factor, this gives 40 different ids below 50. Of these 26 are below 30
  // and so stored; the 3 added afterwards is already gone when its turn comes and is not counted
  // again.
  for (int i = 0; i < 40; ++i) many.push_back(i * 3 % 50);
  many.push_back(3);
  const Row rows[] = {
      {"an empty table", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
      {"every stored id", 20, {19, 3, 7, 0, 11, 12, 13, 14, 15, 16, 17, 18, 1, 2, 4, 5, 6, 8, 9, 10}, 20},
      {"stored and unknown ids mixed, one twice", 30, many, 26},
      {"no ids", 5, {}, 0},
  };
  auto id = [](int i) { return std::string(28, 'i') + std::to_string(1000 + i); };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Cache c;
    for (int i = 0; i < r.stored; ++i) ASSERT_TRUE(c.Set("h" + id(i), i));
    // Another head with the same ids stays.
    ASSERT_TRUE(c.Set("g" + id(0), -1));
    std::vector<std::string> ids;
    for (int i : r.removed) ids.push_back(id(i));
    // The views borrow the strings in ids, so they are made once ids has stopped growing.
    std::vector<std::string_view> views(ids.begin(), ids.end());
    EXPECT_EQ(c.DelJoined("h", views), r.want);
    // The extra 1 is the entry under "g". In the mixed row 30 - 26 + 1 = 5 entries remain.
    EXPECT_EQ(c.Count(), static_cast<int64_t>(r.stored - r.want + 1));
    for (int i : r.removed) EXPECT_FALSE(c.Exists("h" + id(i))) << i;
    for (int i = 0; i < r.stored; ++i) {
      const bool asked = std::find(r.removed.begin(), r.removed.end(), i) != r.removed.end();
      EXPECT_EQ(c.Exists("h" + id(i)), !asked) << i;
    }
    EXPECT_TRUE(c.Exists("g" + id(0)));
  }
}

TEST(ChainTransCache, ConcurrentSetsOfOneKeyStoreOnce) {
  Cache c;
  std::atomic<int> stored{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 1000; ++k) {
        if (c.Set("key" + std::to_string(k), i)) ++stored;
        // Removes a neighbouring key so that another thread may store it again, which is why
        // stored can pass 1000. At k = 0 the key is "key-1", which no thread stores.
        if (k % 3 == 0) c.GetAndDel("key" + std::to_string(k - 1));
      }
    });
  }
  // Count changes after the map does, outside the map's lock, so the two are compared once no
  // writer is left.
  for (auto& t : ts) t.join();
  int64_t left = 0;
  for (int k = 0; k < 1000; ++k) left += c.Exists("key" + std::to_string(k)) ? 1 : 0;
  EXPECT_EQ(c.Count(), left);
  EXPECT_GE(stored.load(), 1000);
}

}  // namespace cache_test
}  // namespace zelb_chain::mining::cache
