#include "utils/pool_timer.h"

#include "utils/task_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace utils {

namespace pool_timer_internal {

using Clock = std::chrono::steady_clock;

struct Wheel;

}  // namespace pool_timer_internal

struct PoolTimer::Entry {
  std::function<void()> f;
  bool armed = false;  // guarded by the wheel's mu
  std::multimap<pool_timer_internal::Clock::time_point, std::shared_ptr<Entry>>::iterator at;
};

namespace pool_timer_internal {

struct Wheel {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<Clock::time_point, std::shared_ptr<PoolTimer::Entry>> due;  // guarded by mu
  bool started = false;                                                     // guarded by mu
  // The child of a fork has no loop thread and must not start pool work.
  bool forked = false;  // guarded by mu

  void Loop() {
    std::unique_lock lk(mu);
    for (;;) {
      // Nothing armed: the loop gives its thread back (a waiting loop would
      // keep the pool from ever being idle); the next Arm starts it again.
      if (due.empty()) {
        started = false;
        return;
      }
      const auto it = due.begin();
      // A copy: the entry may go while the loop waits.
      const Clock::time_point next = it->first;
      if (next > Clock::now()) {
        cv.wait_until(lk, next);
        continue;
      }
      std::shared_ptr<PoolTimer::Entry> e = it->second;
      due.erase(it);
      e->armed = false;
      std::function<void()> f = e->f;
      lk.unlock();
      RunGuarded(std::move(f));
      lk.lock();
    }
  }

  // mu held.
  void Arm(const std::shared_ptr<PoolTimer::Entry>& e, std::chrono::nanoseconds d) {
    if (e->armed) due.erase(e->at);
    e->at = due.emplace(Clock::now() + d, e);
    e->armed = true;
    if (forked) return;
    if (!started) {
      started = true;
      RunGuarded([this] { Loop(); });
    } else if (e->at == due.begin()) {
      cv.notify_one();
    }
  }
};

Wheel& TheWheel() {
  // Never destroyed: timers may be stopped from static destructors.
  static Wheel* w = [] {
    auto* made = new Wheel();
    ::pthread_atfork([] { TheWheel().mu.lock(); }, [] { TheWheel().mu.unlock(); },
                     [] {
                       Wheel& c = TheWheel();
                       c.forked = true;
                       c.mu.unlock();
                     });
    return made;
  }();
  return *w;
}

}  // namespace pool_timer_internal

std::shared_ptr<PoolTimer> PoolTimer::After(std::chrono::nanoseconds d, std::function<void()> f) {
  auto e = std::make_shared<Entry>();
  e->f = std::move(f);
  auto& w = pool_timer_internal::TheWheel();
  std::lock_guard lk(w.mu);
  w.Arm(e, d);
  return std::shared_ptr<PoolTimer>(new PoolTimer(std::move(e)));
}

PoolTimer::~PoolTimer() { Stop(); }

bool PoolTimer::Reset(std::chrono::nanoseconds d) {
  auto& w = pool_timer_internal::TheWheel();
  std::lock_guard lk(w.mu);
  const bool was = e_->armed;
  w.Arm(e_, d);
  return was;
}

bool PoolTimer::Stop() {
  auto& w = pool_timer_internal::TheWheel();
  std::lock_guard lk(w.mu);
  if (!e_->armed) return false;
  w.due.erase(e_->at);
  e_->armed = false;
  if (w.due.empty()) w.cv.notify_one();  // the loop ends now, not at the old deadline
  return true;
}

}  // namespace utils
