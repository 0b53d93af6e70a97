// A LevelDB file layer whose writes fail once armed, like a full disk: the
// store then refuses every later write but still serves reads from what it
// holds. For tests of anything that writes a store.
#pragma once

#include <leveldb/env.h>

#include <atomic>
#include <memory>
#include <string>

namespace utils::testutil {

class FaultEnv final : public leveldb::EnvWrapper {
 public:
  FaultEnv() : EnvWrapper(leveldb::Env::Default()) {}
  std::atomic<bool> fail_writes{false};

  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override {
    return Wrap(target()->NewWritableFile(f, r), r);
  }
  leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override {
    return Wrap(target()->NewAppendableFile(f, r), r);
  }

 private:
  class File final : public leveldb::WritableFile {
   public:
    File(leveldb::WritableFile* base, const std::atomic<bool>& fail) : base_(base), fail_(fail) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      return fail_ ? leveldb::Status::IOError("injected") : base_->Append(data);
    }
    leveldb::Status Close() override { return base_->Close(); }
    leveldb::Status Flush() override { return fail_ ? leveldb::Status::IOError("injected") : base_->Flush(); }
    leveldb::Status Sync() override { return fail_ ? leveldb::Status::IOError("injected") : base_->Sync(); }

   private:
    std::unique_ptr<leveldb::WritableFile> base_;
    const std::atomic<bool>& fail_;
  };

  leveldb::Status Wrap(leveldb::Status s, leveldb::WritableFile** r) {
    if (s.ok()) *r = new File(*r, fail_writes);
    return s;
  }
};

}  // namespace utils::testutil
