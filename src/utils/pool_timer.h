// One-shot timers shared by the whole process: one loop on the task pool
// waits for the earliest deadline of all armed timers and starts each
// callback as a pool task of its own when its time comes. Any number of
// armed timers (a thousand open log stores, each with its sync timer and
// state flush) thus costs one pool thread.
//
// `PoolTimer` is safe to share between threads; its callback may re-arm or
// stop its own timer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace utils {

class PoolTimer {
 public:
  // Arms a timer that runs `f` once, `d` from now.
  static std::shared_ptr<PoolTimer> After(std::chrono::nanoseconds d, std::function<void()> f);

  ~PoolTimer();
  PoolTimer(const PoolTimer&) = delete;
  PoolTimer& operator=(const PoolTimer&) = delete;

  // Arms the timer again for `d` from now, whether it is pending, has fired
  // or was stopped. True when it was still pending.
  bool Reset(std::chrono::nanoseconds d);
  // Disarms it; true when it was pending. A callback already started still
  // runs to its end.
  bool Stop();

  struct Entry;

 private:
  explicit PoolTimer(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
  std::shared_ptr<Entry> e_;
};

}  // namespace utils
