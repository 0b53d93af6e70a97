// The few file-system calls that whole-file replacement needs, behind an
// interface so that tests can fail any step or cut the power after it.
//
// `PosixFileSystem()` is stateless and safe to share between threads. A
// `WritableFile` belongs to one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace utils {

class WritableFile {
 public:
  // Closes the file if Close() was not called, ignoring any error.
  virtual ~WritableFile() = default;

  virtual Status Append(std::string_view data) = 0;
  // Makes the bytes appended so far durable.
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens path for writing, emptying it; a new file gets the permission
  // bits `mode` (less the process umask).
  virtual Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path, unsigned mode) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // True when path exists, false when the system reports it absent, an
  // error for any other failure (a refused access, a file in the way).
  virtual Result<bool> Exists(const std::string& path) = 0;
  // Atomically replaces `to` when it exists.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file (not a directory).
  virtual Status Remove(const std::string& path) = 0;
  // Names of the entries of dir, without "." and "..", in no fixed order.
  virtual Result<std::vector<std::string>> ListDir(const std::string& dir) = 0;
  // Creates one directory; its parent must exist. An existing path is an error.
  virtual Status CreateDir(const std::string& path, unsigned mode) = 0;
  // Makes the entries of dir (creations, renames, removals) durable.
  virtual Status SyncDir(const std::string& dir) = 0;
};

// The real file system of the process.
FileSystem& PosixFileSystem();

}  // namespace utils
