// Arrivals counted until a batch is complete, for the benchmarks that send
// a batch and wait for its last message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zelb_bench {

class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    if (++n_ >= want_) cv_.notify_all();
  }
  void Expect(int64_t more) {
    std::lock_guard lock(mu_);
    want_ += more;
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return n_ >= want_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;     // guarded by mu_
  int64_t want_ = 0;  // guarded by mu_
};

}  // namespace zelb_bench
