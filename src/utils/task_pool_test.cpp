#include "utils/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <semaphore>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "rive2duraz/engine/testing/eventually.h"
#include "utils/error.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;

// Holds every task until `n` of them have arrived, so it only completes
// when n tasks run at the same time.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}
  // False when the others did not turn up in time.
  bool Arrive() {
    std::unique_lock lock(mu_);
    if (++arrived_ == n_) cv_.notify_all();
    return cv_.wait_for(lock, 5s, [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;  // guarded by mu_
  const int n_;
};

struct Opaque {};

TEST(PrintPanicStackTest, PrintsTheFailureAsOneLine) {
  struct Case {
    std::function<void()> fail;
    std::string want;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("boom"); }, "boom\n"},
      {[] { throw Error("key store locked"); }, "key store locked\n"},
      {[] { throw std::string("text"); }, "text\n"},
      {[] { throw "literal"; }, "literal\n"},
      {[] { throw 42; }, "42\n"},
      {[] { throw Opaque{}; }, "unknown failure\n"},
      {[] { throw std::logic_error("two\nlines\r\n"); }, "two lines  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::ostringstream out;
    try {
      c.fail();
    } catch (...) {
      PrintPanicStack(out);
    }
    EXPECT_EQ(out.str(), c.want);
  }
  std::ostringstream out;
  PrintPanicStack(out);
  EXPECT_EQ(out.str(), "") << "nothing is failing outside a catch block";
}

[[gnu::noinline]] void FailDeepInside(int depth) {
  if (depth == 0) throw std::runtime_error("deep");
  FailDeepInside(depth - 1);
  asm volatile("");  // keeps the recursion a real call
}

TEST(PrintPanicStackTest, FrameLineLayout) {
  EXPECT_EQ(FormatPanicFrame(3, "ns::Run()", "/src/a.cpp", 42), "3 frame :[func:ns::Run(),file:/src/a.cpp,line:42]\n");
  EXPECT_EQ(FormatPanicFrame(0, "", "", 0), "0 frame :[func:,file:,line:0]\n");
}

TEST(PrintPanicStackTest, LogsTenFramesOfTheFailingCode) {
  std::ostringstream out;
  std::vector<std::string> logged;
  try {
    FailDeepInside(12);
  } catch (...) {
    PrintPanicStack(out, [&](std::string_view line) { logged.emplace_back(line); });
  }
  EXPECT_EQ(out.str(), "deep\n");
  ASSERT_EQ(logged.size(), 10u) << "frames 0 to 9 of a stack deeper than ten";
  const std::regex layout(R"(([0-9]) frame :\[func:(.*),file:(.*),line:([0-9]+)\]\n)");
  for (size_t i = 0; i < logged.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(logged[i], m, layout)) << logged[i];
    EXPECT_EQ(m[1].str(), std::to_string(i));
    // Every frame lies in the throwing recursion, not in the guard or the
    // test that caught the failure.
    EXPECT_NE(m[2].str().find("FailDeepInside"), std::string::npos) << logged[i];
    EXPECT_NE(m[3].str().find("task_pool_test.cpp"), std::string::npos) << logged[i];
    EXPECT_NE(m[4].str(), "0") << logged[i];
  }

  logged.clear();
  try {
    std::rethrow_exception(std::make_exception_ptr(std::runtime_error("made")));
  } catch (...) {
    PrintPanicStack(out, [&](std::string_view line) { logged.emplace_back(line); });
  }
  ASSERT_FALSE(logged.empty()) << "without a recorded throw the caller's frames are logged";
  EXPECT_EQ(logged[0].rfind("0 frame :[func:", 0), 0u) << logged[0];

  logged.clear();
  PrintPanicStack(out, [&](std::string_view line) { logged.emplace_back(line); });
  EXPECT_TRUE(logged.empty()) << "nothing is logged outside a catch block";
}

TEST(RunGuardedTest, FailurePrintsAndProcessGoesOn) {
  std::ostringstream out;
  DefaultTaskPool().SetPanicOutput(&out);
  std::promise<void> release;
  // Fails only when released while it runs, so "boom" also shows that
  // RunGuarded handed the task over instead of running it in place.
  RunGuarded([f = release.get_future().share()] {
    if (f.wait_for(5s) == std::future_status::ready) throw std::runtime_error("boom");
  });
  release.set_value();
  DefaultTaskPool().WaitIdle();
  std::atomic<bool> later_ran = false;
  RunGuarded([&] { later_ran = true; });
  DefaultTaskPool().WaitIdle();
  DefaultTaskPool().SetPanicOutput(nullptr);

  EXPECT_EQ(out.str(), "boom\n");
  EXPECT_TRUE(later_ran);
}

TEST(TaskPoolTest, FailureEndsOnlyItsTask) {
  TaskPool pool(TaskPool::Options{.idle_timeout = 30s, .max_threads = 1});
  std::ostringstream out;
  pool.SetPanicOutput(&out);
  std::atomic<int> ran = 0;
  pool.Run([] { throw std::runtime_error("first"); });
  pool.Run([&] { ++ran; });
  pool.Run([] { throw std::out_of_range("second"); });
  pool.Run([&] { ++ran; });
  pool.WaitIdle();
  EXPECT_EQ(out.str(), "first\nsecond\n");
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(pool.ThreadCount(), 1u);
}

TEST(TaskPoolTest, BlockingTasksAllMakeProgress) {
  TaskPool pool;
  // The second round starts with idle threads left by the first, the case
  // where two tasks queued back to back could count on the same thread.
  for (int n : {16, 48}) {
    SCOPED_TRACE(n);
    Rendezvous all(n);
    std::atomic<int> met = 0;
    for (int i = 0; i < n; ++i) {
      pool.Run([&] {
        if (all.Arrive()) ++met;
      });
    }
    pool.WaitIdle();
    EXPECT_EQ(met, n);
    EXPECT_GE(pool.ThreadCount(), static_cast<size_t>(n));
  }
}

TEST(TaskPoolTest, BatchedTasksAllRunAndBlockingOnesGetThreads) {
  TaskPool pool;
  // Short tasks: the threads that are there take them in turn.
  std::atomic<int> ran = 0;
  std::vector<std::function<void()>> burst;
  for (int i = 0; i < 2000; ++i) burst.push_back([&] { ++ran; });
  pool.RunBatch(std::move(burst));
  pool.WaitIdle();
  EXPECT_EQ(ran, 2000);
  EXPECT_LE(pool.ThreadCount(), 16u);  // not a thread per task

  // Tasks that wait for each other: the pool grows until all can meet.
  for (int n : {1, 24}) {
    SCOPED_TRACE(n);
    Rendezvous all(n);
    std::atomic<int> met = 0;
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < n; ++i) {
      tasks.push_back([&] {
        if (all.Arrive()) ++met;
      });
    }
    pool.RunBatch(std::move(tasks));
    pool.WaitIdle();
    EXPECT_EQ(met, n);
  }
  pool.RunBatch({});  // nothing to do

  // From a caller's storage, burst after burst: every task is moved out and
  // runs once.
  std::vector<std::function<void()>> kept;
  ran = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) kept.push_back([&] { ++ran; });
    pool.RunBatchFrom(kept);
    kept.clear();
  }
  pool.WaitIdle();
  EXPECT_EQ(ran, 300);
}

// Pairs that must run at once, queued the moment the last pair ended, while
// an idle thread may still be looking for work rather than sleeping: the
// second task of a pair always gets a thread of its own, alone or in a
// burst.
TEST(TaskPoolTest, TasksQueuedWhileAThreadLooksAllGetThreads) {
  TaskPool pool;
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch);
    int met = 0;
    for (int i = 0; i < 500; ++i) {
      Rendezvous pair(2);
      std::atomic<int> both = 0;
      auto task = [&] {
        if (pair.Arrive()) ++both;
      };
      if (batch) {
        pool.RunBatch({task, task});
      } else {
        pool.Run(task);
        pool.Run(task);
      }
      pool.WaitIdle();
      if (both == 2) ++met;
    }
    EXPECT_EQ(met, 500);
  }
}

// Bursts that come after the pool went quiet, its threads gone and its
// growth watcher asleep: the second task of each pair still gets a thread.
TEST(TaskPoolTest, ABurstAfterAQuietSpellStillGetsThreads) {
  TaskPool pool(TaskPool::Options{.idle_timeout = 1ms});
  int met = 0;
  for (int i = 0; i < 20; ++i) {
    Rendezvous pair(2);
    std::atomic<int> both = 0;
    auto task = [&] {
      if (pair.Arrive()) ++both;
    };
    pool.RunBatch({task, task});
    pool.WaitIdle();
    if (both == 2) ++met;
    // Long enough for the idle threads to end and the watcher to find
    // nothing waiting; the check above does not depend on it.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(met, 20);
}

TEST(TaskPoolTest, IdleThreadsExit) {
  TaskPool pool(TaskPool::Options{.idle_timeout = 10ms});
  Rendezvous all(8);
  for (int i = 0; i < 8; ++i) pool.Run([&] { all.Arrive(); });
  pool.WaitIdle();
  // Polled for up to 20 s: a loaded machine may be slow to run the exits.
  for (int i = 0; i < 10000 && pool.ThreadCount() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(pool.ThreadCount(), 0u);

  std::atomic<bool> ran = false;
  pool.Run([&] { ran = true; });
  pool.WaitIdle();
  EXPECT_TRUE(ran);
}

// A pool that grew for a burst shrinks back under a steady trickle of
// short tasks: each goes to the thread idle the shortest, so the spare ones
// stay idle long enough to end. Were the trickle spread over every idle
// thread, none would ever reach its idle timeout.
TEST(TaskPoolTest, ATrickleAfterABurstLetsTheSpareThreadsEnd) {
  // Long enough that no thread of the burst ends before the count below,
  // even when the last one is slow to leave its task.
  TaskPool pool(TaskPool::Options{.idle_timeout = 1s});
  Rendezvous all(8);
  for (int i = 0; i < 8; ++i) pool.Run([&] { all.Arrive(); });
  pool.WaitIdle();
  EXPECT_EQ(pool.ThreadCount(), 8u);
  std::atomic<int> ran = 0;
  int queued = 0;
  const bool shrank = Eventually(
      [&] {
        pool.Run([&] { ++ran; });
        ++queued;
        std::this_thread::sleep_for(10ms);
        return pool.ThreadCount() <= 2;
      },
      20s);
  pool.WaitIdle();
  EXPECT_TRUE(shrank) << pool.ThreadCount() << " threads";
  EXPECT_EQ(ran, queued);
}

// A task queued from outside the pool may be taken by a thread that has
// just ended its own task rather than by the idle one the queueing claimed;
// whoever waits for that task may then destroy the pool while the queueing
// call is still returning. That call must no longer touch the pool.
TEST(TaskPoolTest, PoolDestroyedAsSoonAsATaskQueuedFromOutsideRan) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch);
    for (int i = 0; i < 300; ++i) {
      auto pool = std::make_unique<TaskPool>();
      {
        // Two threads, both idle afterwards.
        Rendezvous two(2);
        pool->Run([&] { two.Arrive(); });
        pool->Run([&] { two.Arrive(); });
        pool->WaitIdle();
      }
      std::binary_semaphore gate{0};
      std::binary_semaphore ran{0};
      // One thread ends its task just as the next one is queued.
      pool->Run([&] { gate.acquire(); });
      TaskPool* p = pool.get();
      std::thread outside([&] {
        gate.release();
        std::function<void()> task = [&] { ran.release(); };
        if (batch) {
          p->RunBatch({task});
        } else {
          p->Run(task);
        }
      });
      ran.acquire();
      pool.reset();
      outside.join();
    }
  }
}

TEST(TaskPoolTest, DestructionRunsQueuedTasks) {
  std::atomic<int> ran = 0;
  {
    TaskPool pool(TaskPool::Options{.idle_timeout = 30s, .max_threads = 1});
    for (int i = 0; i < 20; ++i) pool.Run([&] { ++ran; });
  }
  EXPECT_EQ(ran, 20);
}

// Counts its destructions, and whether one ran on the thread that let it go.
struct Doomed {
  std::atomic<int>& dropped;
  std::atomic<bool>& on_caller;
  std::thread::id caller = std::this_thread::get_id();
  ~Doomed() {
    if (std::this_thread::get_id() == caller) on_caller = true;
    ++dropped;
  }
};

TEST(ReleaseOnPoolTest, DropsOnThePoolOnceTheLastHoldCloses) {
  struct Case {
    const char* name;
    int holds;          // nested on this thread
    int released;       // while they are open
    int dropped_early;  // before the last one closes
  };
  const int cap = static_cast<int>(kMaxHeldReleases);
  const Case cases[] = {
      {"no hold", 0, 3, 3},
      {"one hold", 1, 3, 0},
      {"nested holds", 3, 2, 0},
      {"as many as a hold keeps", 1, cap, 0},
      {"one more than a hold keeps", 1, cap + 1, cap + 1},
      {"beyond that", 2, cap + 2, cap + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> dropped = 0;
    std::atomic<bool> on_caller = false;
    std::vector<std::unique_ptr<ReleaseHold>> holds;
    for (int i = 0; i < c.holds; ++i) holds.push_back(std::make_unique<ReleaseHold>());
    for (int i = 0; i < c.released; ++i) ReleaseOnPool(std::make_shared<Doomed>(dropped, on_caller));
    ReleaseOnPool(nullptr);
    DefaultTaskPool().WaitIdle();
    EXPECT_EQ(dropped, c.dropped_early);
    while (holds.size() > 1) {
      holds.pop_back();
      DefaultTaskPool().WaitIdle();
      EXPECT_EQ(dropped, c.dropped_early) << "an inner hold closed";
    }
    holds.clear();
    DefaultTaskPool().WaitIdle();
    EXPECT_EQ(dropped, c.released);
    EXPECT_FALSE(on_caller);
  }
}

TEST(ReleaseOnPoolTest, AHoldOnAnotherThreadKeepsTheDropsToo) {
  std::atomic<int> dropped = 0;
  std::atomic<bool> on_caller = false;
  std::promise<void> opened, close;
  std::thread other([&, f = close.get_future()] {
    ReleaseHold hold;
    opened.set_value();
    f.wait();
  });
  opened.get_future().wait();
  {
    ReleaseHold hold;
    ReleaseOnPool(std::make_shared<Doomed>(dropped, on_caller));
  }
  ReleaseOnPool(std::make_shared<Doomed>(dropped, on_caller));
  DefaultTaskPool().WaitIdle();
  EXPECT_EQ(dropped, 0);
  close.set_value();
  other.join();
  DefaultTaskPool().WaitIdle();
  EXPECT_EQ(dropped, 2);
  EXPECT_FALSE(on_caller);
}

}  // namespace
}  // namespace utils
