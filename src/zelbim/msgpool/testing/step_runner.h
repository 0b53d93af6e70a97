// A task runner for the delivery stage whose tasks run only when a test
// says so, in the order they were started: a test can leave a bundle
// unbuilt or unsent and put a push of its own in between.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "zelbim/msgpool/delivery.h"

namespace zelbim::msgpool::testing {

struct StepRunner {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  TaskRunner Runner() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(mu);
      tasks.push_back(std::move(f));
    };
  }
  std::size_t Pending() {
    std::lock_guard lock(mu);
    return tasks.size();
  }
  bool RunOne() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu);
      if (tasks.empty()) return false;
      f = std::move(tasks.front());
      tasks.pop_front();
    }
    f();
    return true;
  }
  void RunAll() {
    while (RunOne()) {
    }
  }
};

}  // namespace zelbim::msgpool::testing
