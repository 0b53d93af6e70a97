// The data model's two process-wide tables: the device table (a user's
// devices by machine id, kept by the device proxy store and read by
// `DeviceIsOnline`) and the backup-switch table.
//
// Both are safe to share between threads. A user's device map is changed
// and read only under that user's stripe of `AllDeviceProxyDataLock`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "zelbim/protos/device.pb.h"
#include "zelbim/tools/concurrency_map.h"
#include "zelbim/tools/key_locker.h"

namespace zelbim::bean {

// Machine id -> the device's proxy record.
using DeviceMap = std::map<std::string, go_protos::DeviceProxy>;

inline constexpr std::size_t kDeviceLockStripes = 1000;

// The users' device maps by address text. Whoever changes or reads a map
// holds the user's stripe of AllDeviceProxyDataLock(); the table's own
// mutex only guards which maps it holds.
class DeviceTable {
 public:
  // The user's map, or null when the user is not loaded.
  std::shared_ptr<DeviceMap> Find(const std::string& addr);
  // Enters (or replaces) the user's map.
  void Put(const std::string& addr, std::shared_ptr<DeviceMap> devices);
  void Erase(const std::string& addr);
  std::size_t Size();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<DeviceMap>> users_;  // guarded by mu_
};

DeviceTable& AllDeviceProxyData();
tools::KeyLocker& AllDeviceProxyDataLock();

// The device's record and its online flag; (none, false) when the user or
// the machine is not in the table.
std::pair<std::optional<go_protos::DeviceProxy>, bool> DeviceIsOnline(const std::string& addr,
                                                                     const std::string& machineId);

// Backup types of the backup-switch table.
inline constexpr int BackupMsg = 1;
inline constexpr int BackupKV = 2;

// Key text -> backup type.
tools::ConcurrencyMap<std::string, int>& UserBackupFileConfig();
// Stores the type under the key, replacing an earlier one.
void SetBackupFile(const std::string& key, int backupType);

}  // namespace zelbim::bean
