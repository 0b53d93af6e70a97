// The overlay's configuration: built-in constants, the process-wide settings
// that areas read and the overlay configuration file overwrites, and the
// overlay's error values.
//
// Constants and error values are immutable. Every process-wide setting is
// safe to read and write from any thread (atomics or a mutex per setting);
// areas write them while they are created, before their engine dials.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rive2duraz/engine/engine.h"
#include "rive2duraz/engine/transport_steps.h"
#include "utils/codec.h"
#include "utils/error.h"

namespace rive2duraz::config {

// Transport mask of an area.
inline constexpr uint8_t CONN_TYPE_TCP = 1;
inline constexpr uint8_t CONN_TYPE_QUIC = 2;
inline constexpr uint8_t CONN_TYPE_WS = 4;
inline constexpr uint8_t CONN_TYPE_ALL = 255;

inline constexpr std::chrono::seconds CLEAN_DATA_TIME{1800};
inline constexpr int MAX_CLEAN_DATA_LENGTH = 10000;
inline constexpr std::chrono::seconds CLEAN_DATA_INTERVAL_TIME{1};
// Version of the message-cache store's layout.
inline constexpr uint64_t CUR_VERSION = 1;
inline constexpr std::size_t MaxMachineIDLen = 128;
inline constexpr std::size_t MaxDevNameLen = 128;
// Overlay message ids lie below it, application ids at or above it.
inline constexpr uint64_t MSGID_MAX_ID = 700;
inline constexpr int NetType_release = 0;
inline constexpr int NetType_test = 1;

// Handshake answers.
inline constexpr uint8_t AreaNameResult_same = engine::AreaNameResult_same;
inline constexpr uint8_t AreaNameResult_different = engine::AreaNameResult_different;
inline constexpr uint8_t NodeIdResult_offline = 1;
inline constexpr uint8_t NodeIdResult_online = 2;
inline constexpr uint8_t NodeIdResult_self = 3;
inline constexpr uint8_t NodeIdResult_conect = 4;
inline constexpr uint8_t VNodeIdResult_offline = 5;
inline constexpr uint8_t VNodeIdResult_online = 6;

inline constexpr int Version_0 = 0;
inline constexpr int Version_1 = 1;
inline constexpr std::size_t Addr_byte_length = 32;
inline constexpr int64_t Mining_block_time = 10;
inline constexpr int64_t Time_name_sync_multicast = 10;
inline constexpr int64_t Time_key_sync_multicast = 10;
inline constexpr int64_t Time_Multicast_online = 60;
inline constexpr int64_t Time_register_addr_name = 10;
inline constexpr int64_t Time_find_name_self = 20;
inline constexpr int64_t Time_getNear_super_ip = 10;
inline constexpr int64_t MsgCacheTimeOver = 86400;

// The routers' failure class.
inline constexpr std::string_view CLASS_router_err = "CLASS_router_err";

// Store keys and prefixes of the message-cache and area stores.
inline const std::string DBKEY_version = utils::Uint64ToBytesByBigEndian(2000);
inline const std::string DBKEY_broadcast_msg_add = utils::Uint64ToBytesByBigEndian(3000);
inline const std::string DBKEY_broadcast_msg_clear = utils::Uint64ToBytesByBigEndian(3001);
inline const std::string DBKEY_broadcast_msg = utils::Uint64ToBytesByBigEndian(3002);
// Saved entry addresses are stored under it followed by the area name.
inline const std::string DBKEY_peers_entry{"\x01", 1};

inline constexpr std::string_view Path_leveldb_default = "messagecache";
inline constexpr int SyncNum_min = 6;
inline constexpr int64_t GreaterThanSelfMaxConn_default = 20;
inline constexpr std::chrono::seconds VNODE_heartbeat_timeout{60};

// Error values. The engine compares the handshake's refusals by identity, so
// the two values it defines are the same objects here.
inline const utils::Error& ERROR_conn_self = engine::Error_connect_yourself;
inline const utils::Error& Error_node_connecting = engine::Error_node_connecting;
inline const utils::Error& ERROR_get_node_conn_fail = ::utils::ErrorConstant("get node conn fail");
inline const utils::Error& ERROR_no_neighbor = ::utils::ErrorConstant("no neighbor");
inline const utils::Error& ERROR_offline = ::utils::ErrorConstant("node offline");
inline const utils::Error& ERROR_online = ::utils::ErrorConstant("node online");
inline const utils::Error& ERROR_params_fail = ::utils::ErrorConstant("params fail");
inline const utils::Error& ERROR_send_to_sender = ::utils::ErrorConstant("need send back to sender");
inline const utils::Error& ERROR_sent_myself = ::utils::ErrorConstant("sent to myself");
inline const utils::Error& ERROR_wait_msg_timeout = ::utils::ErrorConstant("wait message timeout");
inline const utils::Error& Error_retry_over = ::utils::ErrorConstant("retry send error");

// A list of texts that one area start writes and later tasks read.
class TextListSetting {
 public:
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return list_;
  }
  void Set(std::vector<std::string> list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;  // guarded by mu_
};

// An entry of the super white list.
struct WhiteAddrInfo {
  std::string Ip;
  uint16_t Port = 0;
  std::string Id;  // Base58 node address
  friend bool operator==(const WhiteAddrInfo&, const WhiteAddrInfo&) = default;
};

// The super white list: Base58 id to entry.
class WhiteAddrMap {
 public:
  void Store(const std::string& id, WhiteAddrInfo info);
  std::optional<WhiteAddrInfo> Load(const std::string& id) const;
  void Delete(const std::string& id);
  // Calls f on a copy of every entry, in id order; f may change the map.
  void Range(const std::function<void(const std::string&, const WhiteAddrInfo&)>& f) const;
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, WhiteAddrInfo> map_;  // guarded by mu_
};

// Process-wide settings and counters, with their values at program start.
inline const int CPUNUM = [] {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}();

// Default directory of the message-cache store.
std::string Path_leveldb();
void SetPath_leveldb(std::string path);

// Ring neighbours per side; the overlay configuration file may set it.
inline std::atomic<int64_t> GreaterThanSelfMaxConn{GreaterThanSelfMaxConn_default};

inline std::atomic<uint64_t> CurBroadcastAddValue{1};
inline std::atomic<uint64_t> CurBroadcastClearValue{1};
inline std::atomic<uint64_t> CurRegisterValue{1};

// Built-in entry addresses; when not empty they replace the entry file.
inline TextListSetting Entry;
// "ip:port" texts handed to the engine's only-connect set.
inline TextListSetting OnlyConnectList;
// Base58 node addresses handed to the engine's block set.
inline TextListSetting BlockAddress;

inline WhiteAddrMap SuperWhiteAddress;
// Whether this node is on that list: nodestore::IsSuperWhiteAddress, which
// the node manager reads too.

// Points the overlay logger at the console at debug level, as the program
// does first thing at start.
utils::Status InitLogger();

}  // namespace rive2duraz::config
