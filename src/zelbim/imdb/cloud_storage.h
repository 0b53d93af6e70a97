// The backup calls of the cloud storage client. The node connects no storage
// client at start; until one is set, `MissingCloudStorage` gives every call
// the answer of a missing connection.
//
// Implementations are called from many backup tasks at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace zelbim::imdb {

inline const utils::Error& kErrCloudNotConnected = ::utils::ErrorConstant("cloud storage not connected");
inline const utils::Error& kErrCloudFileNotExist = ::utils::ErrorConstant("not exist");

// Listing codes of the storage client.
inline constexpr int kCloudListed = 1;
inline constexpr int kCloudRefused3007 = 3007;
inline constexpr int kCloudRefusedUsers = 3009;  // text: the refused user ids, comma-separated
inline constexpr int kCloudRefused3016 = 3016;

// One entry of a backup listing.
struct FileInfoV1 {
  std::string parent;
  std::string name;
  std::string ext;
  int64_t size = 0;
  std::string hash;
  int64_t time = 0;
  bool is_dir = false;
  std::string unique;
  bool isCrypt = false;
  std::string platform;
  std::string describe;
};

struct CloudUploadResult {
  int code = 0;
  std::string fileHash;
  std::string text;
  std::optional<utils::Error> err;
};

struct CloudAddResult {
  int code = 0;
  std::string text;
  std::optional<utils::Error> err;
};

class CloudStorage {
 public:
  virtual ~CloudStorage() = default;
  // Whether a storage connection is present.
  virtual bool Connected() const = 0;
  // Uploads a local file as a chat backup and lists it under dir for the
  // readers (JSON array of {"NetId","PubK"}).
  virtual CloudUploadResult IMBackupFileUpload(const std::string& filePath, const std::string& password,
                                               const std::string& dir, const std::string& describe,
                                               const std::string& readers) = 0;
  // Lists an already stored file (Base58 hash) for the readers.
  virtual CloudAddResult AddIMBackupFile(const std::string& fileHash, const std::string& dir,
                                         const std::string& describe, const std::string& readers) = 0;
  // The entries of the user's backup directory (the root for an empty dir).
  virtual utils::Result<std::vector<FileInfoV1>> IMBackupFileDirList(const std::string& dir,
                                                                     const std::string& userB58) = 0;
  // Only while connected.
  virtual bool IMBackupDeleteFile(const std::string& userB58, const std::string& unique) = 0;
};

// No storage connection.
class MissingCloudStorage final : public CloudStorage {
 public:
  bool Connected() const override { return false; }
  CloudUploadResult IMBackupFileUpload(const std::string&, const std::string&, const std::string&,
                                       const std::string&, const std::string&) override {
    return {0, {}, {}, kErrCloudNotConnected};
  }
  CloudAddResult AddIMBackupFile(const std::string&, const std::string&, const std::string&,
                                 const std::string&) override {
    return {0, {}, kErrCloudNotConnected};
  }
  utils::Result<std::vector<FileInfoV1>> IMBackupFileDirList(const std::string&, const std::string&) override {
    return utils::Fail(kErrCloudNotConnected);
  }
  bool IMBackupDeleteFile(const std::string&, const std::string&) override { return false; }
};

}  // namespace zelbim::imdb
