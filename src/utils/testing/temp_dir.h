// A fresh directory for one test or benchmark, removed with everything in it
// when the object goes, and whole-file reads and writes of what tests put
// there. Not shared between threads.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace utils::testutil {

// Directories of TempDirs still alive. Harnesses that pool tasks may touch
// until exit are leaked on purpose, so their destructors never run; their
// folders go at exit instead (unlinking the files of a store still open is
// harmless on Linux).
class LiveTempDirs {
 public:
  static LiveTempDirs& Get() {
    static auto* const live = [] {
      auto* l = new LiveTempDirs;
      std::atexit([] { Get().RemoveAll(); });
      return l;
    }();
    return *live;
  }
  void Add(const std::string& path) {
    std::lock_guard lock(mu_);
    paths_[path] = ::getpid();
  }
  void Drop(const std::string& path) {
    std::lock_guard lock(mu_);
    paths_.erase(path);
  }
  // Removes every live folder; a thread still writing there only gets errors.
  // A forked child that exits leaves its parent's folders alone.
  void RemoveAll() {
    std::map<std::string, pid_t> paths;
    {
      std::lock_guard lock(mu_);
      paths.swap(paths_);
    }
    for (const auto& [p, maker] : paths) {
      if (maker != ::getpid()) continue;
      // A store's thread may add a file meanwhile; the next pass takes it.
      for (int pass = 0; pass < 3; ++pass) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
        if (!ec) break;
      }
    }
  }

 private:
  std::mutex mu_;
  std::map<std::string, pid_t> paths_;  // path -> the process that made it; guarded by mu_
};

// Ends the process at once, as _exit does, but first removes the folders of
// its live TempDirs: a child a test runs to end this way (gtest's exit tests
// re-run the binary for one test) builds its own fixtures.
[[noreturn]] inline void ExitRemovingTempDirs(int code) {
  LiveTempDirs::Get().RemoveAll();
  ::_exit(code);
}

class TempDir {
 public:
  // base: where to make it; a memory file system spares tests that open many
  // stores the disk syncs.
  explicit TempDir(const std::string& prefix = "test", std::filesystem::path base = std::filesystem::temp_directory_path()) {
    std::string tmpl = base / (prefix + ".XXXXXX");
    path_ = ::mkdtemp(tmpl.data());
    LiveTempDirs::Get().Add(path_);
  }
  ~TempDir() {
    LiveTempDirs::Get().Drop(path_);
    std::filesystem::remove_all(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The file's bytes; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's content.
inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace utils::testutil
