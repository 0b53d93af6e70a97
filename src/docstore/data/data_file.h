// A data file used through a writable view of the whole file: it grows in
// steps of Growth zero bytes, and Used (bytes in use from the start) is
// found again at every opening; every byte from Used to Size is zero.
//
// Writes through the view reach the file's pages at once, so they survive a
// killed process; they are not flushed to disk per write (no msync), so a
// power loss can lose what the last growth step's fsync did not cover.
//
// No pointer into the view survives a growth or a clear: both make a new
// view. A file whose growth failed after the old view was released keeps no
// view and refuses every later operation with kErrNoView.
//
// Not safe to share between threads; the caller locks (see partition.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "docstore/mmapfile/mmapfile.h"
#include "utils/error.h"

namespace docstore::data {

inline const utils::Error& kErrNoView = ::utils::ErrorConstant("docstore: data file has no memory view (closed, or a growth failed)");
// Closing a file that is not open; worded as the system's EINVAL text.
inline const utils::Error& kErrNotOpen = ::utils::ErrorConstant("invalid argument");
inline constexpr int64_t kZeroWriteMax = 8388608;
// LooksEmpty looks at most this far.
inline constexpr int64_t kLooksEmptyWindow = 1024;

class DataFile {
 public:
  ~DataFile();

  std::string Path;
  int64_t Size = 0;
  int64_t Used = 0;
  int64_t Growth = 0;
  int Fh = -1;
  mmapfile::MMap Buf;

  uint8_t* buf() { return Buf.data; }
  const uint8_t* buf() const { return Buf.data; }
  bool HasView() const { return !Buf.empty(); }

  // Makes room for more bytes after Used, in whole steps of Growth.
  utils::Status EnsureSize(int64_t more);
  // Releases the view, then the file; a released view is not made again.
  utils::Status Close();
  // Cuts the file back to one step of Growth zero bytes.
  utils::Status Clear();
  // Writes size zero bytes at from (pieces of at most 8 MiB), then fsync.
  utils::Status overwriteWithZero(int64_t from, int64_t size);

  // Bytes from pos on are zero, looking at most 1024 bytes far.
  bool LooksEmpty(int64_t pos) const;
  // Finds Used by bisection over LooksEmpty.
  void FindUsed();

 private:
  bool broken_ = false;  // a growth failed after the view was released
};

// Opens or creates (owner read and write) the file at path, grows it to one
// step of growth when it is smaller, maps it and finds Used.
// The text of a failed system call on path; the file at path opened for
// reading and writing, made owner-only when missing.
utils::Error SysError(const char* op, const std::string& path, int err);
utils::Result<int> OpenFd(const std::string& path);

utils::Result<std::unique_ptr<DataFile>> OpenDataFile(const std::string& path, int64_t growth);

}  // namespace docstore::data
