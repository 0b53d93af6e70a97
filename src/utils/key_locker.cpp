/*
 * Maps a key by hash to one of a fixed number of mutexes; Lock, UnLock and TryLock all go through
 * Stripe, so equal keys meet at the same mutex.
 */
#include "utils/key_locker.h"

namespace utils {

// At least one stripe, or the modulo in StripeOf would divide by zero.
KeyLocker::KeyLocker(std::size_t stripes) : locks_(stripes == 0 ? 1 : stripes) {}

std::size_t KeyLocker::StripeOf(std::string_view key) const {
  uint32_t h = 2166136261u;
  for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h % locks_.size();
}

std::mutex& KeyLocker::Stripe(std::string_view key) {
  const std::size_t i = StripeOf(key);
  std::lock_guard guard(m_);
  if (!locks_[i]) locks_[i] = std::make_unique<std::mutex>();
  return *locks_[i];
}

std::mutex& KeyLocker::Lock(std::string_view key) {
  std::mutex& mu = Stripe(key);
  mu.lock();
  return mu;
}

void KeyLocker::UnLock(std::string_view key) { Stripe(key).unlock(); }

bool KeyLocker::TryLock(std::string_view key) { return Stripe(key).try_lock(); }

}  // namespace utils
