// Writable views of whole files: a shared read-write POSIX mapping of the
// file's current length, so writes through the view reach the file's pages
// (and survive the process) without a system call each.
//
// A view is a plain value; whoever maps it unmaps it. Map and Unmap are
// safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/error.h"

namespace docstore::mmapfile {

struct MMap {
  uint8_t* data = nullptr;
  size_t size = 0;

  bool empty() const { return data == nullptr; }
};

// Maps the whole open file fd for the length the file system reports.
// Failures are named "fstat" or "mmap" (name, colon, the system's message).
utils::Result<MMap> Map(int fd);

// Releases the view; it is empty afterwards, also when the release failed
// (named "munmap").
utils::Status Unmap(MMap& m);

}  // namespace docstore::mmapfile
