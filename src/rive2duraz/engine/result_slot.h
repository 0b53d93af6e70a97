// The one result of a queued frame, handed from its writer to its sender.
//
// Lighter than a lock with a condition variable, since a batch publishes
// hundreds of them: putting is two atomic operations, plus one wake only
// when the sender has gone to sleep; the sender looks a few times before it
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
  // As TryPut, but leaves the wake to the caller: true when the result was
  // put and the taker sleeps, so Wake must follow (from any thread).
  bool PutLeavingWake(utils::Status st);
  void Wake();
  // A result put and not yet taken.
  bool Pending() const { return (state_.load(std::memory_order_acquire) & (kReady | kTaken)) == kReady; }
  // Waits until a result is there or the deadline passes; takes it.
  std::optional<utils::Status> TakeUntil(std::chrono::steady_clock::time_point deadline);

 private:
  static constexpr uint32_t kSleeping = 1;  // the taker sleeps on state_
  static constexpr uint32_t kClaimed = 2;   // a putter is writing value_
  static constexpr uint32_t kReady = 4;     // value_ is there
  static constexpr uint32_t kTaken = 8;

  std::atomic<uint32_t> state_{0};
  utils::Status value_;  // written by the claiming putter before kReady, then only by the taker
};

}  // namespace rive2duraz::engine
