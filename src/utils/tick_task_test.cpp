#include "utils/tick_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace utils {
namespace tick_task_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A clock that stands still unless told otherwise and counts how often the
// scheduler looked at it (once per evaluation of a non-empty tick list).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t unix_seconds) : now_(unix_seconds) {}
  std::chrono::system_clock::time_point Now() const override {
    {
      std::lock_guard lock(mu_);
      ++reads_;
    }
    cv_.notify_all();
    return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
  }
  void SleepFor(std::chrono::nanoseconds) override {}
  void Set(int64_t unix_seconds) { now_ = unix_seconds; }
  bool WaitReads(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return reads_ >= n; });
  }

 private:
  std::atomic<int64_t> now_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int reads_ = 0;  // guarded by mu_
};

// Records "class:params" of every job run; the class "gate" holds the loop
// until Open() so a test can file jobs while the loop is busy.
class Recorder {
 public:
  Task::Handler Handler() {
    return [this](const std::string& cls, const std::string& params) {
      std::unique_lock lock(mu_);
      if (cls == "gate") {
        gate_entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return gate_open_; });
      }
      runs_.push_back(cls + ":" + params);
      cv_.notify_all();
    };
  }
  bool WaitGateEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return gate_entered_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      gate_open_ = true;
    }
    cv_.notify_all();
  }
  // The runs once there are at least n of them (or what there is after 5 s).
  std::vector<std::string> WaitRuns(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return runs_.size() >= n; });
    return runs_;
  }
  std::vector<std::string> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gate_entered_ = false;     // guarded by mu_
  bool gate_open_ = false;        // guarded by mu_
  std::vector<std::string> runs_;  // guarded by mu_
};

struct Op {
  bool add;
  int64_t tick;
  std::string cls;
  std::string params;
};

TEST(TickTaskTest, OrderOfJobsFiledWhileTheLoopIsBusy) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"past ticks run in ascending order",
       {{true, 100, "c", "100"}, {true, 50, "c", "50"}, {true, 75, "c", "75"}},
       {"c:50", "c:75", "c:100"}},
      {"one tick runs its jobs in filing order",
       {{true, 60, "x", "1"}, {true, 60, "y", "2"}},
       {"x:1", "y:2"}},
      {"a duplicate runs twice; one remove takes only the first",
       {{true, 70, "a", "p"}, {true, 70, "b", "q"}, {true, 70, "a", "p"}, {false, 70, "a", "p"}},
       {"b:q", "a:p"}},
      {"remove of a job that is not filed changes nothing",
       {{true, 80, "a", "p"}, {false, 80, "a", "other"}, {false, 80, "z", "p"}, {false, 81, "a", "p"}},
       {"a:p"}},
      {"remove matches params byte for byte",
       {{true, 85, "a", std::string("p\0q", 3)}, {false, 85, "a", "p"}},
       {std::string("a:p\0q", 5)}},
      {"a tick emptied by remove fires without running anything",
       {{true, 90, "a", "p"}, {false, 90, "a", "p"}, {true, 95, "b", "q"}},
       {"b:q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(1000);
    Recorder rec;
    auto task = Task::NewTask(rec.Handler(), {&clock, 1ms});
    task->Add(1, "gate", "");
    ASSERT_TRUE(rec.WaitGateEntered());
    for (const Op& op : c.ops) {
      if (op.add) {
        task->Add(op.tick, op.cls, op.params);
      } else {
        task->Remove(op.tick, op.cls, op.params);
      }
    }
    rec.Open();
    std::vector<std::string> want = {"gate:"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_THAT(rec.WaitRuns(want.size()), ElementsAreArray(want));
    // Every tick, also an emptied one, leaves the tables once it has fired.
    EXPECT_EQ(task->Len(), 0u);
  }
}

TEST(TickTaskTest, JobFiledForTheTickBeingRunIsNotLost) {
  FakeClock clock(1000);
  Recorder rec;
  auto task = Task::NewTask(rec.Handler(), {&clock, 1ms});
  task->Add(100, "gate", "");
  task->Add(100, "first", "");
  ASSERT_TRUE(rec.WaitGateEntered());
  task->Add(100, "late", "");
  rec.Open();
  EXPECT_THAT(rec.WaitRuns(3), ElementsAre("gate:", "first:", "late:"));
}

TEST(TickTaskTest, HandlerMayFileJobsOnItsOwnScheduler) {
  FakeClock clock(1000);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> runs;  // guarded by mu
  Task* self = nullptr;
  auto task = Task::NewTask(
      [&](const std::string& cls, const std::string& params) {
        if (cls == "again") self->Add(100, "late", params);
        std::lock_guard lock(mu);
        runs.push_back(cls);
        cv.notify_all();
      },
      {&clock, 1ms});
  self = task.get();
  task->Add(100, "again", "");
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return runs.size() >= 2; }));
  EXPECT_THAT(runs, ElementsAre("again", "late"));
}

TEST(TickTaskTest, PastJobEndsTheIdleWaitAtOnce) {
  FakeClock clock(1000);
  Recorder rec;
  // Real seconds: a missed wake-up would leave the job waiting for a day.
  auto task = Task::NewTask(rec.Handler(), {&clock, 1s});
  task->Add(10, "a", "1");
  ASSERT_EQ(rec.WaitRuns(1).size(), 1u);
  task->Add(20, "b", "2");
  EXPECT_THAT(rec.WaitRuns(2), ElementsAre("a:1", "b:2"));
}

TEST(TickTaskTest, RemoveOfAnAbsentJobStillWakesTheLoop) {
  FakeClock clock(1000);
  Recorder rec;
  auto task = Task::NewTask(rec.Handler(), {&clock, 1s});
  task->Add(2000, "a", "p");
  // The loop has looked at the clock and now waits 1000 real seconds.
  ASSERT_TRUE(clock.WaitReads(1));
  clock.Set(3000);
  task->Remove(2000, "a", "not filed");
  EXPECT_THAT(rec.WaitRuns(1), ElementsAre("a:p"));
}

TEST(TickTaskTest, FutureTickRunsAfterItsWait) {
  FakeClock clock(1000);
  Recorder rec;
  const auto start = std::chrono::steady_clock::now();
  auto task = Task::NewTask(rec.Handler(), {&clock, 1ms});
  task->Add(1003, "a", "p");
  EXPECT_THAT(rec.WaitRuns(1), ElementsAre("a:p"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3ms);
}

TEST(TickTaskTest, DestroyEndsTheLoopAndFiledJobsNeverRun) {
  FakeClock clock(1000);
  Recorder rec;
  auto task = Task::NewTask(rec.Handler(), {&clock, 1s});
  task->Add(5000, "a", "p");
  ASSERT_TRUE(clock.WaitReads(1));
  task->Destroy();
  task->Add(1, "b", "q");
  task->Remove(5000, "x", "");
  EXPECT_EQ(task->Len(), 2u);
  const auto start = std::chrono::steady_clock::now();
  task.reset();  // joins the loop, which must not sit out its long wait
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(rec.Runs().empty());
}

TEST(TickTaskTest, EscapingFailureEndsOnlyTheLoop) {
  FakeClock clock(1000);
  std::atomic<bool> threw = false;
  testing::internal::CaptureStdout();
  auto task = Task::NewTask(
      [&](const std::string&, const std::string&) {
        threw = true;
        threw.notify_all();
        throw std::runtime_error("handler broke");
      },
      {&clock, 1ms});
  task->Add(1, "a", "");
  threw.wait(false);
  task.reset();  // the join orders the guard's line before the capture ends
  EXPECT_THAT(testing::internal::GetCapturedStdout(), ::testing::HasSubstr("handler broke"));
}

TEST(TickTaskTest, ProcessTaskDispatchesByClass) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // guarded by mu
  RegisterTaskClass("tick-task-test", [&](const std::string& cls, const std::string& params) {
    std::lock_guard lock(mu);
    seen.push_back(cls + ":" + params);
    cv.notify_all();
  });
  // Ticks long past run at once; the unregistered class is skipped.
  ProcessTask().Add(1, "tick-task-test-unregistered", "x");
  ProcessTask().Add(2, "tick-task-test", "y");
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return !seen.empty(); }));
  EXPECT_THAT(seen, ElementsAre("tick-task-test:y"));
  lock.unlock();
  // The handler captures locals; leave nothing behind that could run later.
  RegisterTaskClass("tick-task-test", [](const std::string&, const std::string&) {});
  // Its loop would hold a thread of the shared pool for the rest of the
  // process, and the tests that wait for an idle pool would wait for ever
  // when they run after this one; nothing else here uses it.
  ProcessTask().Destroy();
}

}  // namespace
}  // namespace tick_task_test
}  // namespace utils
