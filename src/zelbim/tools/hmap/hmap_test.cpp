#include "zelbim/tools/hmap/hmap.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace zelbim::tools::hmap {
namespace {

TEST(HMapTest, CounterFollowsTheKeys) {
  HMap<std::string, int> m;
  struct Step {
    const char* what;
    std::function<void()> op;
    int64_t len;
  };
  const Step steps[] = {
      {"store new", [&] { m.Store("a", 1); }, 1},
      {"store again", [&] { m.Store("a", 2); }, 1},
      {"load or store present", [&] { EXPECT_EQ(m.LoadOrStore("a", 9), std::make_pair(2, true)); }, 1},
      {"load or store absent", [&] { EXPECT_EQ(m.LoadOrStore("b", 3), std::make_pair(3, false)); }, 2},
      {"delete", [&] { m.Delete("b"); }, 1},
      {"delete absent", [&] { m.Delete("b"); }, 1},
      {"load and delete absent", [&] { EXPECT_EQ(m.LoadAndDelete("zz"), std::nullopt); }, 1},
      {"load and delete", [&] { EXPECT_EQ(m.LoadAndDelete("a"), 2); }, 0},
      {"clean", [&] { m.Store("x", 1); m.Store("y", 1); m.Clean(); }, 0},
  };
  for (const Step& s : steps) {
    s.op();
    EXPECT_EQ(m.Len(), s.len) << s.what;
  }
  EXPECT_EQ(m.Load("x"), std::nullopt);
}

TEST(HMapTest, RangeStopsAndMayUseTheMap) {
  HMap<int64_t, int> m;
  for (int i = 0; i < 100; ++i) m.Store(i, i);
  int visited = 0;
  m.Range([&](const int64_t&, const int&) { return ++visited < 1; });
  EXPECT_EQ(visited, 1);
  int sum = 0;
  m.Range([&](const int64_t& k, const int& v) {
    sum += v;
    m.Delete(k);  // the callback may change the map it walks
    return true;
  });
  EXPECT_EQ(sum, 4950);
  EXPECT_EQ(m.Len(), 0);
}

TEST(HMapTest, RacingStoresOfOneKeyCountOnce) {
  for (int round = 0; round < 20; ++round) {
    HMap<std::string, int> m;
    std::barrier start(8);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&, t] {
        start.arrive_and_wait();
        m.Store("same", t);
        m.LoadOrStore("other", t);
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(m.Len(), 2);
  }
}

}  // namespace
}  // namespace zelbim::tools::hmap
