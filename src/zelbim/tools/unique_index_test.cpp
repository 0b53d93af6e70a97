#include "zelbim/tools/unique_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "rive2duraz/engine/testing/fake_clock.h"

namespace zelbim::tools {
namespace {

TEST(UniqueIndexTest, MachineIdIsWinAndHexNanoseconds) {
  rive2duraz::engine::testing::FakeClock clock;  // 1700000000 s
  EXPECT_EQ(NewMachineID(clock), "win17979cfe362a0000");
}

TEST(UniqueIndexTest, NeverRepeatsAcrossThreads) {
  rive2duraz::engine::testing::FakeClock frozen;  // every call sees one nanosecond
  std::vector<std::vector<int64_t>> got(8);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) got[t].push_back(GetUniqueIndex(i % 2 ? frozen : utils::RealClock()));
    });
  }
  for (auto& t : ts) t.join();
  std::set<int64_t> all;
  for (const auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(all.size(), 16000u);
  // Still a time in nanoseconds.
  const int64_t now = GetUniqueIndex();
  EXPECT_GT(now, int64_t{1700000000} * 1000000000);
}

}  // namespace
}  // namespace zelbim::tools
