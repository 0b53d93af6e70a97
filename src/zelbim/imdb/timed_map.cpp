#include "zelbim/imdb/timed_map.h"

#include <algorithm>

#include "utils/task_pool.h"

namespace zelbim::imdb {

TimedMapSweeper::TimedMapSweeper(utils::Clock* clock) : clock_(clock), next_(clock->Now() + kIdleSweep) {
  // The task owns a share of the latch: Set may still be notifying when the
  // destructor's wait returns and frees the sweeper.
  utils::RunGuarded([this, stop = stop_.get_token(), done = done_] {
    struct Done {
      utils::Latch& l;
      ~Done() { l.Set(); }
    } mark{*done};
    Loop(stop);
  });
}

TimedMapSweeper::~TimedMapSweeper() {
  {
    std::lock_guard lock(mu_);
    stop_.request_stop();
  }
  cv_.notify_all();
  done_->Wait();
}

void TimedMapSweeper::Register(TimedMapBase* m) {
  std::lock_guard lock(maps_mu_);
  maps_.insert(m);
}

void TimedMapSweeper::Unregister(TimedMapBase* m) {
  std::lock_guard lock(maps_mu_);
  maps_.erase(m);
}

void TimedMapSweeper::Schedule(TimedClockPoint deadline) {
  {
    std::lock_guard lock(mu_);
    if (deadline >= next_) return;
    next_ = deadline;
    woken_ = true;
  }
  cv_.notify_all();
}

void TimedMapSweeper::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

TimedClockPoint TimedMapSweeper::NextSweep() const {
  std::lock_guard lock(mu_);
  return next_;
}

uint64_t TimedMapSweeper::Sweeps() const {
  std::lock_guard lock(mu_);
  return sweeps_;
}

void TimedMapSweeper::WakeAndWait() {
  std::unique_lock lock(mu_);
  const uint64_t want = ++asked_;
  woken_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return answered_ >= want || stop_.stop_requested(); });
}

void TimedMapSweeper::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const uint64_t asked = asked_;
    const TimedClockPoint now = clock_->Now();
    if (now >= next_) {
      // A Set during the sweep may bring the next one forward again.
      next_ = TimedClockPoint::max();
      lock.unlock();
      TimedClockPoint next = now + kIdleSweep;
      {
        std::lock_guard maps(maps_mu_);
        for (TimedMapBase* m : maps_) {
          if (auto d = m->SweepExpired(now)) next = std::min(next, *d);
        }
      }
      lock.lock();
      next_ = std::min(next_, next);
      ++sweeps_;
      continue;
    }
    // The wait is measured on the monotonic clock; a step of the wall clock
    // is caught by the next look at most an hour later.
    const auto wait = std::min<std::chrono::nanoseconds>(next_ - now, kIdleSweep);
    answered_ = asked;
    cv_.notify_all();
    cv_.wait_for(lock, stop, wait, [&] { return woken_; });
    woken_ = false;
  }
  cv_.notify_all();
}

TimedMapSweeper& DefaultSweeper() {
  static auto* s = new TimedMapSweeper();
  return *s;
}

TextTimedMap& UserGroupListMap() {
  static auto* m = new TextTimedMap();
  return *m;
}
TextTimedMap& ProxyUserMap() {
  static auto* m = new TextTimedMap();
  return *m;
}
TextTimedMap& AddrDataMap() {
  static auto* m = new TextTimedMap();
  return *m;
}
TextTimedMap& ChamberDataMap() {
  static auto* m = new TextTimedMap();
  return *m;
}

}  // namespace zelbim::imdb
