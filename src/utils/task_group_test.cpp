/*
 * Holds eight pool tasks at one gate, lets one of them throw, and checks that Wait outlasts them
 * all and the failure is printed once.
 */
#include "utils/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "utils/task_pool.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, WaitReturnsOnceEveryTaskEndedAlsoAFailingOne) {
  std::ostringstream out;
  DefaultTaskPool().SetPanicOutput(&out);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ended = 0;
  {
    // Destroyed right after Wait: the tasks' last touch must be behind it.
    TaskGroup group;
    for (int i = 0; i < 8; ++i) {
      group.Go([gate, &ended, i] {
        gate.wait();
        ++ended;
        if (i == 3) throw std::runtime_error("group task failed");
      });
    }
    // Exact whatever the scheduling: Go counts a task before queueing it, and none can end while
    // the gate is shut.
    EXPECT_EQ(group.Running(), 8u);
    std::atomic<bool> waited = false;
    std::thread waiter([&] {
      group.Wait();
      waited = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waited);
    release.set_value();
    waiter.join();
    EXPECT_EQ(ended, 8);
    EXPECT_EQ(group.Running(), 0u);
  }
  // Wait can return while the exception is still unwinding, before the pool's guard prints it;
  // once the pool is idle, nothing writes to out any more.
  DefaultTaskPool().WaitIdle();
  DefaultTaskPool().SetPanicOutput(nullptr);
  EXPECT_EQ(out.str(), "group task failed\n");
}

}  // namespace
}  // namespace utils
