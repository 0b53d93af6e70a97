// The upload pipeline: one local file measured, keyed, cut into
// Reed-Solomon shards under "upload/<task id>/", encrypted when the caller
// gave a password, hashed, described by a progress record in the upload
// table and handed to the push queue; and the reads, deletions and stop
// signals of those records.
//
// The progress records are the rows of the local upload table over the
// process's database (docdb), with the chunk key and the user's password
// sealed at rest; until the host sets that database every operation fails
// with "connection not init", and a password needs the table key. A
// `FileUpload` is one job, used by one task; jobs with different task ids
// share no files. The other functions are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.h"
#include "utils/sync.h"
#include "zelbstorage/config/settings.h"
#include "zelbstorage/docdb/upload_process.h"

namespace zelbstorage::filecenter {

inline const utils::Error& kErrInvalidUploadFile = ::utils::ErrorConstant("invalid upload file");
// The progress record, its states and the tables' errors are the upload
// table's: one value per text.
inline const utils::Error& kErrNotFound = docdb::ErrNotFound;
using docdb::kErrConnectionNotInit;
using docdb::ModelUploadProcessFail;
using docdb::ModelUploadProcessNotEnoughSpace;
using docdb::ModelUploadProcessPaused;
using docdb::ModelUploadProcessSuccess;
using docdb::ModelUploadProcessUploading;
using docdb::ModelUploadProcessWaiting;
using docdb::UpChunkInfo;
using docdb::Uploadprocess;

// The shards of a file of size bytes: D = ceil(size / 10 MiB), P = 2D / 3,
// each shard ceil(size / D) bytes; D + P above 256 is refused.
struct ShardPlan {
  int dataShards = 0;
  int parityShards = 0;
  uint64_t shardSize = 0;
};
utils::Result<ShardPlan> PlanShards(uint64_t size);

// "%s.%d" of the task id and the shard number, inside root/<task id>.
std::string ShardDir(std::string_view root, std::string_view taskId);
std::string ShardPath(std::string_view root, std::string_view taskId, int no);

// Cuts the file at path into the shard files of taskId under root
// (directory 0700, files 0600), parity included, each replaced by its
// encryption when key is not empty. D + P is checked before anything is
// written. Gives the plan.
utils::Result<ShardPlan> EncodeStream(std::string_view path, std::string_view root, std::string_view taskId,
                                      std::string_view key);

// The file hash: SHA3-256 of the 32-byte shard hashes in order (each
// chunk's Hash decoded from Base58).
std::string FileHashOf(const std::vector<UpChunkInfo>& chunks);

// A running push's stop queue, filed in AppCache under "stop_upload_ch_%s".
using StopUploadChan = std::shared_ptr<utils::BoundedQueue<std::monostate>>;
std::string StopUploadKey(std::string_view taskId);
// One stop signal without waiting (dropped when the queue is full); false
// when no live stop queue is filed for the task.
bool WriteStopUploadToChan(std::string_view taskId);

struct SyncUploadResult {
  std::string taskId;
  std::string fileHash;  // Base58
  uint64_t size = 0;
  utils::Status err;
};

struct FileUpload {
  bool DelSourceFile = false;
  std::string Path;
  std::string Password;
  std::string UploadDir;
  std::string Thumbnail;
  uint8_t IsCompress = 0;
  std::string filePassword;  // the 16-byte chunk key; empty without Password
  std::string hash;          // the 32-byte file hash
  std::string password;
  uint64_t size = 0;
  std::string ext;
  std::string name;
  std::string TaskId;
  int8_t FileSource = 0;
  int8_t Platform = 0;
  std::string UserNetId;
  std::string Describe;
  std::string UserPubKey;
  std::string UserData;
  // Where the shard directories go: the working directory's "upload".
  std::string uploadRoot = std::string(config::UploadDir);

  SyncUploadResult SyncUpload();

  // Base58 SHA3-256 of "%s-%s-%d": own address in Base58, a new version-4
  // UUID, Unix nanoseconds.
  static std::string genTaskId();

 private:
  utils::Status getFileInfo();
  utils::Status genProcessChunk(Uploadprocess& rec);
};

// The caller's view of a progress record.
struct UploadProgress {
  std::string Hash;
  std::string Name;
  uint64_t Size = 0;
  int64_t Status = 0;
  int8_t Platform = 0;
  std::string FileHash;
  int64_t Time = 0;
  int64_t EndTime = 0;
  double Process = 0;
  int64_t Speed = 0;
  int64_t Err = 0;
};

// Keys "hash", "name", "size", "status", "platform", "file_hash", "time",
// "end_time", "process", "speed", "error".
std::string JSON(const UploadProgress& p);

struct FileService {
  std::string uploadRoot = std::string(config::UploadDir);

  utils::Result<UploadProgress> GetUploadProgress(std::string_view taskId) const;
  // Deletes the task's record and then its shard directory (after a stop
  // signal and 50 ms when the push was running).
  utils::Status DelProcess(std::string_view taskId) const;
};

}  // namespace zelbstorage::filecenter
