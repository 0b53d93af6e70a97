// The task manager: a table of named periodic tasks. Nothing adds, runs or
// stops one yet; the process-wide TaskM starts empty.
//
// TaskManager is safe to share between threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "utils/sync.h"

namespace zelb_chain::mining::task {

struct Task {
  std::string name;
  std::chrono::nanoseconds it{0};
  bool s = false;
  std::function<void()> m;
  std::shared_ptr<utils::BoundedQueue<bool>> done;
};

class TaskManager {
 public:
  size_t Size() const {
    std::lock_guard lock(mu_);
    return taskMap_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Task> taskMap_;  // guarded by mu_
};

// The process-wide table, made once.
TaskManager& TaskM();

}  // namespace zelb_chain::mining::task
