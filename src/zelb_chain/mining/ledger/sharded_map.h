// A concurrent table of whole entries: each value is held as a shared
// pointer and replaced as a whole, so a reader keeps the entry it loaded
// unchanged while writers store new ones. Keys are spread over shards, each
// under its own read-write lock.
//
// Safe to share between threads. A callback given to `Compute` runs under
// its shard's write lock and must not touch the same table.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelb_chain::mining {

template <class K, class V, class Hash = std::hash<K>>
class ShardedMap {
 public:
  using Ptr = std::shared_ptr<V>;

  Ptr Load(const K& key) const {
    const Shard& s = ShardOf(key);
    std::shared_lock lock(s.mu);
    auto it = s.items.find(key);
    return it == s.items.end() ? nullptr : it->second;
  }

  void Store(const K& key, Ptr value) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    s.items.insert_or_assign(key, std::move(value));
  }

  // The entry present, else value stored; second is true when one was present.
  std::pair<Ptr, bool> LoadOrStore(const K& key, Ptr value) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.items.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  void Delete(const K& key) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    s.items.erase(key);
  }

  // f(current or null) gives the new entry (null removes it), atomically
  // against every other change of that key.
  template <class F>
  Ptr Compute(const K& key, F&& f) {
    Shard& s = ShardOf(key);
    std::unique_lock lock(s.mu);
    auto it = s.items.find(key);
    Ptr cur = it == s.items.end() ? nullptr : it->second;
    Ptr next = f(cur);
    if (next) {
      if (it == s.items.end()) {
        s.items.emplace(key, next);
      } else {
        it->second = next;
      }
    } else if (it != s.items.end()) {
      s.items.erase(it);
    }
    return next;
  }

  // A copy of every entry, shard by shard (no order).
  std::vector<std::pair<K, Ptr>> Entries() const {
    std::vector<std::pair<K, Ptr>> out;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      out.insert(out.end(), s.items.begin(), s.items.end());
    }
    return out;
  }

  // f(entries): every entry, as pointers into the table, in no order, while
  // all shards are held for reading (taken in shard order, as no other call
  // holds two shards of one table); f must not change this table.
  using Entry = std::pair<const K, Ptr>;
  template <class F>
  void ReadAll(F&& f) const {
    std::array<std::shared_lock<std::shared_mutex>, kShards> locks;
    size_t n = 0;
    for (size_t i = 0; i < kShards; ++i) {
      locks[i] = std::shared_lock(shards_[i].mu);
      n += shards_[i].items.size();
    }
    // The shards' entry lists are walked side by side, each step a likely
    // miss, so that the misses of different shards overlap; each shard's
    // entries still land together and in its order.
    std::vector<const Entry*> all(n);
    std::array<typename Map::const_iterator, kShards> at;
    std::array<size_t, kShards> pos;
    for (size_t i = 0, off = 0; i < kShards; ++i) {
      at[i] = shards_[i].items.begin();
      pos[i] = off;
      off += shards_[i].items.size();
    }
    for (bool more = true; more;) {
      more = false;
      for (size_t i = 0; i < kShards; ++i) {
        if (at[i] == shards_[i].items.end()) continue;
        all[pos[i]++] = &*at[i];
        ++at[i];
        more = true;
      }
    }
    f(all);
  }

  // f(find): a batch of look-ups while all shards are held for reading
  // (taken in shard order, as ReadAll): find(key) gives the entry's value or
  // null, valid while f runs, with no lock taken and no pointer copied per
  // key. f must not change this table.
  template <class F>
  void FindMany(F&& f) const {
    std::array<std::shared_lock<std::shared_mutex>, kShards> locks;
    for (size_t i = 0; i < kShards; ++i) locks[i] = std::shared_lock(shards_[i].mu);
    f([this](const K& key) -> V* {
      const Shard& s = ShardOf(key);
      auto it = s.items.find(key);
      return it == s.items.end() ? nullptr : it->second.get();
    });
  }

  // The shard a key lies in, of Shards(): keys of one shard can be worked
  // on by one thread while other threads take the other shards.
  static constexpr size_t Shards() { return kShards; }
  static size_t ShardIndex(const K& key) { return Hash{}(key) % kShards; }

  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.items.size();
    }
    return n;
  }

  void Clear() {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      s.items.clear();
    }
  }

  // Exchanges the entries of the two tables, shard by shard: a reader sees
  // each shard either before or after, never half of one.
  void Swap(ShardedMap& o) {
    if (&o == this) return;
    for (size_t i = 0; i < kShards; ++i) {
      std::scoped_lock lock(shards_[i].mu, o.shards_[i].mu);
      shards_[i].items.swap(o.shards_[i].items);
    }
  }

 private:
  static constexpr size_t kShards = 16;
  using Map = std::unordered_map<K, Ptr, Hash>;
  struct Shard {
    mutable std::shared_mutex mu;
    Map items;  // guarded by mu
  };
  Shard& ShardOf(const K& key) { return shards_[ShardIndex(key)]; }
  const Shard& ShardOf(const K& key) const { return shards_[ShardIndex(key)]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace zelb_chain::mining
