// `HMap`: a concurrent map with an entry counter, the shared table type of
// the messaging service (the store cache, the cluster tables, a device's
// lists). Reads share a shard's lock, so they never wait for each other;
// `Len` is one atomic read.
//
// Every operation is safe from any thread without outside locking.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelbim::tools::hmap {

// The shard of a key hash; spreads hashes whose low bits repeat.
std::size_t ShardOf(std::size_t hash, std::size_t shards);

template <typename K, typename V, typename Hash = std::hash<K>>
class HMap {
 public:
  HMap() : d_(std::make_shared<Table>()) {}

  // The counter: the number of keys whenever no operation is running.
  int64_t Len() const { return l_.load(std::memory_order_acquire); }

  std::optional<V> Load(const K& key) const {
    auto t = d_.load();
    Shard& s = t->At(key);
    std::shared_lock lock(s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end()) return std::nullopt;
    return it->second;
  }

  // Replaces an old value; the counter grows only when the key was absent,
  // tested in the same step as the store.
  void Store(const K& key, V value) {
    auto t = d_.load();
    Shard& s = t->At(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.m.insert_or_assign(key, std::move(value));
    if (inserted) l_.fetch_add(1, std::memory_order_acq_rel);
  }

  // The present value and true, or stores value and gives it with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    auto t = d_.load();
    Shard& s = t->At(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.m.try_emplace(key, std::move(value));
    if (inserted) l_.fetch_add(1, std::memory_order_acq_rel);
    return {it->second, !inserted};
  }

  void Delete(const K& key) { LoadAndDelete(key); }

  std::optional<V> LoadAndDelete(const K& key) {
    auto t = d_.load();
    Shard& s = t->At(key);
    std::unique_lock lock(s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.m.erase(it);
    l_.fetch_sub(1, std::memory_order_acq_rel);
    return old;
  }

  // Calls f(key, value) once per entry until it returns false. Each shard is
  // copied before its entries are visited, so f may use this map.
  void Range(const std::function<bool(const K&, const V&)>& f) const {
    auto t = d_.load();
    for (Shard& s : t->shards) {
      std::vector<std::pair<K, V>> copy;
      {
        std::shared_lock lock(s.mu);
        copy.assign(s.m.begin(), s.m.end());
      }
      for (const auto& [k, v] : copy) {
        if (!f(k, v)) return;
      }
    }
  }

  // A new empty table, then the counter 0. An operation overlapping it may
  // act on the old table; owners that need it exact hold their own lock.
  void Clean() {
    d_.store(std::make_shared<Table>());
    l_.store(0, std::memory_order_release);
  }

 private:
  static constexpr std::size_t kShards = 32;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> m;  // guarded by mu
  };
  struct Table {
    std::array<Shard, kShards> shards;
    Shard& At(const K& key) { return shards[ShardOf(Hash{}(key), kShards)]; }
  };

  std::atomic<std::shared_ptr<Table>> d_;
  std::atomic<int64_t> l_{0};
};

}  // namespace zelbim::tools::hmap
