// Time enters the system through `Clock` and `MonoClock`, so tests can run timed logic fast
// and deterministically. The default is the real clock.
//
// Implementations must be safe to call from any thread.
#pragma once

#include <chrono>

namespace utils {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (Unix epoch).
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Blocks the calling thread for d (a fake clock may only advance its time).
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;
};

// The process-wide real clock.
Clock& RealClock();

// Monotonic time, for deadlines and ages that a step of the wall clock (or
// of the network time) must not move.
class MonoClock {
 public:
  virtual ~MonoClock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
};

// The process's monotonic clock.
const MonoClock& RealMonoClock();

// Unix time in whole seconds of a clock.
inline int64_t UnixSeconds(const Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
}

}  // namespace utils
