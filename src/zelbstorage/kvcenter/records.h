// The key-value records of the backup listings: a listing entry
// (`FileInfoV1`, compact JSON), the stored record wrapping it once per user
// (`KvRecord`), the requests to the storage nodes and their replies, all as
// MessagePack maps keyed by field names in field order with every field
// present, and the keys and hashes that name them.
//
// Plain values and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace zelbstorage::kvcenter {

inline constexpr uint64_t kKeySeed = 305419896;

// The rights a listing request asks for.
inline const std::vector<std::string> authDefault{"add", "delete", "get", "update"};

// One listing entry.
struct FileInfoV1 {
  std::string Parent;
  std::string Name;
  std::string Ext;
  uint64_t Size = 0;
  std::string Hash;  // Base58
  int64_t Time = 0;
  bool IsDir = false;
  std::string Unique;
  bool IsCrypt = false;
  int8_t Platform = 0;
  std::string Describe;
  bool operator==(const FileInfoV1&) const = default;
};

// Keys "parent", "name", "ext", "size", "hash", "time", "is_dir", "unique",
// "isCrypt", "platform", "describe", every one always present.
std::string JSON(const FileInfoV1& f);
// A JSON object; absent keys and null keep the zero value, others are ignored.
utils::Result<FileInfoV1> ParseFileInfoV1(std::string_view json);

struct KvRecord {
  std::string Category;  // Base58 text
  std::string Key;
  std::string Unique;
  std::string UniqueV1;
  std::string Content;
  std::string Name;
  int64_t SortFd = 0;
  std::string Hash;
  int64_t TimeStamp = 0;  // Unix nanoseconds
  int64_t Size = 0;
  std::string Sign;
  std::string PubKey;
  std::vector<std::string> PubKeys;
  bool operator==(const KvRecord&) const = default;

  // Decimal MurmurHash64A (seed kKeySeed) of the SHA3-256 of Category ‖
  // Key ‖ decimal SortFd ‖ Content.
  std::string GenHash() const;
  // Sign is a plain Ed25519 signature of Content under PubKey.
  bool Verify() const;
};

std::string MsgPack(const KvRecord& r);
// Keys "category", "key", "unique", "unique_v1", "content", "name",
// "sort_fd", "hash", "time_stamp", "size", "sign", "pub_key", "pub_keys";
// bytes as standard Base64.
std::string JSON(const KvRecord& r);
// A MessagePack map; missing fields stay zero.
utils::Result<KvRecord> ParseKvRecord(std::string_view in);

// One record of a listing reply.
struct KeyValue {
  std::string Key;
  std::string Content;
  std::string Hash;
  int64_t Time = 0;
  bool operator==(const KeyValue&) const = default;
};
std::string JSON(const KeyValue& kv);

struct ResponseKeyValues {
  int64_t Total = 0;
  std::vector<KeyValue> Data;
};
std::string JSON(const ResponseKeyValues& r);  // MessagePack
utils::Result<ResponseKeyValues> ParseResponseKeyValues(std::string_view in);

// A user sharing a backup; JSON {"NetId": text, "PubK": Base64}.
struct BackupUserInfo {
  std::string NetId;  // Base58 address
  std::string PubK;   // public key bytes
  bool operator==(const BackupUserInfo&) const = default;
};
// A JSON array of users.
utils::Result<std::vector<BackupUserInfo>> ParseBackupUserInfos(std::string_view json);
std::string JSON(const std::vector<BackupUserInfo>& users);

// One platform's used space; JSON {"Platform": n, "Size": n}.
struct UsedSize {
  int8_t Platform = 0;
  int64_t Size = 0;
};
// A JSON array; anything else is refused.
utils::Result<std::vector<UsedSize>> ParseUsedSizes(std::string_view json);

struct RequestBatchCreateDir {
  std::string Category;
  std::vector<KvRecord> Data;
  std::string PubKey;
};
struct RequestGetKeyValue {
  std::string Category;
  std::string Key;
  std::string PubKey;
  std::vector<std::string> Manager;
  std::vector<std::string> Auth;
  int64_t Len = 0;
};
struct RequestFileDirList {
  std::string Category;
  std::string NetId;
  std::string Dir;
  std::string PubKey;
  std::string Sign;
};
struct RequestDelFileDir {
  std::string Category;
  std::string Key;
  bool Loop = false;
  std::string NetID;
  std::string PubKey;
  std::string Sign;
  std::vector<std::string> Auth;
};

// The MessagePack forms of the requests.
std::string JSON(const RequestBatchCreateDir& r);
std::string JSON(const RequestGetKeyValue& r);
std::string JSON(const RequestFileDirList& r);
std::string JSON(const RequestDelFileDir& r);
// Readers of the same forms, for the storage nodes of tests and tools.
utils::Result<RequestBatchCreateDir> ParseRequestBatchCreateDir(std::string_view in);
utils::Result<RequestGetKeyValue> ParseRequestGetKeyValue(std::string_view in);
utils::Result<RequestFileDirList> ParseRequestFileDirList(std::string_view in);
utils::Result<RequestDelFileDir> ParseRequestDelFileDir(std::string_view in);

// Decimal MurmurHash64A (seed kKeySeed) of the SHA3-256 of the texts
// joined by "-".
std::string GenParentDirKeyV1(std::span<const std::string> parts);
std::string GenParentDirKeyV1(std::initializer_list<std::string_view> parts);

// SHA3-256 of "fileManger-<ident>-<userId>".
std::string CategoryOf(std::string_view ident, std::string_view userId);

// The used-size record's category of a user: SHA3-256 of the Base58-decoded
// net id followed by "filerecord".
inline constexpr std::string_view ImpawnNodeSuffix = "filerecord";
std::string UsedSizeCategory(std::string_view netId);

}  // namespace zelbstorage::kvcenter
