#include "zelbim/filestore/timers.h"

#include "utils/task_pool.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace zelbim::filestore {

namespace timers_internal {

class PoolTimers final : public StoreTimers {
 public:
  Id Arm(std::chrono::nanoseconds in, std::function<void()> fire) override {
    std::lock_guard lk(mu_);
    const Id id = ++last_id_;
    const auto at = std::chrono::steady_clock::now() + in;
    due_.emplace(std::pair{at, id}, std::move(fire));
    by_id_.emplace(id, at);
    if (!running_) {
      running_ = true;
      utils::RunGuarded([this] { Loop(); });
    } else {
      cv_.notify_one();
    }
    return id;
  }

  void Cancel(Id id) override {
    std::lock_guard lk(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    due_.erase({it->second, id});
    by_id_.erase(it);
    cv_.notify_one();
  }

 private:
  // Ends once no timer is armed, so an idle process keeps no waiting task.
  void Loop() {
    std::unique_lock lk(mu_);
    while (!due_.empty()) {
      auto first = due_.begin();
      // A copy: a cancel may erase the entry while this waits.
      const auto at = first->first.first;
      if (at > std::chrono::steady_clock::now()) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto fire = std::move(first->second);
      by_id_.erase(first->first.second);
      due_.erase(first);
      lk.unlock();
      utils::RunGuarded(std::move(fire));
      lk.lock();
    }
    running_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::chrono::steady_clock::time_point, Id>, std::function<void()>> due_;  // guarded by mu_
  std::unordered_map<Id, std::chrono::steady_clock::time_point> by_id_;                       // guarded by mu_
  Id last_id_ = 0;                                                                            // guarded by mu_
  bool running_ = false;  // guarded by mu_: the loop task is queued or runs
};

}  // namespace timers_internal

StoreTimers& SharedStoreTimers() {
  static auto* t = new timers_internal::PoolTimers();
  return *t;
}

}  // namespace zelbim::filestore
