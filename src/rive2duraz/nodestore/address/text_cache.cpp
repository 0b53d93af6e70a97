/*
 * Wraps an LRU cache with an expiry test that is made on reading. No timer or sweep runs here, so
 * an entry past its lifetime is reported as missing by Get without being removed there.
 */
#include "rive2duraz/nodestore/address/text_cache.h"

namespace rive2duraz::nodestore::address {

TextCache::TextCache(int capacity, std::chrono::nanoseconds lifetime, utils::Clock* clock)
    : lifetime_(lifetime), clock_(clock ? clock : &utils::RealClock()), lru_(capacity) {}

std::optional<std::string> TextCache::Get(const std::string& key) {
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  auto e = lru_.Get(key);
  // An entry aged exactly lifetime_ is already expired.
  if (!e || now - e->stored >= lifetime_) return std::nullopt;
  return std::move(e->text);
}

void TextCache::Add(const std::string& key, std::string text) {
  Entry e{std::move(text), clock_->Now()};
  std::lock_guard lock(mu_);
  lru_.Add(key, std::move(e));
}

size_t TextCache::Len() const {
  std::lock_guard lock(mu_);
  return lru_.Len();
}

TextCache& Expire_30_Min_StrK_Lru() {
  static TextCache cache(kTextCacheCapacity, kTextCacheLifetime);
  return cache;
}

}  // namespace rive2duraz::nodestore::address
