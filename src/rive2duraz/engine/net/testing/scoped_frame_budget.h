// The process's partial-frame budget set for one test, and put back as it
// was when the test ends.
#pragma once

#include <chrono>
#include <cstddef>

#include "rive2duraz/engine/net/frame_budget.h"

namespace rive2duraz::engine::testing {

class ScopedFrameBudget {
 public:
  ScopedFrameBudget(size_t limit, std::chrono::nanoseconds wait)
      : budget_(PartialFrames()), limit_(budget_.limit()), wait_(budget_.wait_limit()) {
    budget_.SetLimit(limit);
    budget_.SetWaitLimit(wait);
  }
  ~ScopedFrameBudget() {
    budget_.SetLimit(limit_);
    budget_.SetWaitLimit(wait_);
  }
  ScopedFrameBudget(const ScopedFrameBudget&) = delete;
  ScopedFrameBudget& operator=(const ScopedFrameBudget&) = delete;

  PartialFrameBudget& budget() { return budget_; }

 private:
  PartialFrameBudget& budget_;
  const size_t limit_;
  const std::chrono::nanoseconds wait_;
};

}  // namespace rive2duraz::engine::testing
