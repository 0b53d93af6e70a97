// One mutex per key, made while someone wants it and dropped after: keys
// never delay each other, and the table holds only keys in use.
//
// Safe to share between threads; not reentrant for one key.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zelbim::group::handler {

class KeyedMutex {
  struct Slot {
    std::mutex mu;
    int users = 0;  // guarded by KeyedMutex::mu_
  };

 public:
  class Guard {
   public:
    Guard(KeyedMutex& owner, std::string key) : owner_(owner), key_(std::move(key)) {
      {
        std::lock_guard lock(owner_.mu_);
        auto& s = owner_.slots_[key_];
        if (!s) s = std::make_shared<Slot>();
        ++s->users;
        slot_ = s;
      }
      slot_->mu.lock();
    }
    ~Guard() {
      slot_->mu.unlock();
      std::lock_guard lock(owner_.mu_);
      if (--slot_->users == 0) owner_.slots_.erase(key_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedMutex& owner_;
    const std::string key_;
    std::shared_ptr<Slot> slot_;
  };

  size_t Len() {
    std::lock_guard lock(mu_);
    return slots_.size();
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;  // guarded by mu_
};

}  // namespace zelbim::group::handler
