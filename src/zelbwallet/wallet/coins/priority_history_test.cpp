#include "zelbwallet/wallet/coins/priority_history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zelbwallet::wallet::coins {
namespace {

TEST(PriorityHistory, Medians) {
  struct Case {
    std::vector<std::vector<double>> samples;
    PrioritySuggestion want;
  } cases[] = {
      {{{1, 2, 3}}, {1, 2, 3}},
      {{{5, 0, 0}, {1, 0, 0}, {3, 0, 0}, {2, 0, 0}}, {3, 0, 0}},
      {{{1, 10, 100}, {3, 30, 300}}, {3, 30, 300}},
      {{{9, 8, 7, 6}, {1, 2, 3}, {4, 5, 6}}, {4, 5, 6}},
  };
  for (const auto& c : cases) {
    PriorityHistory h(kErrBNBNotReady);
    for (const auto& s : c.samples) ASSERT_TRUE(h.Record(s).has_value());
    auto got = h.Suggest();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->slow, c.want.slow);
    EXPECT_EQ(got->base, c.want.base);
    EXPECT_EQ(got->fast, c.want.fast);
  }
}

TEST(PriorityHistory, NotReadyAndRing) {
  EXPECT_EQ(GetBNBPriority().error().message(), "not ready for getting BNB priority");
  EXPECT_EQ(GetFILPriority().error().message(), "not ready for getting recommended priority");
  EXPECT_EQ(GetBNBPriority().error(), kErrBNBNotReady);
  PriorityHistory h(kErrFILNotReady);
  EXPECT_EQ(h.Record({1, 2}).error(), kErrShortSample);
  EXPECT_EQ(h.Suggest().error(), kErrFILNotReady);
  // 25 samples: the ring keeps the last 20 (6..25), median index 10 → 16.
  for (int i = 1; i <= 25; ++i) ASSERT_TRUE(h.Record({double(i), double(i), double(i)}).has_value());
  EXPECT_EQ(h.Suggest()->slow, 16);
}

TEST(PriorityHistory, ReadersBesideAWriter) {
  PriorityHistory h(kErrBNBNotReady);
  ASSERT_TRUE(h.Record({1, 2, 3}).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  // Bounded reads with a yield between them: readers spinning on the shared
  // lock can starve the writer under a reader-preferring lock (and do, under
  // ThreadSanitizer), so each side ends by itself.
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&] {
      for (int k = 0; k < 5000 && !stop; ++k) {
        auto s = h.Suggest();
        // Every sample is (x, 2x, 3x): a torn read would break the ratio.
        if (!s || s->base != 2 * s->slow || s->fast != 3 * s->slow) ++bad;
        std::this_thread::yield();
      }
    });
  }
  int failed = 0;
  for (int i = 0; i < 2000; ++i) {
    double x = i % 7 + 1;
    if (!h.Record({x, 2 * x, 3 * x}).has_value()) ++failed;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace zelbwallet::wallet::coins
