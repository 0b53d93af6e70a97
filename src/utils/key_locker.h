// Striped per-key locks: keys that share a stripe exclude each other; the
// lock is not reentrant. Stripe mutexes are made on first use.
//
// Safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace utils {

class KeyLocker {
 public:
  explicit KeyLocker(std::size_t stripes);

  // FNV-1a (32-bit) of the key, modulo the stripe count.
  std::size_t StripeOf(std::string_view key) const;
  // Locks the key's stripe and returns it.
  std::mutex& Lock(std::string_view key);
  // Only after Lock with the same key.
  void UnLock(std::string_view key);
  // Locks the key's stripe when it is free. Never call it for a stripe the
  // calling thread holds.
  bool TryLock(std::string_view key);

 private:
  std::mutex& Stripe(std::string_view key);

  // Held only while a stripe is looked up or made, never while one is locked.
  std::mutex m_;
  std::vector<std::unique_ptr<std::mutex>> locks_;  // guarded by m_
};

}  // namespace utils
