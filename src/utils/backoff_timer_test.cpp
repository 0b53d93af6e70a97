/*
 * Runs the timer with short real intervals where a wait has to run its course, and with 10s where
 * something has to cut it short. Elapsed time is checked where the returned interval alone cannot
 * tell a full wait from a cut one.
 */
#include "utils/backoff_timer.h"

#include <gtest/gtest.h>

#include <thread>

namespace utils {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

TEST(BackoffTimerTest, IntervalsGrowStayAtTheLastAndResetStartsOver) {
  // Milliseconds stand in for the seconds of a real back-off.
  BackoffTimerChan timer({1ms, 2ms, 4ms});
  struct Case {
    bool reset;
    nanoseconds want;
  };
  // The want of the reset row is not compared; that row only moves the timer back.
  const Case cases[] = {{false, 1ms}, {false, 2ms}, {false, 4ms}, {false, 4ms},
                        {true, 0ms},  {false, 1ms}, {false, 2ms}};
  std::stop_source never;
  int step = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(step++);
    if (c.reset) {
      timer.Reset();
      continue;
    }
    const auto start = steady_clock::now();
    EXPECT_EQ(timer.Wait(never.get_token()), c.want);
    EXPECT_GE(steady_clock::now() - start, c.want);
  }
}

TEST(BackoffTimerTest, PendingReleaseEndsTheNextWaitAndExtraReleasesAreDropped) {
  BackoffTimerChan timer({10s, 3ms});
  timer.Release();
  timer.Release();  // dropped: one is already pending
  std::stop_source never;
  auto start = steady_clock::now();
  EXPECT_EQ(timer.Wait(never.get_token()), 10s);
  EXPECT_LT(steady_clock::now() - start, 5s);
  start = steady_clock::now();
  // Taking the full 3ms shows both that the released wait had moved the position on and that the
  // second release left nothing behind.
  EXPECT_EQ(timer.Wait(never.get_token()), 3ms);
  EXPECT_GE(steady_clock::now() - start, 3ms);
}

TEST(BackoffTimerTest, ReleaseFromAnotherThreadEndsTheWait) {
  BackoffTimerChan timer({10s});
  std::stop_source never;
  // The release may come before or during the wait; the pending flag makes both give the same
  // result.
  std::jthread releaser([&] { timer.Release(); });
  EXPECT_EQ(timer.Wait(never.get_token()), 10s);
}

TEST(BackoffTimerTest, StopEndsTheWaitWithZero) {
  BackoffTimerChan timer({10s});
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(timer.Wait(stopped.get_token()), 0ns);

  std::stop_source later;
  std::jthread stopper([&] { later.request_stop(); });
  EXPECT_EQ(timer.Wait(later.get_token()), 0ns);
}

TEST(BackoffTimerTest, EmptyListWaitsNothing) {
  auto timer = NewBackoffTimerChan({});
  std::stop_source never;
  EXPECT_EQ(timer->Wait(never.get_token()), 0ns);
}

}  // namespace
}  // namespace utils
