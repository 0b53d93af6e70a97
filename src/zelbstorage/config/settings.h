// Settings of the cloud-storage client: fixed values, the lookup switch and
// the texts the node's start-up copies in (its passwords and configuration
// directory, which live with the storage log in global/settings.h).
//
// Written during start-up (or by a test before it starts tasks), then only
// read. The passwords are never logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelbstorage/global/settings.h"

namespace zelbstorage::config {

inline constexpr int64_t Chunk_size = 10485760;  // data shard unit in bytes
inline constexpr std::string_view UploadDir = "upload";
inline constexpr std::string_view ImpawnNodeSuffix = "filerecord";
inline constexpr int64_t TimeShareFile = 5;  // seconds
// Kept for the storage nodes' reckoning; the client reads it nowhere.
inline const int64_t TimeShareUserOfflineClear = TimeShareFile * 120 + 1;
inline constexpr int64_t NodeOfflineTime = 2592000;  // 30 days in seconds
inline constexpr uint8_t TypeBackup = 2;
inline constexpr int PullChunkTokens = 4;
inline constexpr size_t UserPwdSubffixLen = 4;
inline constexpr size_t UserPwdShaLen = 16;

// Look storage nodes up by asking the proxy node (message 66666) instead of
// searching the overlay.
inline bool HttpRequest = false;

// The text whose SHA-256 gives the chunk cipher's vector: 44 ASCII letters
// and digits, the same on every node that reads another's chunks. It is a
// shared secret of the deployment, so it has no built-in value; the cipher
// refuses to run while it is empty.
inline std::string ChunkIvText;

// The three texts the start-up sets, under the names the client uses.
inline std::string& ImPwd = global::ImPwd;
inline std::string& Wallet_keystore_default_pwd = global::DefaultKeystorePwd;
inline std::string& Path_configDir = global::ConfDir;

}  // namespace zelbstorage::config
