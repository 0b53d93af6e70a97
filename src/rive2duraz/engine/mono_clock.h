// The monotonic time the engine's deadlines are measured on, so a step of
// the wall clock or of the network time moves none of them. Tests inject
// their own. Implementations must be safe to call from any thread.
#pragma once

#include <chrono>

namespace rive2duraz::engine {

class MonoClock {
 public:
  virtual ~MonoClock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
};

// The process's monotonic clock.
inline MonoClock& RealMonoClock() {
  struct Real : MonoClock {
    std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
  };
  static Real clock;
  return clock;
}

}  // namespace rive2duraz::engine
