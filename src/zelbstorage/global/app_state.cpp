/*
 * Builds the client's process-wide objects on first use and starts them once. Cache access goes
 * through one mutex, and expiry is checked on reads, so an expired key stays in the map until it
 * is read, overwritten or removed. The counter reset re-arms itself from its own callback, so one
 * Start keeps it going.
 */
#include "zelbstorage/global/app_state.h"

#include <mutex>
#include <utility>

#include "utils/pool_timer.h"
#include "zelbstorage/global/backup_space.h"
#include "zelbstorage/global/pull_chunk.h"

namespace zelbstorage::global {

void ExpiringCache::Set(const std::string& key, std::any value) {
  std::lock_guard lock(mu_);
  // Replacing the whole entry also clears an expiry left by an earlier SetWithExpire.
  m_[key] = Entry{std::move(value), std::nullopt};
}

void ExpiringCache::SetWithExpire(const std::string& key, std::any value, std::chrono::nanoseconds ttl) {
  const auto at = clock_.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl);
  std::lock_guard lock(mu_);
  m_[key] = Entry{std::move(value), at};
}

std::optional<std::any> ExpiringCache::Get(const std::string& key) {
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  // The expiry instant itself counts as expired: a 10 s ttl set at 100 s reads as absent at 110 s.
  if (it->second.expires && now >= *it->second.expires) {
    m_.erase(it);
    return std::nullopt;
  }
  return it->second.value;
}

void ExpiringCache::Remove(const std::string& key) {
  std::lock_guard lock(mu_);
  m_.erase(key);
}

ExpiringCache& AppCache() {
  static ExpiringCache* c = new ExpiringCache;
  return *c;
}

utils::ChanDynamic<std::string>& AsyncPushFileChan() {
  static auto* q = new utils::ChanDynamic<std::string>(1024);
  return *q;
}

CounterReset::CounterReset(Arm arm) : arm_(std::move(arm)) {}

void CounterReset::Start() {
  if (!arm_) {
    timer_ = utils::PoolTimer::After(kPeriod, [this] { Fire(); });
    return;
  }
  arm_(kPeriod, [this] { Fire(); });
}

void CounterReset::Fire() {
  ChunksOfDownloaded.store(0);
  ChunksOfReceived.store(0);
  if (!arm_) {
    timer_->Reset(kPeriod);
    return;
  }
  arm_(kPeriod, [this] { Fire(); });
}

void StartClientState() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)BackupInfo();
    (void)AppCache();
    (void)AsyncPushFileChan();
    Dispatcher().Start();
    // The timer callbacks hold a bare this, so the object is never deleted.
    static auto* reset = new CounterReset;
    reset->Start();
  });
}

}  // namespace zelbstorage::global
