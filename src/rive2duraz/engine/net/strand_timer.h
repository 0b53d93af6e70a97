// A timer with the strand its callbacks run on, on the process's I/O
// threads: an overlay session's one timer (heartbeats, the idle guard), so
// that the session above needs nothing of Asio.
//
// Post may be called from any thread. Callbacks run one at a time on the
// strand; Arm and Cancel belong there too (or before anything was posted).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace rive2duraz::engine {

class StrandTimer {
 public:
  StrandTimer();
  ~StrandTimer();
  StrandTimer(const StrandTimer&) = delete;
  StrandTimer& operator=(const StrandTimer&) = delete;

  // fired runs on the strand once the time has passed, or with aborted
  // true when the timer is cancelled or armed again first.
  void Arm(std::chrono::nanoseconds after, std::function<void(bool aborted)> fired);
  void Post(std::function<void()> f);
  void Cancel();

 private:
  struct Impl;
  const std::unique_ptr<Impl> impl_;
};

}  // namespace rive2duraz::engine
