// The process-wide cache from raw address bytes to Base58 text: least
// recently used out first, each entry living a fixed time from when it was
// stored (reading it does not extend that).
//
// `TextCache` is safe to share between threads: one mutex guards it.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "utils/clock.h"
#include "utils/lru_cache.h"

namespace rive2duraz::nodestore::address {

inline constexpr int kTextCacheCapacity = 1'000'000;
inline constexpr std::chrono::seconds kTextCacheLifetime{1800};

class TextCache {
 public:
  // clock: null for the real one.
  TextCache(int capacity, std::chrono::nanoseconds lifetime, utils::Clock* clock = nullptr);

  // The text stored under key while its lifetime lasts; the entry becomes the
  // most recently used.
  std::optional<std::string> Get(const std::string& key);
  // Stores text under key with a fresh lifetime.
  void Add(const std::string& key, std::string text);
  size_t Len() const;

 private:
  struct Entry {
    std::string text;
    std::chrono::system_clock::time_point stored;
  };

  const std::chrono::nanoseconds lifetime_;
  utils::Clock* const clock_;
  mutable std::mutex mu_;
  utils::Cache<std::string, Entry> lru_;  // guarded by mu_
};

// The one cache of the process, made on first use and shared by all areas.
TextCache& Expire_30_Min_StrK_Lru();

}  // namespace rive2duraz::nodestore::address
