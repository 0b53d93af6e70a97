// Counted pool tasks: an owner starts its background tasks through a group
// and waits for all of them before it goes away.
//
// `TaskGroup` is safe to share between threads; a task must not wait for its
// own group.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace utils {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Counts f as running from now on, then starts it on the process-wide
  // pool under the guard.
  void Go(std::function<void()> f);
  // Returns once no task of the group runs; a task's last touch of the group
  // is inside the lock, so the group may be destroyed right after.
  void Wait();
  size_t Running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;  // guarded by mu_
};

}  // namespace utils
