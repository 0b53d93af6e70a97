/*
 * Checks the timed map and its sweeper mostly on a fake clock, so deadlines pass when a test moves
 * time and not by waiting. The sweeper sleeps on the monotonic clock and does not notice a fake
 * clock being moved; a test therefore advances the clock first and then wakes the sweeper, and its
 * checks follow once the sweeper has looked. One test runs threads on the real clock instead, and
 * the last one touches the process-wide maps.
 */
#include "zelbim/imdb/timed_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/fake_clock.h"

namespace zelbim::imdb {
namespace {

using namespace std::chrono_literals;
using rive2duraz::engine::testing::Eventually;
using rive2duraz::engine::testing::FakeClock;
using Got = std::pair<std::string, bool>;

// The member order matters: destruction runs backwards, so the map unregisters from a live sweeper
// and the sweeper's task ends before the clock it reads is gone.
struct Fixture {
  FakeClock clock;
  TimedMapSweeper sweeper{&clock};
  TextTimedMap map{sweeper};

  // Moves time on and lets the sweeper act on it.
  void Pass(std::chrono::nanoseconds d) {
    clock.Advance(d);
    // Returns only after a look at the new time, with any due sweep done, so the next line of a
    // test sees the result.
    sweeper.WakeAndWait();
  }
  // Get ignores deadlines, so false means that the entry was really removed and not just that its
  // time has passed.
  bool Has(const std::string& k) { return map.Get(k).has_value(); }
};

TEST(TimedMap, EarlierDeadlineIsNotDelayedByALaterSet) {
  Fixture f;
  const auto start = f.clock.Now();
  f.map.Set("A", "a", 10min);
  // This deadline is later than the pending one, so Schedule leaves the next sweep at ten minutes.
  f.map.Set("B", "b", 1h);
  // The fault: the second Set used to aim the one timer at its own hour.
  EXPECT_EQ(f.sweeper.NextSweep(), start + 10min);
  f.Pass(10min - 1s);
  EXPECT_TRUE(f.Has("A"));
  // Now equals A's deadline, which already counts as reached. The sweep then takes the earlier of
  // B's deadline at 60 minutes and the idle look at 70.
  f.Pass(1s);
  EXPECT_FALSE(f.Has("A"));
  EXPECT_TRUE(f.Has("B"));
  EXPECT_EQ(f.sweeper.NextSweep(), start + 1h);
  f.Pass(50min);
  EXPECT_FALSE(f.Has("B"));
}

TEST(TimedMap, Rows) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> run;
  };
  const Case cases[] = {
      {"passed deadline not yet swept still reads",
       [](Fixture& f) {
         f.map.Set("k", "v", 1min);
         // Without this wait the task might first look after the Advance and remove k before it is
         // read.
         f.sweeper.WakeAndWait();  // the sweeper has seen the Set and sleeps
         f.clock.Advance(2min);    // no wake: nothing has swept
         EXPECT_EQ(f.map.Get("k"), "v");
         f.sweeper.WakeAndWait();
         EXPECT_FALSE(f.Has("k"));
       }},
      {"timeout zero or below goes at the next sweep",
       [](Fixture& f) {
         // The deadline equals now for zero and lies five seconds back for the negative timeout;
         // both count as reached.
         f.map.Set("zero", "v", 0s);
         f.map.Set("neg", "v", -5s);
         f.sweeper.WakeAndWait();
         EXPECT_FALSE(f.Has("zero"));
         EXPECT_FALSE(f.Has("neg"));
       }},
      {"extreme timeouts stay within the clock's range",
       [](Fixture& f) {
         // Some 292 years from now is past the end of a system clock counting nanoseconds, so
         // DeadlineAfter holds the sum at the maximum instead of overflowing.
         f.map.Set("far", "v", std::chrono::nanoseconds::max());
         f.map.Set("past", "v", std::chrono::nanoseconds::min());
         EXPECT_EQ(f.map.Deadline("far"), std::optional(TimedClockPoint::max()));
         f.sweeper.WakeAndWait();
         EXPECT_TRUE(f.Has("far"));
         EXPECT_FALSE(f.Has("past"));
       }},
      {"Store under a pending deadline is removed at that deadline",
       [](Fixture& f) {
         f.map.Set("k", "old", 5min);
         // Store leaves the timer alone, so the new value inherits the five minutes of the old one
         // and goes at 4 + 1.
         f.map.Store("k", "new");
         f.Pass(4min);
         EXPECT_EQ(f.map.Get("k"), "new");
         f.Pass(1min);
         EXPECT_FALSE(f.Has("k"));
       }},
      {"LoadAndDelete drops the value now and the deadline when it passes",
       [](Fixture& f) {
         f.map.Set("k", "v", 5min);
         EXPECT_EQ(f.map.LoadAndDelete("k"), std::optional<std::string>("v"));
         EXPECT_FALSE(f.Has("k"));
         EXPECT_TRUE(f.map.Deadline("k").has_value());
         f.Pass(5min);
         EXPECT_FALSE(f.map.Deadline("k").has_value());
       }},
      {"absent key reads as an empty text and false",
       [](Fixture& f) { EXPECT_EQ(f.map.Get("none"), std::nullopt); }},
      {"Delete drops value and deadline",
       [](Fixture& f) {
         f.map.Set("k", "v", 5min);
         f.map.Delete("k");
         EXPECT_FALSE(f.Has("k"));
         EXPECT_FALSE(f.map.Deadline("k").has_value());
       }},
      {"Clear keeps the deadlines",
       [](Fixture& f) {
         f.map.Set("k", "v", 5min);
         f.map.Clear();
         EXPECT_FALSE(f.Has("k"));
         // The timer outlived Clear, so a value stored afterwards without a timeout still expires
         // with it.
         f.map.Store("k", "again");
         f.Pass(5min);
         EXPECT_FALSE(f.Has("k"));
       }},
      {"entries without a deadline never expire",
       [](Fixture& f) {
         f.map.Store("s", "1");
         // The false says that the value was stored by this call and not found.
         EXPECT_EQ(f.map.LoadOrStore("l", "2"), Got("2", false));
         EXPECT_EQ(f.map.Swap("w", "3"), std::nullopt);
         for (int i = 0; i < 3; ++i) f.Pass(2h);
         EXPECT_TRUE(f.Has("s"));
         EXPECT_TRUE(f.Has("l"));
         EXPECT_TRUE(f.Has("w"));
       }},
      {"with nothing pending the sweeper looks once an hour",
       [](Fixture& f) {
         const auto start = f.clock.Now();
         EXPECT_EQ(f.sweeper.NextSweep(), start + 1h);
         const auto before = f.sweeper.Sweeps();
         f.Pass(1h);
         // One sweep only: it sets the next look to two hours, which is ahead of now, so the task
         // goes back to sleep.
         EXPECT_EQ(f.sweeper.Sweeps(), before + 1);
         EXPECT_EQ(f.sweeper.NextSweep(), start + 2h);
       }},
      {"the nearest deadline left is the next sweep",
       [](Fixture& f) {
         const auto start = f.clock.Now();
         f.map.Set("a", "v", 1min);
         f.map.Set("b", "v", 3min);
         // Set last but due before b, so the next sweep must come from comparing deadlines and not
         // from the order of the calls.
         f.map.Set("c", "v", 2min);
         f.Pass(1min);
         EXPECT_EQ(f.sweeper.NextSweep(), start + 2min);
         f.Pass(1min);
         EXPECT_FALSE(f.Has("c"));
         EXPECT_TRUE(f.Has("b"));
         EXPECT_EQ(f.sweeper.NextSweep(), start + 3min);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock, sweeper and map for each row, so no deadline or time carries over.
    Fixture f;
    c.run(f);
  }
}

TEST(TimedMap, MapOperations) {
  Fixture f;
  f.map.Store("k", "1");
  EXPECT_EQ(f.map.LoadOrStore("k", "2"), Got("1", true));
  EXPECT_EQ(f.map.Swap("k", "3"), std::optional<std::string>("1"));
  EXPECT_FALSE(f.map.CompareAndSwap("k", "1", "4"));
  EXPECT_TRUE(f.map.CompareAndSwap("k", "3", "4"));
  EXPECT_EQ(f.map.Load("k"), std::optional<std::string>("4"));
  EXPECT_FALSE(f.map.CompareAndDelete("k", "3"));
  EXPECT_TRUE(f.map.CompareAndDelete("k", "4"));
  EXPECT_EQ(f.map.Load("k"), std::nullopt);
  EXPECT_EQ(f.map.LoadAndDelete("k"), std::nullopt);

  for (const char* k : {"a", "b", "c"}) f.map.Store(k, k);
  int seen = 0;
  f.map.Range([&](const std::string& k, const std::string&) {
    // Delete needs the exclusive lock, so this would deadlock if Range still held its shared one.
    // The visit ends after the second key, which leaves one of three.
    f.map.Delete(k);  // the visitor may use the map
    return ++seen < 2;
  });
  EXPECT_EQ(seen, 2);
  int left = 0;
  f.map.Range([&](const std::string&, const std::string&) { return ++left, true; });
  EXPECT_EQ(left, 1);
}

TEST(TimedMap, MapsShareOneSweeper) {
  Fixture f;
  // Declared after the fixture, so it is destroyed first, while the sweeper still exists.
  TextTimedMap other(f.sweeper);
  f.map.Set("late", "v", 30min);
  other.Set("early", "v", 5min);
  f.Pass(5min);
  EXPECT_FALSE(other.Get("early"));
  EXPECT_TRUE(f.Has("late"));
  {
    TextTimedMap gone(f.sweeper);
    gone.Set("x", "v", 1min);
  }  // a destroyed map leaves the sweep
  f.Pass(25min);
  EXPECT_FALSE(f.Has("late"));
}

TEST(TimedMap, ConcurrentUseOnTheRealClock) {
  TimedMapSweeper sweeper;
  TimedMap<int, int> map(sweeper);
  std::vector<std::thread> threads;
  std::atomic<int> reads{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Timed keys are zero or above and differ between threads; the untimed ones below are
        // negative, so the sign tells them apart later.
        const int k = t * 1000 + i;
        // Timeouts of 1 to 20 ms make sweeps run while the threads are still writing.
        map.Set(k, i, std::chrono::milliseconds(1 + i % 20));
        if (map.Get(k)) ++reads;
        map.Store(-k - 1, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  // No exact count can be expected, since an entry may be swept between its Set and its Get.
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(Eventually([&] {
    int timed = 0;
    // The comparison adds 1 for a timed key and 0 for an untimed one; the comma then returns true
    // to go on.
    map.Range([&](const int& k, const int&) { return timed += k >= 0, true; });
    return timed == 0;
  }));
  // Thread 0 stored this in its first round without a deadline, so the sweeps must have left it.
  EXPECT_EQ(map.Load(-1), std::optional<int>(0));
}

TEST(TimedMap, PackageMapsExist) {
  EXPECT_NE(&UserGroupListMap(), &ProxyUserMap());
  EXPECT_NE(&AddrDataMap(), &ChamberDataMap());
  EXPECT_FALSE(UserGroupListMap().Get("nobody"));
}

}  // namespace
}  // namespace zelbim::imdb
