// One-shot timers under ids, so a store's own timers can be injected by
// tests: the shared ones are the process's pool timers (`utils::PoolTimer`),
// each action a pool task of its own, so open stores hold no thread while
// nothing is due.
//
// StoreTimers is safe to share between threads; actions may arm and cancel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace zelbim::filestore {

class StoreTimers {
 public:
  using Id = std::uint64_t;  // never 0
  virtual ~StoreTimers() = default;
  // Runs `fire` on the pool once `in` has passed.
  virtual Id Arm(std::chrono::nanoseconds in, std::function<void()> fire) = 0;
  // The action does not run unless it has started already.
  virtual void Cancel(Id id) = 0;
};

// The process's shared timers, on the monotonic clock; never destroyed.
StoreTimers& SharedStoreTimers();

}  // namespace zelbim::filestore
