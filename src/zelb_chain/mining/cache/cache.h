// The duplicate-transaction cache: the pool records each transaction it
// admits under its key and removes it when the transaction leaves. One per
// chain, shared by its pending pool and its swap pool.
//
// Cache is safe to share between threads: Set and GetAndDel exclude each
// other; Exists reads without that lock and may see a key being removed.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/string_hash.h"
#include "utils/thread_annotations.h"

namespace zelb_chain::mining::cache {

class Cache {
 public:
  bool Exists(std::string_view key) const;
  // Load-or-store: true (and the count up) when stored, false when the key
  // was there (its first value stays).
  bool Set(std::string key, std::any value);
  std::optional<std::any> GetAndDel(std::string_view key);
  // GetAndDel of head ‖ id for each id under one hold of the locks; the
  // values are freed on the pool. The number removed.
  size_t DelJoined(std::string_view head, const std::vector<std::string_view>& ids);
  int64_t Count() const { return it_.load(std::memory_order_acquire); }

 private:
  utils::Mutex Locker;  // serialises Set and GetAndDel
  mutable utils::SharedMutex mapMu_;
  // Keys end in a transaction id.
  using Map = std::unordered_map<std::string, std::any, utils::DigestTailHash, std::equal_to<>>;
  Map tm_ GUARDED_BY(mapMu_);
  std::atomic<int64_t> it_{0};
};

}  // namespace zelb_chain::mining::cache
