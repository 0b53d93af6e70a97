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
#include "utils/thread_annotations.h"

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
    utils::MutexLock lock(mu_);
    return taskMap_.size();
  }

 private:
  mutable utils::Mutex mu_;
  std::map<std::string, Task> taskMap_ GUARDED_BY(mu_);
};

// The process-wide table, made once.
TaskManager& TaskM();

}  // namespace zelb_chain::mining::task
