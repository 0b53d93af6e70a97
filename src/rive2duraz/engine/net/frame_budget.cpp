/*
 * Counts reserved bytes against a limit and keeps a list of callbacks to run when bytes come back,
 * all under one mutex. A reader whose TryReserve fails registers through WaitForRoom and must try
 * again once woken, since a wake reserves nothing for it. Waiters are woken only by Release, which
 * SetLimit also goes through.
 */
#include "rive2duraz/engine/net/frame_budget.h"

#include <algorithm>

#include "utils/thread_annotations.h"

namespace rive2duraz::engine {

bool PartialFrameBudget::TryReserve(size_t n) {
  utils::MutexLock lock(mu_);
  // Subtracting from limit_ avoids a sum that could wrap, and the first test keeps the subtraction
  // from going below zero. With a limit of 100 and 70 held, 30 fits and 31 does not.
  if (n > limit_ || held_ > limit_ - n) return false;
  held_ += n;
  return true;
}

void PartialFrameBudget::Release(size_t n) {
  std::vector<std::pair<uint64_t, std::function<void()>>> woken;
  {
    utils::MutexLock lock(mu_);
    held_ -= std::min(n, held_);
    // Taking the list out first lets a wake call back into the budget without deadlock; a waiter
    // it adds stays for the next release.
    woken.swap(waiting_);
  }
  // Every waiter looks again: the room may suit a smaller request than the
  // first one's.
  for (auto& [id, wake] : woken) wake();
}

uint64_t PartialFrameBudget::WaitForRoom(size_t n, std::function<void()> wake) {
  utils::MutexLock lock(mu_);
  // Checked under the lock that also registers, so no release falls in between. 0 means there is
  // room and wake was not kept; real ids start at 1.
  if (n <= limit_ && held_ <= limit_ - n) return 0;
  waiting_.emplace_back(++next_id_, std::move(wake));
  return next_id_;
}

void PartialFrameBudget::CancelWait(uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock
  utils::MutexLock lock(mu_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->first == id) {
      dropped = std::move(it->second);
      waiting_.erase(it);
      break;
    }
  }
}

size_t PartialFrameBudget::held() const {
  utils::MutexLock lock(mu_);
  return held_;
}

size_t PartialFrameBudget::limit() const {
  utils::MutexLock lock(mu_);
  return limit_;
}

void PartialFrameBudget::SetLimit(size_t limit) {
  {
    utils::MutexLock lock(mu_);
    limit_ = limit;
  }
  Release(0);  // a larger limit may let waiters go on
}

std::chrono::nanoseconds PartialFrameBudget::wait_limit() const {
  utils::MutexLock lock(mu_);
  return wait_limit_;
}

void PartialFrameBudget::SetWaitLimit(std::chrono::nanoseconds wait) {
  utils::MutexLock lock(mu_);
  wait_limit_ = wait;
}

PartialFrameBudget& PartialFrames() {
  static PartialFrameBudget budget(kPartialFrameBudget);
  return budget;
}

}  // namespace rive2duraz::engine
