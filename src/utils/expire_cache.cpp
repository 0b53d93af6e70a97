/*
 * Gives each value a moment at which it stops being live and keeps both in an LRU map under one
 * mutex. Expiry is judged at lookup, against a clock read before the lock is taken. Nothing here
 * sweeps out dead entries, so one keeps its slot until it is overwritten, removed or pushed out.
 */
#include "utils/expire_cache.h"

namespace utils {

ExpireCache::ExpireCache(std::chrono::seconds ttl, std::size_t max_entries, utils::Clock* clock)
    : ttl_(ttl), clock_(clock), lru_(static_cast<int>(max_entries)) {}

void ExpireCache::Add(std::string key, std::any value) {
  const auto expires = clock_->Now() + ttl_;
  std::lock_guard lock(mu_);
  lru_.Add(std::move(key), Entry{std::move(value), expires});
}

bool ExpireCache::AddIfAbsent(std::string key, std::any value) {
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  // The end is exclusive, as in Get: with a 10 s lifetime an entry is live at 9 s and replaceable
  // at 10 s.
  if (auto e = lru_.Get(key); e && now < e->expires) return false;
  lru_.Add(std::move(key), Entry{std::move(value), now + ttl_});
  return true;
}

std::optional<std::any> ExpireCache::Get(const std::string& key) {
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  auto e = lru_.Get(key);
  if (!e || now >= e->expires) return std::nullopt;
  return std::move(e->value);
}

// An expired key that still has its slot counts as held, so this can return true after Get has
// returned nothing.
bool ExpireCache::Remove(const std::string& key) {
  std::lock_guard lock(mu_);
  return lru_.Remove(key);
}

// Counts expired entries as well.
std::size_t ExpireCache::Len() {
  std::lock_guard lock(mu_);
  return lru_.Len();
}

namespace {
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
}  // namespace

ExpireCache& Expire_1_Hour_StrK_Lru() {
  static auto* c = new ExpireCache(hours(1));
  return *c;
}
ExpireCache& Expire_30_Min_StrK_Lru() {
  static auto* c = new ExpireCache(minutes(30));
  return *c;
}
ExpireCache& Expire_5_Min_StrK_Lru() {
  static auto* c = new ExpireCache(minutes(5));
  return *c;
}
ExpireCache& Expire_1_Min_StrK_Lru() {
  static auto* c = new ExpireCache(minutes(1));
  return *c;
}
ExpireCache& Expire_10_Sec_StrK_Lru() {
  static auto* c = new ExpireCache(seconds(10));
  return *c;
}
ExpireCache& Expire_30_Day_StrK_Lru() {
  static auto* c = new ExpireCache(hours(24 * 30));
  return *c;
}

}  // namespace utils
