// The storage client's backup entries for the messaging database: upload a
// local file and list it for its users, list a file already stored on the
// network, list one directory of a user's backups, delete one entry. Every
// entry first tests the client's `Area` handle: without it nothing is
// touched and the answer is "cloud storage not connected" (false for the
// deletion).
//
// The entries and `FileService` keep no state of their own; any number of
// caller tasks may run them at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "zelbstorage/filecenter/upload.h"
#include "zelbstorage/kvcenter/file_manager.h"
#include "zelbstorage/kvcenter/records.h"

namespace zelbstorage::client {

using kvcenter::FileInfoV1;

inline const utils::Error& kErrNotExist = ::utils::ErrorConstant("not exist");
// The file is stored but listed for nobody: the listing step answered "0"
// without an error of its own, or an answer of no known meaning. Each is
// the answer's code in decimal, as a push failure's is.
inline const utils::Error& kErrOwnerSaveFail = ::utils::ErrorConstant("3007");
inline const utils::Error& kErrOtherAnswer = ::utils::ErrorConstant("3016");

// Progress reads that may fail in a row before an upload stops waiting
// (code 4 with the last read's error): a record that stays unreadable,
// or is gone, would otherwise be polled until the context ends.
inline constexpr int kProgressReadFailures = 10;

inline constexpr int CodeNotConnected = 0;
inline constexpr int CodeListed = 1;
inline constexpr int CodePrepareFail = 3;
inline constexpr int CodeStopped = 4;
inline constexpr int CodeOtherAnswer = 3016;
inline constexpr int CodeLookupFail = 5000;
inline constexpr int CodeNotExist = 40001;

// The listing category of every backup.
inline constexpr std::string_view kBackupIdent = "Demo";

struct UploadResult {
  int code = 0;
  std::string fileHash;  // Base58
  std::string failUserNetId;
  utils::Status err;
};

struct AddResult {
  int code = 0;
  std::string failUserNetId;
  utils::Status err;
};

// The text from the last "." after the last "/", dot included; "" without.
std::string ExtOf(std::string_view path);

struct FileService : filecenter::FileService {
  // The listings' reach (node key pair, storage nodes, clocks, quotas).
  std::shared_ptr<const kvcenter::Env> env = kvcenter::DefaultEnv();
  // How often a running upload's progress is read.
  std::chrono::milliseconds pollEvery{1000};

  // Uploads path, waits for the push step (or ctx), then lists the file for
  // the users of userInfoData (a JSON array of {"NetId","PubK"}).
  UploadResult SyncBackupUploadBackupUploadV1(std::stop_token ctx, std::string_view path, std::string_view password,
                                              std::string_view dir, std::string_view describe,
                                              std::string_view userInfoData) const;
  // "0", "1", "2" (with the refused ids as the error) or the nodes' answer,
  // with the save's error; "0" with the decoding error, nothing sent, for a
  // user list that is not a JSON list of users.
  kvcenter::SaveResult ImBackupSaveFileInfoV1(std::string_view userData, int64_t nowTime,
                                              const FileInfoV1& info) const;
  bool IMBackupDeleteFile(std::string_view netId, std::string_view unique) const;
  AddResult AddIMBackupFile(std::string_view fileHash, std::string_view dir, std::string_view describe,
                            std::string_view userInfoData) const;
  utils::Result<std::vector<FileInfoV1>> IMBackupFileDirList(std::string_view dir, std::string_view userNetId) const;

  kvcenter::FileManager Manager() const;

 private:
  // The listing answer as a code.
  void MapAnswer(const kvcenter::SaveResult& r, int& code, std::string& failUserNetId, utils::Status& err) const;
};

// The entries; svc carries where uploads go and what the listings reach.
UploadResult IMBackupFileUpload(std::stop_token ctx, std::string_view path, std::string_view password,
                                std::string_view dir, std::string_view describe, std::string_view userInfoData,
                                const FileService& svc = {});
AddResult AddIMBackupFile(std::string_view fileHash, std::string_view dir, std::string_view describe,
                          std::string_view userInfoData, const FileService& svc = {});
utils::Result<std::vector<FileInfoV1>> IMBackupFileDirList(std::string_view dir, std::string_view userNetId,
                                                           const FileService& svc = {});
bool IMBackupDeleteFileWithNetId(std::string_view unique, std::string_view userNetId,
                                 const FileService& svc = {});

}  // namespace zelbstorage::client
