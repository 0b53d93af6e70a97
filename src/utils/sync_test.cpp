#include "utils/sync.h"

#include "utils/thread_annotations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(OneSlot, SecondOfferIsDroppedUntilTaken) {
  OneSlot<int> slot;
  EXPECT_TRUE(slot.TryPut(1));
  EXPECT_FALSE(slot.TryPut(2));
  EXPECT_EQ(slot.TryTake(), 1);
  EXPECT_EQ(slot.TryTake(), std::nullopt);
  EXPECT_TRUE(slot.TryPut(3));
  EXPECT_EQ(slot.TryTake(), 3);
}

TEST(OneSlot, TakeWakesOnPutFromAnotherThread) {
  OneSlot<int> slot;
  std::jthread producer([&] { slot.TryPut(7); });
  EXPECT_EQ(slot.Take(), 7);
}

TEST(OneSlot, TimedTakeReportsWhatEndedTheWait) {
  struct Case {
    const char* name;
    bool put;
    bool stop;
    WaitResult want;
  };
  const Case cases[] = {
      {"value", true, false, WaitResult::kReady},
      {"timeout", false, false, WaitResult::kTimeout},
      {"stopped", false, true, WaitResult::kStopped},
  };
  for (const Case& c : cases) {
    OneSlot<int> slot;
    std::stop_source src;
    if (c.put) slot.TryPut(1);
    if (c.stop) src.request_stop();
    WaitResult got{};
    auto v = slot.TakeFor(c.stop ? 10s : 5ms, src.get_token(), &got);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(v.has_value(), c.put) << c.name;
  }
}

TEST(OneSlot, StopWakesABlockedTaker) {
  OneSlot<int> slot;
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(1ms);
    src.request_stop();
  });
  EXPECT_EQ(slot.Take(src.get_token()), std::nullopt);
}

TEST(Signal, NotifyIsCoalesced) {
  Signal s;
  EXPECT_TRUE(s.Notify());
  EXPECT_FALSE(s.Notify());
  EXPECT_TRUE(s.Pending());
  EXPECT_TRUE(s.TryConsume());
  EXPECT_FALSE(s.TryConsume());
  EXPECT_FALSE(s.WaitFor(1ms));
}

TEST(BoundedQueue, FullAndClosedAreReportedAtOnce) {
  BoundedQueue<int> q(2);
  EXPECT_EQ(q.TryPush(1), BoundedQueue<int>::PushResult::kOk);
  EXPECT_EQ(q.TryPush(2), BoundedQueue<int>::PushResult::kOk);
  EXPECT_EQ(q.TryPush(3), BoundedQueue<int>::PushResult::kFull);
  EXPECT_EQ(q.Size(), 2u);
  q.Close();
  EXPECT_EQ(q.TryPush(4), BoundedQueue<int>::PushResult::kClosed);
}

TEST(BoundedQueue, CloseDrainsQueuedItemsInOrderThenEnds) {
  BoundedQueue<int> q(8);
  q.TryPush(1);
  q.TryPush(2);
  q.Close();
  WaitResult r{};
  EXPECT_EQ(q.Pop({}, &r), 1);
  EXPECT_EQ(r, WaitResult::kReady);
  EXPECT_EQ(q.Pop({}, &r), 2);
  EXPECT_EQ(q.Pop({}, &r), std::nullopt);
  EXPECT_EQ(r, WaitResult::kClosed);
}

TEST(BoundedQueue, CloseWakesEveryBlockedTaker) {
  BoundedQueue<int> q(8);
  std::atomic<int> ended{0};
  std::vector<std::jthread> takers;
  for (int i = 0; i < 4; ++i) {
    takers.emplace_back([&] {
      while (q.Pop()) {
      }
      ended++;
    });
  }
  for (int i = 0; i < 100; ++i) q.TryPush(i);
  q.Close();
  takers.clear();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(q.Size(), 0u);
}

// The annotated mutex meets what the queue's waits ask of its lock: a
// pusher waits for room and a taker for items, each woken by the other.
TEST(BoundedQueue, WaitsWorkOverTheAnnotatedMutex) {
  BoundedQueue<int, Mutex> q(1);
  std::atomic<int> taken{0};
  std::jthread taker([&] {
    while (q.Pop()) taken++;
  });
  for (int i = 0; i < 50; ++i) EXPECT_EQ(q.Push(i), WaitResult::kReady);
  q.Close();
  taker.join();
  EXPECT_EQ(taken.load(), 50);
}

TEST(BoundedQueue, TimedPopAndStop) {
  BoundedQueue<int> q(1);
  WaitResult r{};
  EXPECT_EQ(q.PopFor(2ms, {}, &r), std::nullopt);
  EXPECT_EQ(r, WaitResult::kTimeout);
  std::stop_source src;
  src.request_stop();
  EXPECT_EQ(q.Pop(src.get_token(), &r), std::nullopt);
  EXPECT_EQ(r, WaitResult::kStopped);
}

TEST(BoundedQueue, PushWaitsForRoomAndEndsOnCloseOrStop) {
  BoundedQueue<int> q(1);
  EXPECT_EQ(q.Push(1), WaitResult::kReady);
  std::atomic<bool> pushed{false};
  std::jthread pusher([&] {
    EXPECT_EQ(q.Push(2), WaitResult::kReady);
    pushed = true;
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(pushed.load());  // still full
  EXPECT_EQ(q.Pop(), 1);
  pusher.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(q.Size(), 1u);

  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(2ms);
    src.request_stop();
  });
  EXPECT_EQ(q.Push(3, src.get_token()), WaitResult::kStopped);
  std::jthread closer([&] {
    std::this_thread::sleep_for(2ms);
    q.Close();
  });
  EXPECT_EQ(q.Push(4), WaitResult::kClosed);
  EXPECT_EQ(q.Pop(), 2);  // only the value queued before
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(Latch, StaysSetForEveryWaiterUntilCleared) {
  Latch l;
  WaitResult r{};
  EXPECT_FALSE(l.WaitFor(1ms, {}, &r));
  EXPECT_EQ(r, WaitResult::kTimeout);
  std::atomic<int> woken{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { woken += l.Wait() ? 1 : 0; });
  EXPECT_TRUE(l.Set());
  EXPECT_FALSE(l.Set());
  waiters.clear();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(l.IsSet());
  EXPECT_TRUE(l.WaitFor(1ms));
  l.Clear();
  EXPECT_FALSE(l.IsSet());
  std::stop_source src;
  src.request_stop();
  EXPECT_FALSE(l.WaitFor(10s, src.get_token(), &r));
  EXPECT_EQ(r, WaitResult::kStopped);
  EXPECT_FALSE(l.Wait(src.get_token()));
}

// A waiter may destroy the latch as soon as it sees it set, as the owner of
// a task's "ended" latch does: Set must be done with the latch by then.
TEST(Latch, TheWaiterMayDestroyItOnceSet) {
  for (int round = 0; round < 500; ++round) {
    auto l = std::make_unique<Latch>();
    std::jthread setter([p = l.get()] { p->Set(); });
    EXPECT_TRUE(l->Wait());
    l.reset();
  }
}

TEST(WriterFirstMutex, AWaitingWriterGetsInAmongOverlappingReaders) {
  WriterFirstMutex mu;
  std::atomic<bool> stop{false};
  // Two readers that always overlap: one of them holds the lock at any time.
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock l(mu);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  {
    std::unique_lock l(mu);
    EXPECT_FALSE(mu.try_lock_shared());
  }
  // A starved writer would wait for as long as the readers run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  stop = true;
  readers.clear();
  // Taken and let go by hand, a reader twice: the lock analysis models
  // neither a capability held shared twice nor a try inside a check.
  [&]() NO_THREAD_SAFETY_ANALYSIS {
    EXPECT_TRUE(mu.try_lock_shared());
    EXPECT_TRUE(mu.try_lock_shared());  // readers share it
    EXPECT_FALSE(mu.try_lock());
    mu.unlock_shared();
    mu.unlock_shared();
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
  }();
}

TEST(SleepFor, EndsEarlyOnStop) {
  std::stop_source src;
  EXPECT_TRUE(SleepFor(src.get_token(), 1ms));
  src.request_stop();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(src.get_token(), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace utils
