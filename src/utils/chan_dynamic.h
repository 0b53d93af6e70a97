// A first-in-first-out queue without a size limit, made of a chain of bounded
// queues: `Add` never waits however slow the reader is, and the reader drops
// the old queues it has emptied.
//
// `ChanDynamic` is safe to share between threads.
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "utils/internal/missing_value.h"

namespace utils {

template <typename T>
class ChanDynamic {
 public:
  // Every queue of the chain holds up to chan_len values; 0 counts as 1.
  explicit ChanDynamic(uint64_t chan_len) : chanLen_(chan_len == 0 ? 1 : chan_len) { chans_[0]; }

  ChanDynamic(const ChanDynamic&) = delete;
  ChanDynamic& operator=(const ChanDynamic&) = delete;

  // Queues a value; a missing (null) value is ignored.
  void Add(T value) {
    if (internal::IsMissing(value)) return;
    {
      std::lock_guard lock(mu_);
      std::deque<T>* newest = &chans_[endIndex_];
      if (newest->size() >= chanLen_) newest = &chans_[++endIndex_];
      newest->push_back(std::move(value));
    }
    cv_.notify_one();
  }
  template <typename U>
    requires std::same_as<std::remove_cvref_t<U>, std::optional<T>>
  void Add(U&& value) {
    if (value) Add(T(*std::forward<U>(value)));
  }
  void Add(std::nullopt_t) {}

  // The oldest queued value; waits for one, or gives nothing once stop is
  // requested and no value is ready.
  std::optional<T> Get(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      std::deque<T>& oldest = chans_[startIndex_];
      if (!oldest.empty()) {
        T value = std::move(oldest.front());
        oldest.pop_front();
        return value;
      }
      if (stop.stop_requested()) return std::nullopt;
      if (startIndex_ >= endIndex_) {
        // Only the newest queue is left: wait for a value in it.
        cv_.wait(lock, stop, [&] { return !chans_[startIndex_].empty() || startIndex_ < endIndex_; });
        continue;
      }
      // Empty and not the newest: no value can arrive here any more.
      chans_.erase(startIndex_++);
    }
  }

  // Number of queues in the chain.
  size_t QueueCount() const {
    std::lock_guard lock(mu_);
    return chans_.size();
  }

 private:
  const uint64_t chanLen_;
  mutable std::mutex mu_;
  // Queues numbered startIndex_ to endIndex_, all present; values are taken
  // from the oldest and put into the newest. Guarded by mu_.
  std::map<uint64_t, std::deque<T>> chans_;
  uint64_t startIndex_ = 0;  // guarded by mu_
  uint64_t endIndex_ = 0;    // guarded by mu_
  std::condition_variable_any cv_;
};

template <typename T>
std::unique_ptr<ChanDynamic<T>> NewChanDynamic(uint64_t chan_len) {
  return std::make_unique<ChanDynamic<T>>(chan_len);
}

}  // namespace utils
