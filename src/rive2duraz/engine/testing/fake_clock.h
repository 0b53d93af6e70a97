// A wall clock for tests: time moves only when the test (or a sleeper)
// moves it. Safe to share between threads.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "utils/clock.h"

namespace rive2duraz::engine::testing {

class FakeClock : public utils::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Records the sleep, runs the hook (the moment "during" the sleep), then
  // moves time on by d.
  void SleepFor(std::chrono::nanoseconds d) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      hook = on_sleep_;
    }
    if (hook) hook();
    Advance(d);
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  void OnSleep(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_sleep_ = std::move(hook);
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1700000000)};
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void()> on_sleep_;
};

}  // namespace rive2duraz::engine::testing
