// The data model's two process-wide tables: the device table (a user's
// devices by machine id, kept by the device proxy store and read by
// `DeviceIsOnline`) and the backup-switch table.
//
// Both are safe to share between threads. A user's device map is changed
// and read only under that user's stripe of `AllDeviceProxyDataLock`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/key_locker.h"
#include "zelbim/protos/device.pb.h"
#include "zelbim/tools/concurrency_map.h"

namespace zelbim::bean {

// Machine id -> the device's proxy record.
using DeviceMap = std::map<std::string, go_protos::DeviceProxy>;

inline constexpr std::size_t kDeviceLockStripes = 1000;

// The users' device maps by address text. Whoever changes or reads a map
// holds the user's stripe of AllDeviceProxyDataLock(); the table's own
// mutex only guards which maps it holds.
class DeviceTable {
 public:
  // The user's map, or null when the user is not loaded. A hit makes the
  // user the most recently used.
  std::shared_ptr<DeviceMap> Find(const std::string& addr);
  // Enters (or replaces) the user's map as the most recently used.
  void Put(const std::string& addr, std::shared_ptr<DeviceMap> devices);
  void Erase(const std::string& addr);
  std::size_t Size();
  // Up to n users, least recently used first.
  std::vector<std::string> Oldest(std::size_t n);

 private:
  struct Entry {
    std::shared_ptr<DeviceMap> devices;
    std::list<std::string>::iterator at;
  };
  std::mutex mu_;
  std::list<std::string> recency_;                  // guarded by mu_; most recent first
  std::unordered_map<std::string, Entry> users_;    // guarded by mu_
};

DeviceTable& AllDeviceProxyData();
utils::KeyLocker& AllDeviceProxyDataLock();

// The device's record; none when the user or the machine is not in the
// table. The device is online when its record is there and says so
// (`IsOnline` below).
std::optional<go_protos::DeviceProxy> DeviceIsOnline(const std::string& addr, const std::string& machineId);
inline bool IsOnline(const std::optional<go_protos::DeviceProxy>& device) { return device && device->IsOnline; }

// Backup types of the backup-switch table.
inline constexpr int BackupMsg = 1;
inline constexpr int BackupKV = 2;

// Key text -> backup type.
tools::ConcurrencyMap<std::string, int>& UserBackupFileConfig();
// Stores the type under the key, replacing an earlier one.
void SetBackupFile(const std::string& key, int backupType);

}  // namespace zelbim::bean
