// A least-recently-used cache with an optional size limit and a callback for
// entries evicted as the oldest.
//
// `Cache` has no lock of its own: a cache shared between threads must be
// guarded by its user.
#pragma once

#include <concepts>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "utils/internal/missing_value.h"

namespace utils {

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class Cache {
 public:
  explicit Cache(int max_entries = 0) : MaxEntries(max_entries) {}

  // Entries kept before the oldest is evicted; 0 means no limit.
  int MaxEntries;
  // Called with the key and value of an entry removed as the oldest.
  std::function<void(const K&, const V&)> OnEvicted;

  // Stores the value under key as the most recently used entry; a missing
  // (null) value neither inserts nor updates.
  void Add(K key, V value) {
    if (internal::IsMissing(value)) return;
    if (auto it = index_.find(&key); it != index_.end()) {
      recency_.splice(recency_.begin(), recency_, it->second);
      it->second->second = std::move(value);
      return;
    }
    recency_.emplace_front(std::move(key), std::move(value));
    index_.emplace(&recency_.front().first, recency_.begin());
    if (MaxEntries != 0 && static_cast<long long>(recency_.size()) > MaxEntries) RemoveOldest();
  }
  template <typename U>
    requires std::same_as<std::remove_cvref_t<U>, std::optional<V>>
  void Add(K key, U&& value) {
    if (value) Add(std::move(key), V(*std::forward<U>(value)));
  }
  void Add(K, std::nullopt_t) {}

  // The value under key, which becomes the most recently used; nothing when
  // the key is absent.
  std::optional<V> Get(const K& key) {
    auto it = index_.find(&key);
    if (it == index_.end()) return std::nullopt;
    recency_.splice(recency_.begin(), recency_, it->second);
    return it->second->second;
  }

  // Drops the entry under key (no eviction callback); false when absent.
  bool Remove(const K& key) {
    auto it = index_.find(&key);
    if (it == index_.end()) return false;
    const auto node = it->second;
    index_.erase(it);  // before the key it points at goes
    recency_.erase(node);
    return true;
  }

  // Evicts the least recently used entry, if any.
  void RemoveOldest() {
    if (recency_.empty()) return;
    auto oldest = std::prev(recency_.end());
    index_.erase(&oldest->first);
    // Unlinked first, so the callback sees the cache without the entry.
    std::pair<K, V> entry = std::move(*oldest);
    recency_.erase(oldest);
    if (OnEvicted) OnEvicted(entry.first, entry.second);
  }

  size_t Len() const { return recency_.size(); }

 private:
  using Recency = std::list<std::pair<K, V>>;
  // The index points at the keys in the list, whose elements never move:
  // each key is held once. A lookup points at the caller's key.
  struct KeyHash {
    std::size_t operator()(const K* k) const { return Hash{}(*k); }
  };
  struct KeyEq {
    bool operator()(const K* a, const K* b) const { return KeyEqual{}(*a, *b); }
  };
  Recency recency_;  // most recently used first
  std::unordered_map<const K*, typename Recency::iterator, KeyHash, KeyEq> index_;
};

// The most recently noted keys, at most a fixed number, safe to share
// between threads: for remembering what was checked lately.
class RecentKeys {
 public:
  explicit RecentKeys(int max_entries) : keys_(max_entries) {}
  // True when the key was noted and is still held (it becomes the newest).
  bool Contains(const std::string& key) {
    std::lock_guard lock(mu_);
    return keys_.Get(key).has_value();
  }
  void Note(std::string key) {
    std::lock_guard lock(mu_);
    keys_.Add(std::move(key), true);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    while (keys_.Len() > 0) keys_.RemoveOldest();
  }

 private:
  std::mutex mu_;
  Cache<std::string, bool> keys_;  // guarded by mu_
};

template <typename K, typename V>
Cache<K, V> NewCache(int max_entries) {
  return Cache<K, V>(max_entries);
}

}  // namespace utils
