// `ConcurrencyMap`: a plain map behind a read-write lock that callers may
// also take to make several steps one. It rebuilds its table after many
// deletions, so a map that shrank does not keep its largest size.
//
// Safe to share between threads. Get, GetAndHave, Set, Delete and Copy take
// the lock themselves: never call them while holding the map's lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace zelbim::tools {

template <typename K, typename V>
class ConcurrencyMap {
 public:
  // A lockable whose lock and unlock are the map's read lock.
  class ReadLocker {
   public:
    explicit ReadLocker(ConcurrencyMap& m) : m_(m) {}
    void lock() { m_.RLock(); }
    void unlock() { m_.RUnlock(); }

   private:
    ConcurrencyMap& m_;
  };

  // The zero value when absent.
  V Get(const K& key) const { return GetAndHave(key).value_or(V{}); }

  std::optional<V> GetAndHave(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return it->second;
  }

  void Set(const K& key, V value) {
    std::unique_lock lock(mu_);
    data_.insert_or_assign(key, std::move(value));
  }

  void Delete(const K& key) {
    std::unique_lock lock(mu_);
    if (data_.erase(key) == 0) return;
    ++deleted_;
    const std::size_t left = data_.size();
    if (deleted_ >= 16 && deleted_ > left / 2) {
      std::unordered_map<K, V> fresh;
      fresh.reserve(left * 2);
      for (auto& [k, v] : data_) fresh.emplace(k, std::move(v));
      data_ = std::move(fresh);
      deleted_ = 0;
    }
  }

  std::unordered_map<K, V> Copy() const {
    std::shared_lock lock(mu_);
    std::unordered_map<K, V> out;
    out.reserve(data_.size());
    out.insert(data_.begin(), data_.end());
    return out;
  }

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  bool TryLock() { return mu_.try_lock(); }
  bool TryRLock() { return mu_.try_lock_shared(); }
  ReadLocker RLocker() { return ReadLocker(*this); }

  // The table itself, for callers holding the lock.
  std::unordered_map<K, V>& data() { return data_; }
  // Deletions since the last rebuild (read under the lock or when idle).
  std::size_t deleted() const { return deleted_; }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V> data_;  // guarded by mu_
  std::size_t deleted_ = 0;        // guarded by mu_
};

}  // namespace zelbim::tools
