#include "utils/clock.h"

#include <thread>

namespace utils {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  void SleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

class SteadyClock final : public MonoClock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const MonoClock& RealMonoClock() {
  static const SteadyClock clock;  // no state: safe to read while the process exits
  return clock;
}

// Never destroyed: pool tasks may still read it while the process exits.
Clock& RealClock() {
  static auto* clock = new SystemClock();
  return *clock;
}

}  // namespace utils
