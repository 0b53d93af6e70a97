#include "rive2duraz/config/config.h"

#include "rive2duraz/engine/log.h"

namespace rive2duraz::config {

namespace {

std::mutex path_mu;
std::string& PathLeveldbLocked() {
  static std::string path(Path_leveldb_default);  // guarded by path_mu
  return path;
}

}  // namespace

std::string Path_leveldb() {
  std::lock_guard lock(path_mu);
  return PathLeveldbLocked();
}

void SetPath_leveldb(std::string path) {
  std::lock_guard lock(path_mu);
  PathLeveldbLocked() = std::move(path);
}

void WhiteAddrMap::Store(const std::string& id, WhiteAddrInfo info) {
  std::lock_guard lock(mu_);
  map_[id] = std::move(info);
}

std::optional<WhiteAddrInfo> WhiteAddrMap::Load(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void WhiteAddrMap::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  map_.erase(id);
}

void WhiteAddrMap::Range(const std::function<void(const std::string&, const WhiteAddrInfo&)>& f) const {
  std::map<std::string, WhiteAddrInfo> copy;
  {
    std::lock_guard lock(mu_);
    copy = map_;
  }
  for (const auto& [id, info] : copy) f(id, info);
}

std::size_t WhiteAddrMap::Size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

utils::Status InitLogger() { return engine::GlobalInit("console", "", "debug", 0); }

}  // namespace rive2duraz::config
