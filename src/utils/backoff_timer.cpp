/*
 * Picks the interval at the current index, moves the index on and then sleeps on a condition
 * variable that a release or a stop can wake.
 */
#include "utils/backoff_timer.h"

#include <utility>

namespace utils {

BackoffTimerChan::BackoffTimerChan(std::vector<std::chrono::nanoseconds> interval)
    : interval_(interval.empty() ? std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(0)}
                                 : std::move(interval)) {}

std::chrono::nanoseconds BackoffTimerChan::Wait(std::stop_token stop) {
  int32_t i = index_.load();
  const std::chrono::nanoseconds d = interval_[i];
  if (static_cast<size_t>(i) + 1 < interval_.size()) {
    // Fails harmlessly when a Reset or another Wait got in between.
    index_.compare_exchange_strong(i, i + 1);
  }

  std::unique_lock lock(mu_);
  // Stop is looked at first, so a pending release is kept for a later Wait.
  if (stop.stop_requested()) return std::chrono::nanoseconds(0);
  // The flag is tested before sleeping, so an earlier release returns at once.
  if (release_cv_.wait_for(lock, stop, d, [this] { return release_pending_; })) {
    release_pending_ = false;
    return d;
  }
  // A false result means timeout or stop, so stop is asked again.
  if (stop.stop_requested()) return std::chrono::nanoseconds(0);
  return d;
}

void BackoffTimerChan::Reset() { index_.store(0); }

void BackoffTimerChan::Release() {
  {
    std::lock_guard lock(mu_);
    release_pending_ = true;
  }
  release_cv_.notify_all();
}

std::unique_ptr<BackoffTimerChan> NewBackoffTimerChan(std::vector<std::chrono::nanoseconds> interval) {
  return std::make_unique<BackoffTimerChan>(std::move(interval));
}

}  // namespace utils
