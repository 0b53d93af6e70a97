#include "zelbim/bean/tables.h"

#include <exception>
#include <string_view>

#include "rive2duraz/engine/log.h"

namespace zelbim::bean {

std::shared_ptr<DeviceMap> DeviceTable::Find(const std::string& addr) {
  std::lock_guard lock(mu_);
  auto it = users_.find(addr);
  if (it == users_.end()) return nullptr;
  recency_.splice(recency_.begin(), recency_, it->second.at);
  return it->second.devices;
}

void DeviceTable::Put(const std::string& addr, std::shared_ptr<DeviceMap> devices) {
  if (!devices) return;
  std::lock_guard lock(mu_);
  if (auto it = users_.find(addr); it != users_.end()) {
    it->second.devices = std::move(devices);
    recency_.splice(recency_.begin(), recency_, it->second.at);
    return;
  }
  recency_.push_front(addr);
  users_.emplace(addr, Entry{std::move(devices), recency_.begin()});
}

void DeviceTable::Erase(const std::string& addr) {
  std::lock_guard lock(mu_);
  auto it = users_.find(addr);
  if (it == users_.end()) return;
  recency_.erase(it->second.at);
  users_.erase(it);
}

std::size_t DeviceTable::Size() {
  std::lock_guard lock(mu_);
  return users_.size();
}

std::vector<std::string> DeviceTable::Oldest(std::size_t n) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto it = recency_.rbegin(); it != recency_.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

DeviceTable& AllDeviceProxyData() {
  static auto* table = new DeviceTable();
  return *table;
}

utils::KeyLocker& AllDeviceProxyDataLock() {
  static auto* locker = new utils::KeyLocker(kDeviceLockStripes);
  return *locker;
}

std::optional<go_protos::DeviceProxy> DeviceIsOnline(const std::string& addr, const std::string& machineId) {
  std::lock_guard stripe(AllDeviceProxyDataLock().Lock(addr), std::adopt_lock);
  std::shared_ptr<DeviceMap> devices;
  try {
    devices = AllDeviceProxyData().Find(addr);
    if (!devices) return std::nullopt;
    auto it = devices->find(machineId);
    if (it == devices->end()) return std::nullopt;
    return it->second;
  } catch (const std::exception& e) {
    // Copying a record can only fail for want of memory: report, answer offline.
    std::string ids;
    if (devices) {
      for (const auto& [id, rec] : *devices) ids += id + " ";
    }
    rive2duraz::engine::Log().Error("DeviceIsOnline-----list:{} machineid:{} ({})", ids, machineId, e.what());
    return std::nullopt;
  }
}

tools::ConcurrencyMap<std::string, int>& UserBackupFileConfig() {
  static auto* table = new tools::ConcurrencyMap<std::string, int>();
  return *table;
}

void SetBackupFile(const std::string& key, int backupType) { UserBackupFileConfig().Set(key, backupType); }

}  // namespace zelbim::bean
