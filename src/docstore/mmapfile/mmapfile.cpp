/*
 * Maps a whole file shared and writable, and releases it, naming a failure after the system call
 * that failed.
 */
#include "docstore/mmapfile/mmapfile.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace docstore::mmapfile {
namespace {

utils::Error SysError(const char* name, int err) { return utils::Error(std::string(name) + ": " + std::strerror(err)); }

}  // namespace

utils::Result<MMap> Map(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return utils::Fail(SysError("fstat", errno));
  // mmap refuses a length of 0, so an empty file fails here.
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return utils::Fail(SysError("mmap", errno));
  return MMap{static_cast<uint8_t*>(p), static_cast<size_t>(st.st_size)};
}

utils::Status Unmap(MMap& m) {
  if (m.data == nullptr) return {};
  int rc = ::munmap(m.data, m.size);
  // Saved before other calls can change errno. Clearing m next makes a second Unmap return early.
  int err = errno;
  m = MMap{};
  if (rc != 0) return utils::Fail(SysError("munmap", err));
  return {};
}

}  // namespace docstore::mmapfile
