#include "zelbstorage/client/storage_client.h"

#include "zelbstorage/areaspace/handles.h"

namespace zelbstorage::client {

namespace imdb = zelbim::imdb;

namespace {

// The database compares the missing connection by its own value.
std::optional<utils::Error> ErrOf(int code, const utils::Status& err) {
  if (err) return std::nullopt;
  if (code == CodeNotConnected) return imdb::kErrCloudNotConnected;
  if (code == CodeNotExist) return imdb::kErrCloudFileNotExist;
  return err.error();
}

}  // namespace

bool StorageClient::Connected() const { return areaspace::Connected(); }

imdb::CloudUploadResult StorageClient::IMBackupFileUpload(const std::string& filePath, const std::string& password,
                                                          const std::string& dir, const std::string& describe,
                                                          const std::string& readers) {
  auto r = client::IMBackupFileUpload(stop_.get_token(), filePath, password, dir, describe, readers, svc_);
  return {r.code, r.fileHash, r.failUserNetId, ErrOf(r.code, r.err)};
}

imdb::CloudAddResult StorageClient::AddIMBackupFile(const std::string& fileHash, const std::string& dir,
                                                    const std::string& describe, const std::string& readers) {
  auto r = client::AddIMBackupFile(fileHash, dir, describe, readers, svc_);
  return {r.code, r.failUserNetId, ErrOf(r.code, r.err)};
}

utils::Result<std::vector<imdb::FileInfoV1>> StorageClient::IMBackupFileDirList(const std::string& dir,
                                                                                const std::string& userB58) {
  if (!areaspace::Connected()) return utils::Fail(imdb::kErrCloudNotConnected);
  auto list = client::IMBackupFileDirList(dir, userB58, svc_);
  if (!list) return utils::Fail(list.error());
  std::vector<imdb::FileInfoV1> out;
  out.reserve(list->size());
  for (const auto& f : *list) {
    out.push_back({f.Parent, f.Name, f.Ext, static_cast<int64_t>(f.Size), f.Hash, f.Time, f.IsDir, f.Unique,
                   f.IsCrypt, std::to_string(f.Platform), f.Describe});
  }
  return out;
}

bool StorageClient::IMBackupDeleteFile(const std::string& userB58, const std::string& unique) {
  return client::IMBackupDeleteFileWithNetId(unique, userB58, svc_);
}

}  // namespace zelbstorage::client
