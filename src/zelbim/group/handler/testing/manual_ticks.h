// Test helper: loop passes on demand. Step() lets every started loop run
// one pass and returns once each has finished it (or stopped).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "zelbim/group/handler/manager.h"

namespace zelbim::group::handler::testing {

class ManualTicks final : public TickSource {
  struct Loop {
    uint64_t seen = 0;
    bool waiting = false;
  };

 public:
  class ManualTicker final : public Ticker {
   public:
    explicit ManualTicker(ManualTicks& t) : t_(t) {
      std::lock_guard lock(t_.mu_);
      loop_.seen = t_.gen_;
      t_.loops_.insert(&loop_);
      t_.cv_.notify_all();
    }
    ~ManualTicker() override {
      std::lock_guard lock(t_.mu_);
      t_.loops_.erase(&loop_);
      t_.cv_.notify_all();
    }
    bool Wait() override {
      std::unique_lock lock(t_.mu_);
      loop_.waiting = true;
      t_.cv_.notify_all();
      t_.cv_.wait(lock, [&] { return t_.closed_ || t_.gen_ > loop_.seen; });
      loop_.waiting = false;
      if (t_.closed_) return false;
      loop_.seen = t_.gen_;
      return true;
    }

   private:
    ManualTicks& t_;
    Loop loop_;
  };

  std::unique_ptr<Ticker> Start() override { return std::make_unique<ManualTicker>(*this); }

  // False when a loop did not finish its pass within the limit.
  bool Step(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    ++gen_;
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] {
      for (const Loop* l : loops_) {
        if (!l->waiting || l->seen != gen_) return false;
      }
      return true;
    });
  }
  // Waits until n loops have started and wait for a pass.
  bool WaitLoops(size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      if (loops_.size() != n) return false;
      for (const Loop* l : loops_) {
        if (!l->waiting) return false;
      }
      return true;
    });
  }
  size_t Loops() {
    std::lock_guard lock(mu_);
    return loops_.size();
  }
  // Ends every loop at its next wait.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;       // guarded by mu_
  bool closed_ = false;    // guarded by mu_
  std::set<Loop*> loops_;  // guarded by mu_
};

}  // namespace zelbim::group::handler::testing
