// The upload progress table "uploadprecss" (indexed on "hash"): one record
// per upload task, over the process's database, stored as JSON text. The
// chunk key and the user's upload password are stored sealed (secret.h):
// writing a record with either set needs the table key, and reading it back
// fails under another key or when the sealed bytes are damaged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelbstorage/docdb/base.h"
#include "zelbstorage/p2p/sender.h"

namespace zelbstorage::docdb {

inline constexpr std::string_view kUploadprocessTable = "uploadprecss";

inline const utils::Error& kErrStorageNodeNotObject = ::utils::ErrorConstant("cannot decode a storage node: not an object");
inline const utils::Error& kErrChunkNotObject = ::utils::ErrorConstant("cannot decode field \"chunks\": an element is not an object");
inline const utils::Error& kErrStorageNodesNotList = ::utils::ErrorConstant("cannot decode field \"storage_nodes\" as a list");
inline const utils::Error& kErrProgressNotFinite = ::utils::ErrorConstant("upload record: the progress is not a finite number");
inline const utils::Error& kErrChunksNotList = ::utils::ErrorConstant("cannot decode field \"chunks\" as a list");

inline constexpr int64_t ModelUploadProcessWaiting = 0;
inline constexpr int64_t ModelUploadProcessSuccess = 1;
inline constexpr int64_t ModelUploadProcessUploading = 2;
inline constexpr int64_t ModelUploadProcessFail = 3;
inline constexpr int64_t ModelUploadProcessPaused = 4;
inline constexpr int64_t ModelUploadProcessNotEnoughSpace = 5;
inline constexpr int64_t ModelSpaceFull = 6;

struct UpChunkInfo {
  uint64_t No = 0;
  std::string Hash;
  std::vector<p2p::Node> StorageNodes;
  std::string Vnode;
  uint64_t Size = 0;
  uint64_t DownloadSize = 0;
  bool operator==(const UpChunkInfo&) const = default;
};

struct Uploadprocess : Base {
  std::string Hash;
  std::string Name;
  std::string Password;   // secret: the file's chunk key
  std::string UPassword;  // secret: the user's upload password
  std::string Path;
  uint64_t Size = 0;
  int64_t ChunkNum = 0;
  int64_t DataShards = 0;
  int64_t ParityShards = 0;
  std::string UploadDir;
  std::string Thumbnail;
  uint8_t IsCompress = 0;
  int64_t Status = 0;
  std::string FileHash;
  std::string ChunkInfo;
  std::vector<UpChunkInfo> Chunks;
  int64_t Time = 0;
  int64_t Speed = 0;
  double Process = 0;
  int64_t Err = 0;
  int8_t FileSource = 0;
  int8_t Platform = 0;
  std::string UserData;
  std::string Message;
  std::string Describe;

  utils::Status Init();

  // Deletes the first document with the hash, if any.
  utils::Status Del(const std::string& hash);
  // Nothing when a document has r's hash.
  utils::Status Insert(const Uploadprocess& r);
  // Replaces the document with the hash; nothing when there is none.
  utils::Status UpdateByHash(const std::string& hash, const Uploadprocess& r);
  // State failed, code 3005, speed 0 on the document with the hash.
  utils::Status UpdateStatusByHash(const std::string& hash);
  // Keeps one document of r's hash (deleting the others) and writes r there,
  // or inserts r.
  utils::Status InsertOrUpdate(const Uploadprocess& r);
  // None when there is no document; a stored document that does not decode
  // gives the record as far as it was filled.
  utils::Result<std::optional<Uploadprocess>> FindByHash(const std::string& hash);
  utils::Result<std::pair<int64_t, std::optional<Uploadprocess>>> FindByHashWithDocId(const std::string& hash);
  // The store's failure when the document does not exist or does not decode.
  utils::Result<Uploadprocess> FindByDocId(int64_t id);
  // Hashes of the records waiting or uploading, in the store's order.
  std::vector<std::string> GetReUploadData();
  // The stored form: secrets sealed.
  utils::Result<std::string> JSON() const;

  // The record's fields from a stored document (secrets opened when
  // openSecrets); on a failure *out holds what was filled.
  static utils::Status Decode(std::string_view json, Uploadprocess& out, bool openSecrets = true);
  // The same from the stored document already decoded (numbers with their
  // digits).
  static utils::Status FromObject(const Object& doc, Uploadprocess& out, bool openSecrets = true);

  // The record fields alone, without the table's handles.
  bool SameRecord(const Uploadprocess& o) const;
};

utils::Result<Uploadprocess> NewUploadprocess();

}  // namespace zelbstorage::docdb
