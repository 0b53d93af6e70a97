#include "zelb_chain/mining/cache/cache.h"

#include <memory>

#include "utils/task_pool.h"

namespace zelb_chain::mining::cache {

bool Cache::Exists(std::string_view key) const {
  utils::ReaderLock lock(mapMu_);
  return tm_.find(key) != tm_.end();
}

bool Cache::Set(std::string key, std::any value) {
  utils::MutexLock lock(Locker);
  {
    utils::WriterLock m(mapMu_);
    if (!tm_.try_emplace(std::move(key), std::move(value)).second) return false;
  }
  it_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

std::optional<std::any> Cache::GetAndDel(std::string_view key) {
  utils::MutexLock lock(Locker);
  std::optional<std::any> out;
  {
    utils::WriterLock m(mapMu_);
    auto it = tm_.find(key);
    if (it == tm_.end()) return std::nullopt;
    out = std::move(it->second);
    tm_.erase(it);
  }
  it_.fetch_sub(1, std::memory_order_acq_rel);
  return out;
}

size_t Cache::DelJoined(std::string_view head, const std::vector<std::string_view>& ids) {
  // The nodes themselves (key and value) leave the table whole: freeing a
  // block's worth of them need not hold up the caller.
  std::vector<Map::node_type> dropped;
  std::string key(head);
  std::string later(head);
  {
    utils::MutexLock lock(Locker);
    utils::WriterLock m(mapMu_);
    dropped.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      // The ids and the table's nodes lie apart in memory: the next ones
      // are asked for ahead, the nodes once their ids are at hand.
      if (i + 8 < ids.size()) __builtin_prefetch(ids[i + 8].data());
      if (i + 4 < ids.size() && !tm_.empty()) {
        later.resize(head.size());
        later.append(ids[i + 4]);
        const size_t b = tm_.bucket(later);
        if (auto n = tm_.begin(b); n != tm_.end(b)) __builtin_prefetch(&*n);
      }
      const std::string_view id = ids[i];
      key.resize(head.size());
      key.append(id);
      auto it = tm_.find(key);
      if (it == tm_.end()) continue;
      dropped.push_back(tm_.extract(it));
    }
    it_.fetch_sub(static_cast<int64_t>(dropped.size()), std::memory_order_acq_rel);
  }
  const size_t n = dropped.size();
  if (n > 0) utils::ReleaseOnPool(std::make_shared<std::vector<Map::node_type>>(std::move(dropped)));
  return n;
}

}  // namespace zelb_chain::mining::cache
