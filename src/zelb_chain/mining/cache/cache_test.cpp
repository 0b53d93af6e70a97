#include "zelb_chain/mining/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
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
  EXPECT_FALSE(c.GetAndDel("k"));
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(&TransCache(), &TransCache());
  EXPECT_EQ(&task::TaskM(), &task::TaskM());
  EXPECT_EQ(task::TaskM().Size(), 0u);
}

TEST(ChainTransCache, ConcurrentSetsOfOneKeyStoreOnce) {
  Cache c;
  std::atomic<int> stored{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 1000; ++k) {
        if (c.Set("key" + std::to_string(k), i)) ++stored;
        if (k % 3 == 0) c.GetAndDel("key" + std::to_string(k - 1));
      }
    });
  }
  for (auto& t : ts) t.join();
  int64_t left = 0;
  for (int k = 0; k < 1000; ++k) left += c.Exists("key" + std::to_string(k)) ? 1 : 0;
  EXPECT_EQ(c.Count(), left);
  EXPECT_GE(stored.load(), 1000);
}

}  // namespace cache_test
}  // namespace zelb_chain::mining::cache
