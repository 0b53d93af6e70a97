// A fresh directory for one test or benchmark, removed with everything in it
// when the object goes, and whole-file reads and writes of what tests put
// there. Not shared between threads.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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
