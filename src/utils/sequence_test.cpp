#include "utils/sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace utils {
namespace {

TEST(SequenceTest, EachCallAddsOne) {
  const uint64_t first = GetAccNumber();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(GetAccNumber(), first + 1);
  EXPECT_EQ(GetAccNumber(), first + 2);
}

TEST(SequenceTest, ConcurrentCallsNeverRepeat) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 2000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&got, t] {
        for (int i = 0; i < kCalls; ++i) got[t].push_back(GetAccNumber());
      });
    }
  }
  std::vector<uint64_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // No gaps either: the values are one contiguous run.
  EXPECT_EQ(all.back() - all.front() + 1, all.size());
}

}  // namespace
}  // namespace utils
