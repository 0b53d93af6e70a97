#include "utils/task_group.h"

#include <utility>

#include "utils/task_pool.h"

namespace utils {

void TaskGroup::Go(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  RunGuarded([this, f = std::move(f)] {
    struct Done {
      TaskGroup* g;
      // Also when f throws: the guard catches it above this frame.
      ~Done() {
        std::lock_guard lock(g->mu_);
        if (--g->running_ == 0) g->cv_.notify_all();
      }
    } done{this};
    f();
  });
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace utils
