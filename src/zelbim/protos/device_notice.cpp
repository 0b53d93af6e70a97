#include "zelbim/protos/device_notice.h"

#include <nlohmann/json.hpp>

namespace go_protos {

std::string AuthLoginNoticeKey(std::string_view to_addr, std::string_view p2p_machine_id) {
  std::string k = "P2pNoticeTypeAuthLogin";
  k += to_addr;
  k += p2p_machine_id;
  return k;
}

std::string DevProxyNoticeKey(std::string_view addr, std::string_view machine_id, std::string_view uuid,
                              bool temp_binding) {
  std::string k(addr);
  k += machine_id;
  if (temp_binding) k += "GetDeviceProxyList";
  k += uuid;
  return k;
}

std::string DevDataNoticeKey(std::string_view addr, std::string_view machine_id, int64_t version) {
  std::string k = "dev";
  k += addr;
  k += machine_id;
  k += std::to_string(version);
  return k;
}

bool IsTempMachineId(std::string_view machine_id) {
  // A leading "_temp" alone does not count.
  return machine_id.find("_temp", 1) != std::string_view::npos;
}

utils::Result<std::set<std::string>> DeviceCleanupKeep(const DeviceProxy& p) {
  auto j = nlohmann::json::parse(p.GetMachineId(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(kErrDeviceCleanupJson);
  std::set<std::string> keep;
  for (const auto& [k, v] : j.items()) keep.insert(k);
  return keep;
}

}  // namespace go_protos
