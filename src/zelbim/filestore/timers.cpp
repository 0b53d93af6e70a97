#include "zelbim/filestore/timers.h"

#include "utils/pool_timer.h"
#include "utils/thread_annotations.h"

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace zelbim::filestore {

namespace timers_internal {

// The process's pool timers under ids: the action runs only while its id is
// still armed, so a cancel that wins the race keeps it from running.
class PoolTimers final : public StoreTimers {
 public:
  Id Arm(std::chrono::nanoseconds in, std::function<void()> fire) override {
    utils::MutexLock lk(mu_);
    const Id id = ++last_id_;
    // Armed under the lock, so the action cannot look for its id before it is
    // recorded.
    armed_.emplace(id, utils::PoolTimer::After(in, [this, id, fire = std::move(fire)] {
                     {
                       utils::MutexLock l(mu_);
                       if (armed_.erase(id) == 0) return;
                     }
                     fire();
                   }));
    return id;
  }

  void Cancel(Id id) override {
    std::shared_ptr<utils::PoolTimer> t;
    {
      utils::MutexLock lk(mu_);
      auto it = armed_.find(id);
      if (it == armed_.end()) return;
      t = std::move(it->second);
      armed_.erase(it);
    }
    t->Stop();
  }

 private:
  utils::Mutex mu_;
  std::unordered_map<Id, std::shared_ptr<utils::PoolTimer>> armed_ GUARDED_BY(mu_);
  Id last_id_ GUARDED_BY(mu_) = 0;
};

}  // namespace timers_internal

StoreTimers& SharedStoreTimers() {
  static auto* t = new timers_internal::PoolTimers();
  return *t;
}

}  // namespace zelbim::filestore
