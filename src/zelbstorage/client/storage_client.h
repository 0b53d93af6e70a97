// The storage client as the messaging database's `CloudStorage`: connected
// exactly while the client's `Area` is set; uploads wait on this object's
// stop token, which Stop (or the destructor) ends.
//
// Safe to call from many backup tasks at once.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "zelbim/imdb/cloud_storage.h"
#include "zelbstorage/client/client.h"

namespace zelbstorage::client {

class StorageClient final : public zelbim::imdb::CloudStorage {
 public:
  explicit StorageClient(FileService svc = {}) : svc_(std::move(svc)) {}
  ~StorageClient() override { Stop(); }

  // Ends every upload still waiting for its push (code 4).
  void Stop() { stop_.request_stop(); }

  bool Connected() const override;
  zelbim::imdb::CloudUploadResult IMBackupFileUpload(const std::string& filePath, const std::string& password,
                                                     const std::string& dir, const std::string& describe,
                                                     const std::string& readers) override;
  zelbim::imdb::CloudAddResult AddIMBackupFile(const std::string& fileHash, const std::string& dir,
                                               const std::string& describe, const std::string& readers) override;
  utils::Result<std::vector<zelbim::imdb::FileInfoV1>> IMBackupFileDirList(const std::string& dir,
                                                                           const std::string& userB58) override;
  bool IMBackupDeleteFile(const std::string& userB58, const std::string& unique) override;

 private:
  const FileService svc_;
  std::stop_source stop_;
};

}  // namespace zelbstorage::client
