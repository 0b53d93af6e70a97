// Text-keyed caches whose entries live a fixed time: at most a fixed number
// of entries, the least recently used going first. Adding a key again renews
// its lifetime; reading it does not.
//
// `ExpireCache` is safe to share between threads; the six process-wide
// caches are made at first use and never released.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "utils/lru_cache.h"

namespace utils {

inline constexpr std::size_t kExpireCacheEntries = 100000;

class ExpireCache {
 public:
  ExpireCache(std::chrono::seconds ttl, std::size_t max_entries = kExpireCacheEntries,
              utils::Clock* clock = &utils::RealClock());

  void Add(std::string key, std::any value);
  // Adds the key unless it is held and live, in one step: of two callers
  // adding the same key at once only one sees true. A held key becomes the
  // most recently used, as a read makes it, and keeps its lifetime.
  bool AddIfAbsent(std::string key, std::any value);
  // Nothing once the lifetime has passed.
  std::optional<std::any> Get(const std::string& key);
  // The value as T; nothing when absent, expired or of another type.
  template <typename T>
  std::optional<T> GetAs(const std::string& key) {
    auto v = Get(key);
    if (!v) return std::nullopt;
    if (const T* p = std::any_cast<T>(&*v)) return *p;
    return std::nullopt;
  }
  // Forgets the key; false when it was not held.
  bool Remove(const std::string& key);
  std::size_t Len();
  std::chrono::seconds ttl() const { return ttl_; }

 private:
  struct Entry {
    std::any value;
    std::chrono::system_clock::time_point expires;
  };
  const std::chrono::seconds ttl_;
  utils::Clock* const clock_;
  std::mutex mu_;
  utils::Cache<std::string, Entry> lru_;  // guarded by mu_
};

ExpireCache& Expire_1_Hour_StrK_Lru();
ExpireCache& Expire_30_Min_StrK_Lru();
ExpireCache& Expire_5_Min_StrK_Lru();
ExpireCache& Expire_1_Min_StrK_Lru();
ExpireCache& Expire_10_Sec_StrK_Lru();
ExpireCache& Expire_30_Day_StrK_Lru();

}  // namespace utils
