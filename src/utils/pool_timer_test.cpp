#include "utils/pool_timer.h"
#include "utils/task_pool.h"

#include "rive2duraz/engine/testing/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace utils {
namespace {

using rive2duraz::engine::testing::Eventually;
using namespace std::chrono_literals;

TEST(PoolTimer, FiresOnceAndReArms) {
  std::atomic<int> fired{0};
  auto t = PoolTimer::After(1ms, [&] { ++fired; });
  ASSERT_TRUE(Eventually([&] { return fired.load() == 1; }));
  EXPECT_FALSE(t->Stop());  // no longer pending
  EXPECT_FALSE(t->Reset(1ms));
  ASSERT_TRUE(Eventually([&] { return fired.load() == 2; }));
}

TEST(PoolTimer, StoppedOrDroppedTimersNeverFire) {
  std::atomic<int> fired{0};
  auto stopped = PoolTimer::After(1h, [&] { ++fired; });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  // Dropped while pending: it leaves the wheel with its owner.
  PoolTimer::After(2ms, [&] { fired += 100; }).reset();
  // A later timer of the same wheel fires, so the earlier ones had their turn.
  std::atomic<bool> marker{false};
  auto m = PoolTimer::After(20ms, [&] { marker = true; });
  ASSERT_TRUE(Eventually([&] { return marker.load(); }));
  EXPECT_EQ(fired.load(), 0);
}

TEST(PoolTimer, ResetMovesAPendingDeadline) {
  // An hour-long timer moved to now fires; an early one moved out does not
  // fire before a marker due after its old deadline.
  std::atomic<int> late{0}, early{0};
  auto a = PoolTimer::After(1h, [&] { ++late; });
  // 50 ms, not less: the reset must come before the old deadline even
  // when this thread is preempted on a loaded machine.
  auto b = PoolTimer::After(50ms, [&] { ++early; });
  EXPECT_TRUE(b->Reset(1h));
  EXPECT_TRUE(a->Reset(0ms));
  ASSERT_TRUE(Eventually([&] { return late.load() == 1; }));
  std::atomic<bool> marker{false};
  auto m = PoolTimer::After(100ms, [&] { marker = true; });
  ASSERT_TRUE(Eventually([&] { return marker.load(); }));
  EXPECT_EQ(early.load(), 0);
  EXPECT_TRUE(b->Stop());
}

TEST(PoolTimer, CallbackMayReArmItsOwnTimer) {
  std::atomic<int> fired{0};
  std::shared_ptr<PoolTimer> t;
  std::atomic<bool> ready{false};
  t = PoolTimer::After(1ms, [&] {
    while (!ready) std::this_thread::yield();
    if (++fired < 3) t->Reset(1ms);
  });
  ready = true;
  ASSERT_TRUE(Eventually([&] { return fired.load() == 3; }));
}

TEST(PoolTimer, NothingArmedLeavesThePoolIdle) {
  auto t = PoolTimer::After(1h, [] {});
  ASSERT_TRUE(t->Stop());
  // The loop gives its thread back, so a wait for an idle pool returns.
  auto idle = std::async(std::launch::async, [] { DefaultTaskPool().WaitIdle(); });
  EXPECT_EQ(idle.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace utils
