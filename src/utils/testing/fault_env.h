// A LevelDB file layer whose writes fail once armed, like a full disk: the
// store then refuses every later write but still serves reads from what it
// holds. It also keeps the synced length of every file it wrote, so that a
// test can "lose power": LoseUnsyncedData cuts each file back to what a sync
// made durable. For tests of anything that writes a store.
#pragma once

#include <leveldb/env.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace utils::testutil {

class FaultEnv final : public leveldb::EnvWrapper {
 public:
  FaultEnv() : EnvWrapper(leveldb::Env::Default()) {}
  std::atomic<bool> fail_writes{false};
  // New files cannot be made, like a directory without write permission.
  std::atomic<bool> fail_creates{false};

  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override {
    if (fail_creates) return leveldb::Status::IOError(f, "injected: permission denied");
    auto s = target()->NewWritableFile(f, r);
    if (s.ok()) Track(f, 0);
    return Wrap(s, f, r);
  }
  leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override {
    if (fail_creates) return leveldb::Status::IOError(f, "injected: permission denied");
    uint64_t size = 0;
    if (!target()->GetFileSize(f, &size).ok()) size = 0;
    auto s = target()->NewAppendableFile(f, r);
    if (s.ok()) Track(f, size);
    return Wrap(s, f, r);
  }

  // Cuts every file written through this layer back to its last synced
  // length, as a power loss would.
  void LoseUnsyncedData() {
    std::lock_guard lk(mu_);
    for (auto& [name, len] : files_) {
      std::error_code ec;
      if (std::filesystem::exists(name, ec) && std::filesystem::file_size(name, ec) > len.synced)
        std::filesystem::resize_file(name, len.synced, ec);
      len.written = len.synced;
    }
  }

 private:
  struct Lengths {
    uint64_t written = 0;
    uint64_t synced = 0;
  };

  class File final : public leveldb::WritableFile {
   public:
    File(leveldb::WritableFile* base, FaultEnv& env, std::string name) : base_(base), env_(env), name_(std::move(name)) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      if (env_.fail_writes) return leveldb::Status::IOError("injected");
      auto s = base_->Append(data);
      if (s.ok()) env_.Appended(name_, data.size());
      return s;
    }
    leveldb::Status Close() override { return base_->Close(); }
    leveldb::Status Flush() override {
      return env_.fail_writes ? leveldb::Status::IOError("injected") : base_->Flush();
    }
    leveldb::Status Sync() override {
      if (env_.fail_writes) return leveldb::Status::IOError("injected");
      auto s = base_->Sync();
      if (s.ok()) env_.Synced(name_);
      return s;
    }

   private:
    std::unique_ptr<leveldb::WritableFile> base_;
    FaultEnv& env_;
    std::string name_;
  };

  void Track(const std::string& f, uint64_t size) {
    std::lock_guard lk(mu_);
    files_[f] = Lengths{size, size};
  }
  void Appended(const std::string& f, uint64_t n) {
    std::lock_guard lk(mu_);
    files_[f].written += n;
  }
  void Synced(const std::string& f) {
    std::lock_guard lk(mu_);
    auto& l = files_[f];
    l.synced = l.written;
  }

  leveldb::Status Wrap(leveldb::Status s, const std::string& f, leveldb::WritableFile** r) {
    if (s.ok()) *r = new File(*r, *this, f);
    return s;
  }

  std::mutex mu_;
  std::map<std::string, Lengths> files_;  // guarded by mu_
};

}  // namespace utils::testutil
