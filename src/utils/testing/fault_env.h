// A LevelDB file layer whose writes fail once armed, like a full disk: the
// store then refuses every later write but still serves reads from what it
// holds. It also keeps the synced length of every file it wrote, so that a
// test can "lose power": LoseUnsyncedData cuts each file back to what a sync
// made durable. For tests of anything that writes a store.
//
// Armed with FaultAt, its n-th change to a file from then on (a create, an
// append, a sync, a rename or a removal) goes wrong once: the process is
// killed before it, a killed append torn in the middle; or the call fails
// before it takes effect; or it takes effect and still reports a failure, as
// a rename whose directory could not be synced does.
//
// With fail_reads set, reading a file fails, like a bad disk: the store
// answers its reads with an error.
#pragma once

#include <leveldb/env.h>
#include <signal.h>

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
  std::atomic<bool> fail_reads{false};

  enum class Fault { Kill, FailBefore, FailAfter };
  // Change n (from 0) from now on goes wrong as `fault` says.
  void FaultAt(int n, Fault fault) {
    fault_ = fault;
    left_ = n;
  }
  bool Struck() const { return struck_; }

  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override {
    if (fail_creates) return leveldb::Status::IOError(f, "injected: permission denied");
    return Open(r, [&] {
      auto s = target()->NewWritableFile(f, r);
      if (s.ok()) Track(f, 0);
      return Wrap(s, f, r);
    });
  }
  leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override {
    if (fail_creates) return leveldb::Status::IOError(f, "injected: permission denied");
    return Open(r, [&] {
      uint64_t size = 0;
      if (!target()->GetFileSize(f, &size).ok()) size = 0;
      auto s = target()->NewAppendableFile(f, r);
      if (s.ok()) Track(f, size);
      return Wrap(s, f, r);
    });
  }
  leveldb::Status NewRandomAccessFile(const std::string& f, leveldb::RandomAccessFile** r) override {
    *r = nullptr;
    if (fail_reads) return leveldb::Status::IOError(f, "injected: read failed");
    auto s = target()->NewRandomAccessFile(f, r);
    if (s.ok()) *r = new Reader(*r, *this);
    return s;
  }
  leveldb::Status RemoveFile(const std::string& f) override {
    return Change([&] { return target()->RemoveFile(f); });
  }
  leveldb::Status RenameFile(const std::string& from, const std::string& to) override {
    return Change([&] {
      auto s = target()->RenameFile(from, to);
      if (s.ok()) Moved(from, to);
      return s;
    });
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

  class Reader final : public leveldb::RandomAccessFile {
   public:
    Reader(leveldb::RandomAccessFile* base, FaultEnv& env) : base_(base), env_(env) {}
    leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override {
      if (env_.fail_reads) return leveldb::Status::IOError("injected: read failed");
      return base_->Read(offset, n, result, scratch);
    }

   private:
    std::unique_ptr<leveldb::RandomAccessFile> base_;
    FaultEnv& env_;
  };

  class File final : public leveldb::WritableFile {
   public:
    File(leveldb::WritableFile* base, FaultEnv& env, std::string name) : base_(base), env_(env), name_(std::move(name)) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      if (env_.fail_writes) return leveldb::Status::IOError("injected");
      return env_.Change(
          [&] {
            auto s = base_->Append(data);
            if (s.ok()) env_.Appended(name_, data.size());
            return s;
          },
          &data, base_.get());
    }
    leveldb::Status Close() override { return base_->Close(); }
    leveldb::Status Flush() override {
      return env_.fail_writes ? leveldb::Status::IOError("injected") : base_->Flush();
    }
    leveldb::Status Sync() override {
      if (env_.fail_writes) return leveldb::Status::IOError("injected");
      return env_.Change(
          [&] {
            auto s = base_->Sync();
            if (s.ok()) env_.Synced(name_);
            return s;
          },
          nullptr, base_.get());
    }

   private:
    std::unique_ptr<leveldb::WritableFile> base_;
    FaultEnv& env_;
    std::string name_;
  };

  // Runs one change to a file, or the armed fault in its place.
  template <class Op>
  leveldb::Status Change(Op&& op, const leveldb::Slice* torn = nullptr, leveldb::WritableFile* f = nullptr) {
    if (left_.load() < 0 || left_.fetch_sub(1) != 0) return op();
    struck_ = true;
    switch (fault_.load()) {
      case Fault::Kill:
        if (torn && f && torn->size() > 1) f->Append(leveldb::Slice(torn->data(), torn->size() / 2));
        if (f) f->Flush();
        ::raise(SIGKILL);
        break;
      case Fault::FailBefore:
        break;
      case Fault::FailAfter:
        (void)op();
        break;
    }
    return leveldb::Status::IOError("injected fault");
  }
  // A file made and then reported as not made is closed: the caller gets none.
  template <class Op>
  leveldb::Status Open(leveldb::WritableFile** r, Op&& op) {
    *r = nullptr;
    auto s = Change(op);
    if (!s.ok() && *r) {
      delete *r;
      *r = nullptr;
    }
    return s;
  }

  void Moved(const std::string& from, const std::string& to) {
    std::lock_guard lk(mu_);
    auto it = files_.find(from);
    if (it == files_.end()) return;
    files_[to] = it->second;
    files_.erase(from);
  }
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
  std::atomic<int> left_{-1};  // changes before the faulty one; -1: none
  std::atomic<Fault> fault_{Fault::Kill};
  std::atomic<bool> struck_{false};
};

}  // namespace utils::testutil
