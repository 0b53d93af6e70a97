// A wait whose length grows along a list of intervals (reconnect and retry
// loops) and that can be cut short by `Release` or by the caller's stop token.
//
// `BackoffTimerChan` is safe to share between threads; two concurrent `Wait`
// calls may use the same interval.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace utils {

class BackoffTimerChan {
 public:
  // An empty list behaves as the single interval 0.
  explicit BackoffTimerChan(std::vector<std::chrono::nanoseconds> interval);

  BackoffTimerChan(const BackoffTimerChan&) = delete;
  BackoffTimerChan& operator=(const BackoffTimerChan&) = delete;

  // Waits the interval at the current position, then moves the position on
  // unless it is the last. Returns the interval when it passed or a release
  // cut it short, 0 when stop was requested.
  std::chrono::nanoseconds Wait(std::stop_token stop);

  // Back to the first interval.
  void Reset();

  // Ends the running `Wait`, or the next one when none runs; a release sent
  // while one is already pending is dropped.
  void Release();

 private:
  const std::vector<std::chrono::nanoseconds> interval_;
  std::atomic<int32_t> index_ = 0;

  std::mutex mu_;
  bool release_pending_ = false;  // guarded by mu_
  std::condition_variable_any release_cv_;
};

std::unique_ptr<BackoffTimerChan> NewBackoffTimerChan(std::vector<std::chrono::nanoseconds> interval);

}  // namespace utils
