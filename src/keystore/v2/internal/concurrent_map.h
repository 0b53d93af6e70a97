// A map whose reads and writes may come from any thread without the
// owner's lock: the key store's indexes are looked up lock-free by callers.
#pragma once

#include <map>
#include <mutex>
#include <optional>

namespace keystore::v2::internal {

template <typename K, typename V>
class ConcurrentMap {
 public:
  std::optional<V> Load(const K& k) const {
    std::lock_guard l(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const K& k, V v) {
    std::lock_guard l(mu_);
    m_[k] = std::move(v);
  }
  void Delete(const K& k) {
    std::lock_guard l(mu_);
    m_.erase(k);
  }
  bool Contains(const K& k) const {
    std::lock_guard l(mu_);
    return m_.contains(k);
  }
  size_t Size() const {
    std::lock_guard l(mu_);
    return m_.size();
  }
  void Clear() {
    std::lock_guard l(mu_);
    m_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<K, V> m_;  // guarded by mu_
};

}  // namespace keystore::v2::internal
