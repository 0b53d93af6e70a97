// An upload table in memory, for tests of the pipeline before a document
// store is wired in. Safe from many threads.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "zelbstorage/filecenter/upload.h"

namespace zelbstorage::filecenter::testing {

class MemoryUploadTable : public UploadTable {
 public:
  utils::Status Open() override { return {}; }
  utils::Result<std::optional<Found>> Find(std::string_view hash) override {
    std::lock_guard lock(mu_);
    for (auto& [id, r] : docs_) {
      if (r.Hash == hash) return Found{id, r};
    }
    return std::nullopt;
  }
  utils::Status InsertOrUpdate(const Uploadprocess& record) override {
    std::lock_guard lock(mu_);
    for (auto& [id, r] : docs_) {
      if (r.Hash == record.Hash) {
        r = record;
        return {};
      }
    }
    docs_[++next_] = record;
    return {};
  }
  utils::Status DeleteDoc(int64_t docId) override {
    std::lock_guard lock(mu_);
    docs_.erase(docId);
    return {};
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return docs_.size();
  }

 private:
  std::mutex mu_;
  std::map<int64_t, Uploadprocess> docs_;  // guarded by mu_
  int64_t next_ = 0;                       // guarded by mu_
};

}  // namespace zelbstorage::filecenter::testing
