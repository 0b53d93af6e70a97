// The rest of the client's process-wide state: the application cache, the
// push queue of upload task ids, the 300 s reset of the chunk counters, and
// `StartClientState`, which the node's start-up runs once.
//
// Everything here is safe to share between threads.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/chan_dynamic.h"
#include "utils/clock.h"

namespace utils {
class PoolTimer;
}

namespace zelbstorage::global {

// Text keys to values with an optional expiry; an entry past its expiry
// reads as absent (and is dropped by that read).
class ExpiringCache {
 public:
  explicit ExpiringCache(const utils::Clock& clock = utils::RealClock()) : clock_(clock) {}

  void Set(const std::string& key, std::any value);
  void SetWithExpire(const std::string& key, std::any value, std::chrono::nanoseconds ttl);
  std::optional<std::any> Get(const std::string& key);
  void Remove(const std::string& key);

 private:
  struct Entry {
    std::any value;
    std::optional<std::chrono::system_clock::time_point> expires;
  };
  const utils::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> m_;  // guarded by mu_
};

ExpiringCache& AppCache();

// The push queue: without a bound, so handing a task id over never waits.
utils::ChanDynamic<std::string>& AsyncPushFileChan();

// Sets both chunk counters to zero every period, on timers armed through
// `arm` (the process's shared pool timers by default), so no thread waits
// for it.
class CounterReset {
 public:
  using Arm = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;
  static constexpr std::chrono::seconds kPeriod{300};

  explicit CounterReset(Arm arm = {});
  void Start();

 private:
  void Fire();
  Arm arm_;
  std::shared_ptr<utils::PoolTimer> timer_;  // the default: one timer re-armed by its callback
};

// The start of the client's state: the dispatcher's tokens and first step,
// the counter reset. Later calls do nothing.
void StartClientState();

}  // namespace zelbstorage::global
