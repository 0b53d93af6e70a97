#include "zelb_chain/mining/cache/cache.h"

namespace zelb_chain::mining::cache {

bool Cache::Exists(std::string_view key) const {
  std::shared_lock lock(mapMu_);
  return tm_.find(std::string(key)) != tm_.end();
}

bool Cache::Set(std::string key, std::any value) {
  std::lock_guard lock(Locker);
  {
    std::unique_lock m(mapMu_);
    if (!tm_.try_emplace(std::move(key), std::move(value)).second) return false;
  }
  it_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

std::optional<std::any> Cache::GetAndDel(std::string_view key) {
  std::lock_guard lock(Locker);
  std::optional<std::any> out;
  {
    std::unique_lock m(mapMu_);
    auto it = tm_.find(std::string(key));
    if (it == tm_.end()) return std::nullopt;
    out = std::move(it->second);
    tm_.erase(it);
  }
  it_.fetch_sub(1, std::memory_order_acq_rel);
  return out;
}

Cache& TransCache() {
  static Cache* c = new Cache();
  return *c;
}

}  // namespace zelb_chain::mining::cache
