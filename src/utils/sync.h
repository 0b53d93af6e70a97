// Small blocking tools shared by every subsystem that runs tasks: a one-slot
// hand-over (`OneSlot`), a bounded queue that can be closed and drained
// (`BoundedQueue`), a flag to wait on (`Latch`), a read-write lock that
// keeps writers from starving (`WriterFirstMutex`), and waits that end early
// on a `std::stop_token`.
//
// `OneSlot`, `BoundedQueue`, `Latch` and `WriterFirstMutex` are safe to share between threads; that is
// their purpose. Waits take a stop token so a task can be cancelled from
// outside (a closed session, a destroyed area) without polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <pthread.h>

#include "utils/thread_annotations.h"

namespace utils {

// Why a wait ended.
enum class WaitResult {
  kReady,    // the awaited value or event is there
  kTimeout,  // the deadline passed first
  kStopped,  // the stop token was triggered first
  kClosed,   // the queue was closed and holds nothing more
};

// Sleeps for d unless stop is requested first; true when the full time passed.
template <typename Rep, typename Period>
bool SleepFor(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// A slot of one value. Offering never blocks: a value offered while one is
// pending is dropped, so a producer can signal without waiting and a second
// result for the same event is ignored.
template <typename T>
class OneSlot {
 public:
  // False (and the value dropped) when a value is already pending.
  bool TryPut(T v) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_.emplace(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  bool Pending() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

  // Waits until a value is there or stop is requested.
  std::optional<T> Take(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return value_.has_value(); });
    return TakeLocked();
  }

  // Waits until a value is there, the deadline passes or stop is requested.
  // `result` (when given) tells which came first.
  template <typename Clock, typename Duration>
  std::optional<T> TakeUntil(std::chrono::time_point<Clock, Duration> deadline, std::stop_token stop = {},
                             WaitResult* result = nullptr) {
    std::unique_lock lock(mu_);
    bool ready = cv_.wait_until(lock, stop, deadline, [&] { return value_.has_value(); });
    if (result) *result = ready ? WaitResult::kReady : stop.stop_requested() ? WaitResult::kStopped : WaitResult::kTimeout;
    return TakeLocked();
  }

  template <typename Rep, typename Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> d, std::stop_token stop = {},
                           WaitResult* result = nullptr) {
    return TakeUntil(std::chrono::steady_clock::now() + d, stop, result);
  }

 private:
  std::optional<T> TakeLocked() {
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;  // guarded by mu_
};

// A one-slot event without a value (a heartbeat arrived, close is allowed).
class Signal {
 public:
  bool Notify() { return slot_.TryPut(true); }
  bool TryConsume() { return slot_.TryTake().has_value(); }
  bool Pending() const { return slot_.Pending(); }
  bool Wait(std::stop_token stop = {}) { return slot_.Take(stop).has_value(); }
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}) {
    return slot_.TakeFor(d, stop).has_value();
  }

 private:
  OneSlot<bool> slot_;
};

// A pthread mutex whose waiters spin a little before they sleep: for very
// short holds that many threads take at once, where sleeping on each clash
// costs far more than the hold. Without attributes; AdaptiveMutex is the
// capability over it.
class AdaptivePthreadMutex {
 public:
  AdaptivePthreadMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptivePthreadMutex() { pthread_mutex_destroy(&mu_); }
  AdaptivePthreadMutex(const AdaptivePthreadMutex&) = delete;
  AdaptivePthreadMutex& operator=(const AdaptivePthreadMutex&) = delete;
  void lock() { pthread_mutex_lock(&mu_); }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

// A capability, like utils::Mutex: AdaptiveLock holds it for a scope where
// the analysis sees it; BoundedQueue and std::lock_guard take it as it is.
using AdaptiveMutex = BasicMutex<AdaptivePthreadMutex>;
using AdaptiveLock = ExclusiveLock<AdaptiveMutex>;

// First-in-first-out queue of a fixed capacity. `TryPush` never blocks: it
// fails at once when the queue is full or closed; `Push` waits for room.
// Closing refuses new items but leaves queued ones to be taken; takers see
// kClosed only once the queue is closed and empty.
template <typename T, typename Mutex = std::mutex>
class BoundedQueue {
 public:
  enum class PushResult { kOk, kFull, kClosed };

  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  PushResult TryPush(T v) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return PushResult::kClosed;
      if (items_.size() >= capacity_) return PushResult::kFull;
      items_.push_back(std::move(v));
      wake = takers_ > 0;
    }
    // A notify takes the condition's own lock: skipped when nobody waits.
    if (wake) cv_.notify_one();
    return PushResult::kOk;
  }

  // Waits while the queue is full: kReady once queued, kClosed when the queue
  // is (or gets) closed first, kStopped when stop is requested first; the
  // value is dropped unless queued.
  WaitResult Push(T v, std::stop_token stop = {}) {
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      ++pushers_;
      notFull_.wait(lock, stop, [&] { return items_.size() < capacity_ || closed_; });
      --pushers_;
      if (closed_) return WaitResult::kClosed;
      if (items_.size() >= capacity_) return WaitResult::kStopped;
      items_.push_back(std::move(v));
      wake = takers_ > 0;
    }
    if (wake) cv_.notify_one();
    return WaitResult::kReady;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Calls f on every queued item, in order, under the queue's lock.
  template <typename F>
  void ForEach(F f) const {
    std::lock_guard lock(mu_);
    for (const T& v : items_) f(v);
  }

  // Moves items to out, in order, under one lock while want(first item)
  // says yes; the first item refused stays queued.
  template <typename Want>
  void TryPopWhile(std::vector<T>& out, Want want) {
    std::lock_guard lock(mu_);
    size_t taken = 0;
    while (!items_.empty() && want(std::as_const(items_.front()))) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      ++taken;
    }
    if (taken > 0 && pushers_ > 0) notFull_.notify_all();
  }

  // Waits for the next item. Empty result: closed and drained, or stopped
  // (`result` tells which).
  std::optional<T> Pop(std::stop_token stop = {}, WaitResult* result = nullptr) {
    std::unique_lock lock(mu_);
    ++takers_;
    cv_.wait(lock, stop, [&] { return !items_.empty() || closed_; });
    --takers_;
    return Finish(result);
  }

  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> d, std::stop_token stop = {},
                          WaitResult* result = nullptr) {
    std::unique_lock lock(mu_);
    ++takers_;
    bool ready = cv_.wait_for(lock, stop, d, [&] { return !items_.empty() || closed_; });
    --takers_;
    if (!ready && !stop.stop_requested()) {
      if (result) *result = WaitResult::kTimeout;
      return std::nullopt;
    }
    return Finish(result);
  }

  // Refuses new items from now on and wakes every waiting taker.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    notFull_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    if (pushers_ > 0) notFull_.notify_one();
    return out;
  }

  std::optional<T> Finish(WaitResult* result) {
    std::optional<T> out = PopLocked();
    if (result) *result = out ? WaitResult::kReady : closed_ ? WaitResult::kClosed : WaitResult::kStopped;
    return out;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;       // takers wait here
  std::condition_variable_any notFull_;  // waiting pushers wait here
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  size_t takers_ = 0;    // guarded by mu_: waiting in Pop or PopFor
  size_t pushers_ = 0;   // guarded by mu_: waiting in Push
};

// A flag that waiters can block on: once set it stays set until cleared, and
// every waiter sees it (nobody takes it away, unlike `Signal`).
class Latch {
 public:
  // False when it was set already. Notifies under the lock: a waiter that
  // sees the flag may destroy the latch at once, so Set must not touch it
  // after the waiter can get the lock back.
  bool Set() {
    std::lock_guard lock(mu_);
    if (set_) return false;
    set_ = true;
    cv_.notify_all();
    return true;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    set_ = false;
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  // True when set; false when stop was requested first.
  bool Wait(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, stop, [&] { return set_; });
  }
  // True when set; false when d passed or stop was requested first
  // (`result` tells which).
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}, WaitResult* result = nullptr) {
    std::unique_lock lock(mu_);
    const bool ready = cv_.wait_for(lock, stop, d, [&] { return set_; });
    if (result) *result = ready ? WaitResult::kReady : stop.stop_requested() ? WaitResult::kStopped : WaitResult::kTimeout;
    return ready;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool set_ = false;  // guarded by mu_
};

// A read-write lock that lets no new reader in while a writer waits, so a
// steady stream of overlapping readers cannot keep writers out for good (the
// standard one lets readers in as long as any reader holds it). Readers must
// not take it twice: a writer waiting between the two would block the second
// forever. Meets the SharedMutex requirements. Without attributes;
// WriterFirstMutex is the capability over it.
class WriterFirstSharedMutex {
 public:
  void lock() {
    std::unique_lock l(mu_);
    ++writersWaiting_;
    cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --writersWaiting_;
    writer_ = true;
  }
  bool try_lock() {
    std::lock_guard l(mu_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      writer_ = false;
    }
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !writer_ && writersWaiting_ == 0; });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard l(mu_);
    if (writer_ || writersWaiting_ > 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard l(mu_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t readers_ = 0;         // guarded by mu_
  size_t writersWaiting_ = 0;  // guarded by mu_
  bool writer_ = false;        // guarded by mu_
};

// A capability, like utils::SharedMutex (std::shared_lock works too):
// WriterFirstWriterLock and WriterFirstReaderLock hold it for a scope where
// the analysis sees it.
using WriterFirstMutex = BasicSharedMutex<WriterFirstSharedMutex>;
using WriterFirstWriterLock = ExclusiveLock<WriterFirstMutex>;
using WriterFirstReaderLock = SharedLock<WriterFirstMutex>;

}  // namespace utils
