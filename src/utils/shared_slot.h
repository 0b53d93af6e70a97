// A shared value that one side replaces and any thread reads: the lock is
// held only to copy or swap the pointer, and a replaced value is released
// outside it. A lock rather than std::atomic<std::shared_ptr>: the library's
// lock-bit form of the latter is invisible to ThreadSanitizer.
//
// A process-wide slot is made with `new` and never destroyed: tasks may still
// read it while the process exits.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace utils {

template <typename T>
class SharedSlot {
 public:
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  void Set(std::shared_ptr<T> v) {
    {
      std::lock_guard lock(mu_);
      std::swap(value_, v);
    }
    // v now holds the replaced value; it goes here, outside the lock.
  }

  // The value, made by make() under the lock when there is none yet.
  template <typename Make>
  std::shared_ptr<T> GetOrMake(Make make) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = make();
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;  // guarded by mu_
};

}  // namespace utils
