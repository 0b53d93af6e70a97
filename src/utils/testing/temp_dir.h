// A fresh directory for one test or benchmark, removed with everything in it
// when the object goes. Not shared between threads.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace utils::testutil {

class TempDir {
 public:
  // base: where to make it; a memory file system spares tests that open many
  // stores the disk syncs.
  explicit TempDir(const std::string& prefix = "test", std::filesystem::path base = std::filesystem::temp_directory_path()) {
    std::string tmpl = base / (prefix + ".XXXXXX");
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace utils::testutil
