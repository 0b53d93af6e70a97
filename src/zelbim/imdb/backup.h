// Message backup to cloud storage. A conversation is backed up day by day:
// the stored messages of one local day go into one file, the file is
// uploaded for the user alone, and only once the storage client has listed
// it are the messages deleted here and the day recorded as done. Groups
// record uploaded files per group, which are added to a member's listing.
//
// Everything runs only while the node's backup switch is on (off by
// default). Keys, in the user's (or group's) database:
//   "UserBackupFileConfig" hash in "allNodes__": user -> 8-byte version of
//     the last accepted switch notice
//   "UserBackupFileType" hash in "allNodes__": user -> 8-byte switch type
//     (1 on), kept apart so a version is never read as a type
//   "MsgMinVerDay" + conversation Base58: day number -> 8-byte first version
//   "BackupMessageKey:%s-%s" (user, friend): 8-byte last backed-up day
//   "GroupBackupFile" + group: index -> "hash,dir,description"
//   "UserGroupBackupIndex" + group + user: 8-byte index
// A day number is the local date as YYYYMMDD0000.
//
// Safe from any thread; at most 100 files are uploaded at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"
#include "utils/ledis/ledis.h"
#include "zelbim/imdb/cloud_storage.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/db/user_store.h"
#include "zelbim/imdb/single_chat.h"
#include "zelbim/protos/data.pb.h"

namespace zelbim::imdb {

// BackupFile did not back the message up: this node is not the pusher,
// no reader has backups on, or the storage client did not list the file.
inline const utils::Error& kErrBackupNotDone = ::utils::ErrorConstant("backup not done");

inline constexpr int kBackupFileSlots = 100;
inline constexpr int kUploadAttempts = 5;
inline constexpr int kAddFileAttempts = 3;
inline constexpr int kBackupRangeLimit = 1000;
inline constexpr int32_t AllUserListOp = 1;
inline constexpr int32_t GroupListOp = 2;

inline constexpr std::string_view kUserBackupFileConfig = "UserBackupFileConfig";
inline constexpr std::string_view kUserBackupFileType = "UserBackupFileType";
inline constexpr std::string_view kMsgMinVerDay = "MsgMinVerDay";
inline constexpr std::string_view kGroupBackupFile = "GroupBackupFile";
inline constexpr std::string_view kUserGroupBackupIndex = "UserGroupBackupIndex";

// Whether this node serves the virtual cluster of an address (raw bytes):
// the installed cluster manager's answer, false without one.
bool ServedByThisNode(std::string_view addr);

struct BackupOptions {
  // The node's switch; unset: the BackupRun setting.
  std::optional<bool> backupRun;
  // Null: no storage client connected.
  std::shared_ptr<CloudStorage> storage;
  // Today's date and the day of a save.
  utils::Clock* clock = &utils::RealClock();
  // Prefix of the local backup files ("" the working directory).
  std::string fileDir;
  // Whether this node serves the virtual cluster of an address (raw bytes);
  // by default the cluster manager's answer; empty: none is served.
  std::function<bool(std::string_view addr)> inCluster = ServedByThisNode;
  // The stores by address text; empty: the process's registry.
  DBSource db;
  // The user store's read of address data (friend lists).
  GetAddrData1Func getAddrData1 = db::GetAddrData1;
};
// Replaces the process's backup options (start-up, tests).
void SetBackupOptions(BackupOptions options);
bool BackupRunOn();

struct Describe {
  std::string netId;
  int64_t groupMsgCount = 0;
  int64_t singleMsgCount = 0;
  std::string msgExt;
  std::string Json() const;
};
// [{"NetId":..,"PubK":""},...]
std::string ReaderListJson(const std::vector<std::string>& readersB58);

// YYYYMMDD0000 of the instant's local date.
int64_t getInsertDate(int64_t unixNanos);
// "backup_YYYY-MM-DDT00:00:00Z" of today's local date.
std::string BackupCloudDir();

// 0 switch off, 1 on, 2 off.
int IsBackupFile(const std::string& userB58);

// Records version as the first of the save's day unless the day has one.
void SetMsgMinVerDay(db::IDB& db, std::string_view convB58, int64_t day, int64_t version);
// A save's part: while the switch is on, today's first version of the
// conversation (raw address) is recorded.
void NoteSaveDay(db::IDB& db, std::string_view conv, int64_t version);
std::vector<utils::ledis::ScorePair> GetMsgMinVerDay(std::string_view userB58, std::string_view convB58,
                                                      int64_t day);

utils::Status SetBackupMsgStartIndex(std::string_view userB58, std::string_view friendB58, int64_t day);
utils::Result<int64_t> GetBackupMsgStartIndex(std::string_view userB58, std::string_view friendB58);
utils::Status SetUserGroupBackupIndex(std::string_view userB58, std::string_view groupB58, int64_t index);
utils::Result<int64_t> GetUserGroupBackupIndex(std::string_view userB58, std::string_view groupB58);
utils::Status SetGroupBackupFile(std::string_view groupB58, int64_t index, std::string_view fileHash,
                                 std::string_view dir, std::string_view describe);
utils::Result<std::vector<utils::ledis::ScorePair>> GetGroupBackupFile(std::string_view groupB58, int64_t index);

// Backs up every conversation of the user, one task per friend, and returns
// when all have ended.
void BackupUserMsg(const std::string& userB58);
void BackupChatMsg(const std::string& userB58, const std::string& friendB58);
void BackupGroupMsgFile(const std::string& groupB58, const std::string& userB58);
utils::Status BackupFile(const std::string& addrB58, const std::string& filePath, const go_protos::CloudMessage& msg,
                         const std::string& groupId, int64_t groupIndex, const Describe& describe);
utils::Status uploadCloud(const std::string& filePath, const std::string& describe, const std::string& readers,
                          int attempt, const std::string& groupId, int64_t groupIndex);
void removeCloudDir(const std::string& userB58);
void DelMsgByIndex(db::IDB& db, std::string_view userB58, std::string_view friendB58, int64_t start, int64_t end);

}  // namespace zelbim::imdb
