/*
 * Checks the order of values, the number of queues in the chain and the ways a Get can end. Tests
 * that expect an empty result use a requested stop, since Get would otherwise wait forever; the
 * others use a source that is never stopped.
 */
#include "utils/chan_dynamic.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace utils {
namespace {

TEST(ChanDynamicTest, ValuesLeaveInOrderAndEmptiedQueuesAreDropped) {
  auto ch = NewChanDynamic<int>(2);
  // With two values per queue the chain becomes [1,2], [3,4], [5].
  for (int v = 1; v <= 5; ++v) ch->Add(v);
  EXPECT_EQ(ch->QueueCount(), 3u);
  struct Case {
    int want;
    size_t queues_after;
  };
  // A queue goes only when the reader finds it empty with a newer one behind.
  const Case cases[] = {{1, 3}, {2, 3}, {3, 2}, {4, 2}, {5, 1}};
  std::stop_source never;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Taking 2 empties the first queue but leaves it in place; the Get that returns 3 drops it.
    EXPECT_EQ(ch->Get(never.get_token()), c.want);
    EXPECT_EQ(ch->QueueCount(), c.queues_after);
  }
}

TEST(ChanDynamicTest, ZeroCapacityHoldsOneValuePerQueue) {
  ChanDynamic<int> ch(0);
  ch.Add(1);
  ch.Add(2);
  EXPECT_EQ(ch.QueueCount(), 2u);
  std::stop_source never;
  EXPECT_EQ(ch.Get(never.get_token()), 1);
  EXPECT_EQ(ch.Get(never.get_token()), 2);
}

TEST(ChanDynamicTest, EndedContextOnEmptyQueueGivesNothingAtOnce) {
  ChanDynamic<int> ch(4);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(ch.Get(stopped.get_token()), std::nullopt);
  // Also after older queues were emptied.
  for (int v = 0; v < 6; ++v) ch.Add(v);
  std::stop_source never;
  // Six values fill [0..3] and [4,5], so the reader ends on the second queue, now empty.
  for (int v = 0; v < 6; ++v) ch.Get(never.get_token());
  EXPECT_EQ(ch.Get(stopped.get_token()), std::nullopt);
}

TEST(ChanDynamicTest, StopEndsAWaitingGet) {
  ChanDynamic<int> ch(4);
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(ch.Get(stop.get_token()), std::nullopt);
}

TEST(ChanDynamicTest, WaitingGetReceivesALaterValue) {
  ChanDynamic<int> ch(4);
  std::jthread producer([&] { ch.Add(7); });
  std::stop_source never;
  EXPECT_EQ(ch.Get(never.get_token()), 7);
}

TEST(ChanDynamicTest, MissingValuesAreIgnored) {
  ChanDynamic<std::shared_ptr<int>> ptrs(1);
  ptrs.Add(std::shared_ptr<int>());
  ptrs.Add(std::make_shared<int>(3));
  ChanDynamic<int> ints(1);
  ints.Add(std::nullopt);
  ints.Add(std::optional<int>());
  ints.Add(std::optional<int>(4));
  EXPECT_EQ(ptrs.QueueCount(), 1u);
  EXPECT_EQ(ints.QueueCount(), 1u);
  std::stop_source stopped;
  // Get looks for a value before it looks at stop, so queued values still come out and only then
  // nothing.
  stopped.request_stop();
  auto p = ptrs.Get(stopped.get_token());
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(**p, 3);
  EXPECT_EQ(ptrs.Get(stopped.get_token()), std::nullopt);
  EXPECT_EQ(ints.Get(stopped.get_token()), 4);
  EXPECT_EQ(ints.Get(stopped.get_token()), std::nullopt);
}

TEST(ChanDynamicTest, ConcurrentProducersKeepTheirOrder) {
  constexpr int kProducers = 3;
  constexpr int kEach = 1000;
  ChanDynamic<int> ch(3);
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&ch, p] {
        // Each producer has its own range, so 2003 is value 3 of producer 2 and dividing by kEach
        // gives the producer back.
        for (int i = 0; i < kEach; ++i) ch.Add(p * kEach + i);
      });
    }
    std::vector<int> last(kProducers, -1);
    std::stop_source never;
    for (int n = 0; n < kProducers * kEach; ++n) {
      auto v = ch.Get(never.get_token());
      ASSERT_TRUE(v);
      const int p = *v / kEach;
      EXPECT_GT(*v, last[p]);
      last[p] = *v;
    }
  }
  // Reaching the last value meant dropping each older queue on the way.
  EXPECT_EQ(ch.QueueCount(), 1u);
}

}  // namespace
}  // namespace utils
