// Settings of the messaging service and its shared named codes. Settings are
// fixed at start: `Configure` before the first `Get`; the credentials among
// them are never logged.
//
// `Get` is safe from any thread; `Configure` is a start-up call.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

namespace zelbim::config {

struct Settings {
  std::string Path_configDir = "conf";
  std::string Core_keystore = "wallet.bin";
  std::string Core_keystore_old = "keystore.key";
  // Both joined at Configure from the two above.
  std::string KeystoreFileAbsPath;
  std::string KeystoreFileAbsPathOld;
  // Credentials: a deployment sets them; they are never written to a log.
  std::string Wallet_keystore_default_pwd;
  std::string CloudRPCUser;
  std::string CloudRPCPassword;
  // Anything but "release" makes the SDK core use network type 1.
  std::string NetType = "test";
  std::string CloudUrl;
  std::string PushUrl;
  std::string ZelbCenterHost;
  bool BackupRun = false;
  // SHA-256 of "zelb", set at Configure.
  std::string AreaName;
  std::set<std::string> ForbiddenArea;
  // Time limit of every HTTP call of the service (cloud, push server, data
  // centre).
  std::chrono::milliseconds HttpTimeout{10000};
  // How long the push pool waits for a device to answer a bundle.
  std::chrono::milliseconds PushAnswerTimeout{10000};
};

// Fixes the settings, joining the derived ones; false once Get has run.
bool Configure(Settings s);
const Settings& Get();

// Push commands, notice types, machine operations and device types live
// beside their records (zelbim/protos: push_commands.h, device_notice.h,
// data_codes.h), one definition each.
inline constexpr int PrivateMsgType = 44;
inline constexpr uint64_t BrokerConnectMsgId = 9990;
inline constexpr uint64_t BrokerGetClusterInfoMsgId = 9991;
inline constexpr uint64_t BrokerGetClusterInfoReplyMsgId = 9992;
inline constexpr uint64_t BrokerDisConnectMsgId = 9993;
inline constexpr uint64_t BrokerPingConnectMsgId = 9994;
inline constexpr uint64_t BrokerRemoveNodeMsgId = 9995;
inline constexpr uint64_t BrokerSearchThreeNodesReplyMsgId = 9997;
inline constexpr uint64_t BrokerCreateClientMsgId = 9998;
inline constexpr uint64_t BrokerGetNodeSeq = 9999;

}  // namespace zelbim::config
