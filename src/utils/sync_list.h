// A list of values behind a read-write lock, for small registries read far
// more often than changed (sessions per name).
//
// `SyncList` is safe to share between threads; `GetAll` hands out a copy.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace utils {

template <typename T>
class SyncList {
 public:
  SyncList() = default;
  SyncList(const SyncList&) = delete;
  SyncList& operator=(const SyncList&) = delete;

  void Add(T value) {
    std::unique_lock lock(mu_);
    list_.push_back(std::move(value));
  }

  // The value at index; nothing for an index outside the list.
  std::optional<T> Get(int64_t index) const {
    std::shared_lock lock(mu_);
    if (!Inside(index)) return std::nullopt;
    return list_[static_cast<size_t>(index)];
  }

  // Removes the value at index, keeping the order of the others; false and
  // no change for an index outside the list.
  bool Remove(int64_t index) {
    std::unique_lock lock(mu_);
    if (!Inside(index)) return false;
    list_.erase(list_.begin() + index);
    return true;
  }

  std::vector<T> GetAll() const {
    std::shared_lock lock(mu_);
    return list_;
  }

  size_t Len() const {
    std::shared_lock lock(mu_);
    return list_.size();
  }

 private:
  bool Inside(int64_t index) const { return index >= 0 && static_cast<uint64_t>(index) < list_.size(); }

  mutable std::shared_mutex mu_;
  std::vector<T> list_;  // guarded by mu_
};

template <typename T>
std::unique_ptr<SyncList<T>> NewSyncList() {
  return std::make_unique<SyncList<T>>();
}

}  // namespace utils
