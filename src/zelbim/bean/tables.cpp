#include "zelbim/bean/tables.h"

#include <exception>
#include <string_view>

#include "rive2duraz/engine/log.h"

namespace zelbim::bean {

std::shared_ptr<DeviceMap> DeviceTable::Find(const std::string& addr) {
  std::lock_guard lock(mu_);
  auto it = users_.find(addr);
  return it == users_.end() ? nullptr : it->second;
}

void DeviceTable::Put(const std::string& addr, std::shared_ptr<DeviceMap> devices) {
  if (!devices) return;
  std::lock_guard lock(mu_);
  users_.insert_or_assign(addr, std::move(devices));
}

void DeviceTable::Erase(const std::string& addr) {
  std::lock_guard lock(mu_);
  users_.erase(addr);
}

std::size_t DeviceTable::Size() {
  std::lock_guard lock(mu_);
  return users_.size();
}

DeviceTable& AllDeviceProxyData() {
  static auto* table = new DeviceTable();
  return *table;
}

tools::KeyLocker& AllDeviceProxyDataLock() {
  static auto* locker = new tools::KeyLocker(kDeviceLockStripes);
  return *locker;
}

std::pair<std::optional<go_protos::DeviceProxy>, bool> DeviceIsOnline(const std::string& addr,
                                                                     const std::string& machineId) {
  std::lock_guard stripe(AllDeviceProxyDataLock().Lock(addr), std::adopt_lock);
  std::shared_ptr<DeviceMap> devices;
  try {
    devices = AllDeviceProxyData().Find(addr);
    if (!devices) return {std::nullopt, false};
    auto it = devices->find(machineId);
    if (it == devices->end()) return {std::nullopt, false};
    return {it->second, it->second.IsOnline};
  } catch (const std::exception& e) {
    // Copying a record can only fail for want of memory: report, answer offline.
    std::string ids;
    if (devices) {
      for (const auto& [id, rec] : *devices) ids += id + " ";
    }
    rive2duraz::engine::Log().Error("DeviceIsOnline-----list:{} machineid:{} ({})", ids, machineId, e.what());
    return {std::nullopt, false};
  }
}

tools::ConcurrencyMap<std::string, int>& UserBackupFileConfig() {
  static auto* table = new tools::ConcurrencyMap<std::string, int>();
  return *table;
}

void SetBackupFile(const std::string& key, int backupType) { UserBackupFileConfig().Set(key, backupType); }

}  // namespace zelbim::bean
