// The one result of a queued frame, handed from its writer to its sender.
//
// Lighter than a lock with a condition variable, since a batch publishes
// hundreds of them: putting is two atomic operations, plus one wake only
// when the sender has gone to sleep; the sender looks for a while before it
// sleeps, because a batch's results mostly come within microseconds.
//
// One putter wins; one taker. Safe to share between the two threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "utils/error.h"

namespace rive2duraz::engine {

class ResultSlot {
 public:
  // False (and st dropped) when a result was already put.
  bool TryPut(utils::Status st);
  // Where the taker was when Put put its result.
  enum class Taker {
    kAwake,   // still to take it (and to run whatever follows its wait)
    kAsleep,  // Wake must follow, from any thread
    kGone,    // left already, or a result was there before (st dropped)
  };
  // As TryPut, but leaves the wake to the caller.
  Taker Put(utils::Status st);
  void Wake();
  // The taker has gone to sleep (it stays so marked until it leaves).
  bool Asleep() const { return (state_.load(std::memory_order_acquire) & kSleeping) != 0; }
  // The taker has left its wait, with or without a result.
  bool Left() const { return (state_.load(std::memory_order_acquire) & kTaken) != 0; }
  // A result put and not yet taken.
  bool Pending() const { return (state_.load(std::memory_order_acquire) & (kReady | kTaken)) == kReady; }
  // Waits until a result is there or the deadline passes; takes it. look:
  // look for the result for about kLookFor before sleeping.
  std::optional<utils::Status> TakeUntil(std::chrono::steady_clock::time_point deadline, bool look = true);

  // About what a sleep and its wake cost together here (two system calls, a
  // context switch and an inter-processor wake-up, 11 to 14 us each way):
  // looking longer wastes more than sleeping would.
  static constexpr std::chrono::microseconds kLookFor{20};

 private:
  static constexpr uint32_t kSleeping = 1;  // the taker sleeps on state_
  static constexpr uint32_t kClaimed = 2;   // a putter is writing value_
  static constexpr uint32_t kReady = 4;     // value_ is there
  static constexpr uint32_t kTaken = 8;     // the taker has left

  std::atomic<uint32_t> state_{0};
  utils::Status value_;  // written by the claiming putter before kReady, then only by the taker
};

// A lock for short holds whose waiters may give up at a deadline on the
// monotonic clock. Lighter than a timed mutex, and seen by the thread
// checkers, which miss a timed mutex's clock-based lock.
class WriteLock {
 public:
  bool try_lock() {
    uint32_t free = 0;
    return state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire);
  }
  // False when the deadline passed first.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline);
  void lock() { (void)try_lock_until(std::chrono::steady_clock::time_point::max()); }
  void unlock();

 private:
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kContended = 2;  // locked, and someone may sleep on it
  std::atomic<uint32_t> state_{0};
};

}  // namespace rive2duraz::engine
