#include "zelbsdk/utils/client_time.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "rive2duraz/engine/log.h"
#include "utils/time_text.h"

namespace zelbsdk::utils {

namespace {

std::atomic<const ::utils::Clock*> network_clock{nullptr};

std::mutex client_time_mu;
int64_t last_client_time = 0;  // guarded by client_time_mu

}  // namespace

void SetNetworkClock(const ::utils::Clock* clock) { network_clock.store(clock); }

const ::utils::Clock& NetworkClock() {
  const ::utils::Clock* c = network_clock.load();
  return c ? *c : ::utils::RealClock();
}

int64_t GetClientTime() {
  std::lock_guard lock(client_time_mu);
  const auto now = NetworkClock().Now();
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  rive2duraz::engine::Log().Info("GetClientTime: {}", ::utils::FormatTimeToSecond(seconds));
  const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  last_client_time = last_client_time < t ? t : last_client_time + 1;
  return last_client_time;
}

}  // namespace zelbsdk::utils
