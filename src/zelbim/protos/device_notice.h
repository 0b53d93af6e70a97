// Keys of the notices left for a user's machines, the reading of the device
// clean-up request (a deviceProxy with version -1) and the mark of temporary
// devices.
//
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelbim/protos/device.pb.h"

namespace go_protos {

inline constexpr int32_t P2pNoticeTypeDelReadMsg = 1;
inline constexpr int32_t P2pNoticeTypeBlockStranger = 2;
inline constexpr int32_t P2pNoticeTypeAuthLogin = 3;
inline constexpr int32_t P2pNoticeDevProxy = 4;
inline constexpr int32_t P2pNoticeDevData = 5;

// "P2pNoticeTypeAuthLogin", the target user, the target machine.
std::string AuthLoginNoticeKey(std::string_view to_addr, std::string_view p2p_machine_id);

// The user's address, the machine id, then (for a temporary binding)
// "GetDeviceProxyList", then a fresh 36-character UUID text chosen by the
// caller.
std::string DevProxyNoticeKey(std::string_view addr, std::string_view machine_id, std::string_view uuid,
                              bool temp_binding);

// "dev", the address, the machine id and the list's version in decimal.
std::string DevDataNoticeKey(std::string_view addr, std::string_view machine_id, int64_t version);

// Temporary devices carry "_temp" in their machine id after its first
// character; their bindings live in memory only and go when they go offline.
bool IsTempMachineId(std::string_view machine_id);

inline constexpr int64_t kDeviceCleanupVersion = -1;

inline const utils::Error& kErrDeviceCleanupJson = ::utils::ErrorConstant("device clean-up: machine_id is not a JSON object of machine ids");

inline bool IsDeviceCleanup(const DeviceProxy& p) { return p.GetVersion() == kDeviceCleanupVersion; }

// The machine ids to keep, the keys of the JSON object in machine_id. Text
// that does not parse as a JSON object fails with kErrDeviceCleanupJson:
// it must never be taken as "keep nothing", which would remove every
// device of the user.
utils::Result<std::set<std::string>> DeviceCleanupKeep(const DeviceProxy& p);

}  // namespace go_protos
