#include "utils/clock.h"

#include <thread>

namespace utils {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  void SleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

// Never destroyed: pool tasks may still read it while the process exits.
Clock& RealClock() {
  static auto* clock = new SystemClock();
  return *clock;
}

}  // namespace utils
