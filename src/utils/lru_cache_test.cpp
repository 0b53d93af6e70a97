/*
 * Replays short scripts of adds and lookups against the cache and compares the evictions, in order
 * and with their values, then the keys that stay. Separate tests cover explicit removal, evicting
 * from an empty cache, and null or empty values. Evictions are seen through OnEvicted, which is
 * set before the first Add so that none is missed.
 */
#include "utils/lru_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace utils {
namespace {

using ::testing::ElementsAreArray;

TEST(LruCacheTest, EvictsTheLeastRecentlyUsed) {
  struct Case {
    const char* name;
    int max_entries;
    // "+k" adds key k (value: k and the op's position), "?k" gets key k.
    const char* ops;
    std::vector<std::string> want_evicted;  // "key=value" in eviction order
    // In any order: the lookups that use this list run after the evictions have been compared.
    std::vector<std::string> want_kept;
  };
  const Case cases[] = {
      {"get refreshes an entry", 2, "+a +b ?a +c", {"b=b1"}, {"a", "c"}},
      {"update refreshes an entry", 2, "+a +b +a +c", {"b=b1"}, {"a", "c"}},
      {"a miss changes no order", 2, "+a +b ?z +c", {"a=a0"}, {"b", "c"}},
      {"limit one", 1, "+a +b +c", {"a=a0", "b=b1"}, {"c"}},
      {"no limit", 0, "+a +b +c +d +e", {}, {"a", "b", "c", "d", "e"}},
      // Keys past the string's inline buffer live on the heap.
      {"long keys",
       2,
       "+receiver-text-of-a-node_5_1 +receiver-text-of-a-node_5_2 ?receiver-text-of-a-node_5_1 "
       "+receiver-text-of-a-node_5_3",
       {"receiver-text-of-a-node_5_2=receiver-text-of-a-node_5_21"},
       {"receiver-text-of-a-node_5_1", "receiver-text-of-a-node_5_3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = NewCache<std::string, std::string>(c.max_entries);
    std::vector<std::string> evicted;
    cache.OnEvicted = [&](const std::string& k, const std::string& v) { evicted.push_back(k + "=" + v); };
    // The latest value added under a key, so an update must replace the old one: "+a +b +a +c"
    // leaves a with "a2".
    std::map<std::string, std::string> last_value;
    std::istringstream ops(c.ops);
    std::string op;
    // Lookups advance pos too: in "+a +b ?a +c" the value of c is "c3".
    for (int pos = 0; ops >> op; ++pos) {
      const std::string key = op.substr(1);
      if (op[0] == '+') {
        last_value[key] = key + std::to_string(pos);
        cache.Add(key, last_value[key]);
      } else {
        // The result is dropped; the call matters because a hit moves the key to the front.
        cache.Get(key);
      }
    }
    EXPECT_THAT(evicted, ElementsAreArray(c.want_evicted));
    // Catches a surplus key, which the lookups below would not notice.
    EXPECT_EQ(cache.Len(), c.want_kept.size());
    for (const std::string& key : c.want_kept) EXPECT_EQ(cache.Get(key), last_value[key]) << key;
  }
}

TEST(LruCacheTest, RemoveDropsOneEntryWithoutTheEvictionCallback) {
  auto cache = NewCache<std::string, int>(2);
  int evicted = 0;
  cache.OnEvicted = [&](const std::string&, int) { ++evicted; };
  cache.Add("a", 1);
  cache.Add("b", 2);
  EXPECT_TRUE(cache.Remove("a"));
  EXPECT_FALSE(cache.Remove("a"));
  // Tests the optional, so it checks that the key is absent, not that its number is zero.
  EXPECT_FALSE(cache.Get("a"));
  EXPECT_EQ(cache.Len(), 1u);
  // The freed place takes a new entry without evicting b.
  cache.Add("c", 3);
  EXPECT_EQ(cache.Get("b"), 2);
  EXPECT_EQ(evicted, 0);
}

TEST(LruCacheTest, RemoveOldestOnEmptyCacheDoesNothing) {
  // With limit 0 Add never evicts, so the one counted call must come from RemoveOldest.
  Cache<int, int> cache(0);
  int calls = 0;
  cache.OnEvicted = [&](const int&, const int&) { ++calls; };
  cache.RemoveOldest();
  cache.Add(1, 10);
  cache.RemoveOldest();
  cache.RemoveOldest();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cache.Len(), 0u);
  EXPECT_EQ(cache.Get(1), std::nullopt);
}

TEST(LruCacheTest, MissingValueNeitherInsertsNorUpdates) {
  Cache<std::string, std::shared_ptr<int>> ptrs(0);
  ptrs.Add("new", nullptr);
  EXPECT_EQ(ptrs.Get("new"), std::nullopt);
  ptrs.Add("old", std::make_shared<int>(1));
  // A null pointer leaves the stored one in place instead of clearing it.
  ptrs.Add("old", std::shared_ptr<int>());
  auto old = ptrs.Get("old");
  // The optional tells that the key is present, the pointer inside it that the value is not null;
  // both must hold before the double dereference.
  ASSERT_TRUE(old && *old);
  EXPECT_EQ(**old, 1);

  Cache<std::string, int> ints(0);
  // A bare nullopt, an empty optional and a filled one go through overloads other than the plain
  // value's. Only the filled one changes the entry, in place, so the length stays 1.
  ints.Add("new", std::nullopt);
  ints.Add("old", 1);
  ints.Add("old", std::optional<int>());
  EXPECT_EQ(ints.Get("new"), std::nullopt);
  EXPECT_EQ(ints.Get("old"), 1);
  ints.Add("old", std::optional<int>(2));
  EXPECT_EQ(ints.Get("old"), 2);
  EXPECT_EQ(ints.Len(), 1u);
}

}  // namespace
}  // namespace utils
