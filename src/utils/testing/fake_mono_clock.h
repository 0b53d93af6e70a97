// Monotonic time for tests: it moves only when the test moves it. Safe to
// share between threads.
#pragma once

#include <chrono>
#include <mutex>

#include "utils/clock.h"

namespace utils::testing {

class FakeMonoClock final : public MonoClock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};  // guarded by mu_
};

}  // namespace utils::testing
