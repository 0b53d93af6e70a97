// The backup listings on the storage nodes: `FileManager` saves one file
// entry with the directories of its path into every sharing user's listing
// (after checking each user's backup space), lists a directory and deletes
// an entry; `KvService` holds the single requests behind them. Every
// request goes to five storage nodes and counts only when a majority gave
// the same answer.
//
// Values are made per call and hold nothing but their fields; any number
// of tasks may use their own at once. The used-space table they touch is
// the process-wide one (locked), unless `Env` names another.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"
#include "zelbstorage/comm/cipher.h"
#include "zelbstorage/kvcenter/records.h"
#include "zelbstorage/p2p/sender.h"

namespace zelbstorage::global {
class BackupSpaceInfo;
}

namespace zelbstorage::kvcenter {

inline constexpr size_t kBatchRecords = 200;
inline constexpr int kAddAttempts = 3;
inline constexpr std::chrono::seconds kAddRetryWait{1};
inline constexpr std::chrono::seconds kBatchAddLimit{600};
inline constexpr std::chrono::seconds kRequestLimit{10};

// What the listings reach outside themselves. The defaults are the
// process's own: the node's key pair, the overlay's storage nodes, the real
// clock, the users' quotas of the local tables and the process-wide
// used-space table.
struct Env {
  std::function<utils::Result<comm::KeyPair>()> keyPair;
  // Added to every request's sender (tests replace the node lookup or send).
  std::vector<p2p::Option> senderOptions;
  utils::Clock* clock = nullptr;
  // A user's quota in bytes by net id.
  std::function<int64_t(const std::string& netId)> quota;
  global::BackupSpaceInfo* space = nullptr;
};
std::shared_ptr<const Env> DefaultEnv();

// The answer of a save: "0", "1", "2" or the nodes' own text.
struct SaveResult {
  std::string res;
  utils::Status err;
};

struct KvService {
  std::string Category;  // bytes; sent as Base58 text
  std::string Key;
  std::string Name;
  std::string Content;
  int64_t SortFd = 0;
  std::vector<std::string> Pubs;
  std::shared_ptr<const Env> env = DefaultEnv();

  // The record the nodes agree on; none without an agreed or with an empty
  // answer; an answer that does not decode is an error.
  utils::Result<std::optional<KvRecord>> GetWithAuth(const std::vector<std::string>& manager,
                                                     const std::vector<std::string>& auth) const;
  utils::Result<std::optional<KvRecord>> GetWithNotAddPermissions() const;
  // The entries of dir ("/" for an empty one) in netId's listing, each a
  // JSON object (empty when its content did not decode).
  utils::Result<std::vector<nlohmann::json>> GetFileDirList(std::string_view dir, std::string_view netId) const;
  // True only when the nodes agreed on "deleted".
  bool DelFile(std::string_view unique, std::string_view netId) const;

 private:
  utils::Result<std::optional<KvRecord>> getRecord(uint64_t msgId, std::string content) const;
};

struct FileManager {
  std::string Ident;
  std::string UserNetID;
  std::string Category;  // bytes
  std::string Manager;
  std::shared_ptr<const Env> env = DefaultEnv();

  // The category's Base58 text, as every key and request carries it.
  std::string CategoryText() const;
  // The keys of an entry: (user, unique) and (user, parent) and (user).
  std::string EntryKey(std::string_view netId, std::string_view unique) const;
  std::string UserKey(std::string_view netId) const;

  SaveResult BatchSaveInfo(std::string_view dirName, const std::vector<BackupUserInfo>& users, int64_t nowTime,
                           const FileInfoV1& info) const;
  // Yes, or no with the refused users' ids joined by ",".
  std::pair<bool, utils::Status> ImBackupSpaceVerify(const std::vector<BackupUserInfo>& users, int64_t size) const;
  // Yes, or no with netId.
  std::pair<bool, std::string> CheckSpaceVerify(std::string_view category, std::string_view netId,
                                                int64_t size) const;
  void DeductingSpace(const std::vector<BackupUserInfo>& users, int64_t size) const;
  bool Del(std::string_view unique, std::string_view netId) const;
  utils::Result<std::vector<nlohmann::json>> GetFileDirList(std::string_view dir, std::string_view netId) const;

  // The records of one save, in the order they are sent: the directories
  // of the trimmed path from the top, then the file; users in list order
  // within each entry.
  std::vector<KvRecord> genDirData(std::string_view dirName, const std::vector<BackupUserInfo>& users,
                                   int64_t nowTime, const comm::KeyPair& kp) const;
  std::vector<KvRecord> genFileData(const std::vector<BackupUserInfo>& users, const FileInfoV1& info,
                                    const comm::KeyPair& kp) const;
  // The whole request of one save: the directory records of the trimmed
  // path, then the file's.
  RequestBatchCreateDir BuildSaveRequest(std::string_view dirName, const std::vector<BackupUserInfo>& users,
                                         int64_t nowTime, const FileInfoV1& info, const comm::KeyPair& kp) const;
  // Up to three attempts 1 s apart, ending at the first "1".
  SaveResult retryAdd(const RequestBatchCreateDir& req) const;

 private:
  class KeyMemo;
  SaveResult add(const RequestBatchCreateDir& req) const;
  std::vector<KvRecord> recordsOf(const FileInfoV1& entry, const std::vector<BackupUserInfo>& users,
                                  const comm::KeyPair& kp, KeyMemo& keys) const;
  void dirRecords(std::string_view dirName, const std::vector<BackupUserInfo>& users, int64_t nowTime,
                  const comm::KeyPair& kp, KeyMemo& keys, std::vector<KvRecord>& out) const;
  KvService service(std::string category, std::string key) const;
};

FileManager NewFileManager(std::string_view ident, std::string_view userId, std::string manager,
                           std::shared_ptr<const Env> env = DefaultEnv());

// Every leading and trailing "/" removed.
std::string TrimSlashes(std::string_view s);

}  // namespace zelbstorage::kvcenter
