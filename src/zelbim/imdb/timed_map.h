// `TimedMap`: a concurrent map whose entries may carry a deadline. Entries
// written with `Set` are removed by one sweeper shared by every map of a
// `TimedMapSweeper` (the process has one, `DefaultSweeper`). The sweeper
// sleeps until the earliest pending deadline of all its maps, at most an
// hour, so a later `Set` with a longer timeout never delays an earlier one.
//
// `TimedMap` and `TimedMapSweeper` are safe to share between threads.
// A map must not outlive its sweeper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "utils/clock.h"
#include "utils/sync.h"

namespace zelbim::imdb {

using TimedClockPoint = std::chrono::system_clock::time_point;

// now + timeout, held within the clock's range.
inline TimedClockPoint DeadlineAfter(TimedClockPoint now, std::chrono::nanoseconds timeout) {
  using D = TimedClockPoint::duration;
  const D t = std::chrono::duration_cast<D>(timeout);
  if (t > D::zero() && now > TimedClockPoint::max() - t) return TimedClockPoint::max();
  if (t < D::zero() && now < TimedClockPoint::min() - t) return TimedClockPoint::min();
  return now + t;
}

// What the sweeper needs of a map, whatever its key and value types.
class TimedMapBase {
 public:
  virtual ~TimedMapBase() = default;
  // Deletes every entry whose deadline has been reached by now (value and
  // deadline); the earliest deadline left, if any.
  virtual std::optional<TimedClockPoint> SweepExpired(TimedClockPoint now) = 0;
};

class TimedMapSweeper {
 public:
  // With no deadline pending the sweeper still looks once an hour.
  static constexpr std::chrono::hours kIdleSweep{1};

  explicit TimedMapSweeper(utils::Clock* clock = &utils::RealClock());
  // Stops the sweep task and waits for it.
  ~TimedMapSweeper();
  TimedMapSweeper(const TimedMapSweeper&) = delete;
  TimedMapSweeper& operator=(const TimedMapSweeper&) = delete;

  TimedClockPoint Now() const { return clock_->Now(); }
  void Register(TimedMapBase* m);
  // Waits for a sweep in progress, so the map may be destroyed afterwards.
  void Unregister(TimedMapBase* m);
  // Brings the next sweep forward to deadline when that is earlier.
  void Schedule(TimedClockPoint deadline);
  // Makes the task read the clock again (a test that moved a fake clock).
  void Wake();

  // For tests: when the next sweep is due, and the sweeps done so far.
  TimedClockPoint NextSweep() const;
  uint64_t Sweeps() const;
  // Wakes the task and waits until it has looked at the clock once more
  // (and swept when due).
  void WakeAndWait();

 private:
  void Loop(std::stop_token stop);

  utils::Clock* const clock_;
  // Held during a sweep; taken before any map's own lock.
  std::mutex maps_mu_;
  std::unordered_set<TimedMapBase*> maps_;  // guarded by maps_mu_
  // Never held while maps_mu_ is taken.
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  TimedClockPoint next_;   // guarded by mu_
  bool woken_ = false;     // guarded by mu_
  uint64_t asked_ = 0;     // guarded by mu_: WakeAndWait calls
  uint64_t answered_ = 0;  // guarded by mu_: calls seen before the task's last wait
  uint64_t sweeps_ = 0;    // guarded by mu_
  std::stop_source stop_;
  std::shared_ptr<utils::Latch> done_ = std::make_shared<utils::Latch>();
};

// The process's sweeper, started at first use and never stopped.
TimedMapSweeper& DefaultSweeper();

template <typename K, typename V>
class TimedMap final : public TimedMapBase {
 public:
  explicit TimedMap(TimedMapSweeper& sweeper = DefaultSweeper()) : sweeper_(sweeper) { sweeper_.Register(this); }
  ~TimedMap() override { sweeper_.Unregister(this); }
  TimedMap(const TimedMap&) = delete;
  TimedMap& operator=(const TimedMap&) = delete;

  // Stores the value, then its deadline now + timeout.
  void Set(const K& key, V value, std::chrono::nanoseconds timeout) {
    const TimedClockPoint deadline = DeadlineAfter(sweeper_.Now(), timeout);
    {
      std::unique_lock lock(mu_);
      values_.insert_or_assign(key, std::move(value));
      timers_.insert_or_assign(key, deadline);
    }
    sweeper_.Schedule(deadline);
  }
  // Reads the value only: a passed deadline not yet swept still reads.
  std::optional<V> Get(const K& key) const { return Load(key); }
  std::optional<V> Load(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void Delete(const K& key) {
    std::unique_lock lock(mu_);
    values_.erase(key);
    timers_.erase(key);
  }
  // Value only: a deadline already set stays and removes the new value.
  void Store(const K& key, V value) {
    std::unique_lock lock(mu_);
    values_.insert_or_assign(key, std::move(value));
  }
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    std::unique_lock lock(mu_);
    auto [it, inserted] = values_.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }
  // Value only: the deadline is dropped by the sweep after it passes.
  std::optional<V> LoadAndDelete(const K& key) {
    std::unique_lock lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    values_.erase(it);
    return old;
  }
  // The previous value, if any.
  std::optional<V> Swap(const K& key, V value) {
    std::unique_lock lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) {
      values_.emplace(key, std::move(value));
      return std::nullopt;
    }
    std::optional<V> old(std::exchange(it->second, std::move(value)));
    return old;
  }
  bool CompareAndSwap(const K& key, const V& old, V value) {
    std::unique_lock lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end() || !(it->second == old)) return false;
    it->second = std::move(value);
    return true;
  }
  bool CompareAndDelete(const K& key, const V& old) {
    std::unique_lock lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end() || !(it->second == old)) return false;
    values_.erase(it);
    return true;
  }
  // Visits a snapshot, so the visitor may use the map.
  void Range(const std::function<bool(const K&, const V&)>& visit) const {
    std::vector<std::pair<K, V>> copy;
    {
      std::shared_lock lock(mu_);
      copy.assign(values_.begin(), values_.end());
    }
    for (const auto& [k, v] : copy) {
      if (!visit(k, v)) return;
    }
  }
  // Values only: the deadlines stay.
  void Clear() {
    std::unique_lock lock(mu_);
    values_.clear();
  }
  // The deadline of key, if one is pending.
  std::optional<TimedClockPoint> Deadline(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = timers_.find(key);
    if (it == timers_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<TimedClockPoint> SweepExpired(TimedClockPoint now) override {
    std::unique_lock lock(mu_);
    std::optional<TimedClockPoint> earliest;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (now >= it->second) {
        values_.erase(it->first);
        it = timers_.erase(it);
        continue;
      }
      if (!earliest || it->second < *earliest) earliest = it->second;
      ++it;
    }
    return earliest;
  }

 private:
  TimedMapSweeper& sweeper_;
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V> values_;                // guarded by mu_
  std::unordered_map<K, TimedClockPoint> timers_;  // guarded by mu_
};

// The package's maps; nothing writes them yet.
using TextTimedMap = TimedMap<std::string, std::string>;
TextTimedMap& UserGroupListMap();
TextTimedMap& ProxyUserMap();
TextTimedMap& AddrDataMap();
TextTimedMap& ChamberDataMap();

}  // namespace zelbim::imdb
