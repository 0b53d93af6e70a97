/*
 * Carries out the file operations with POSIX calls and turns a failure into an error naming the
 * operation, the path and the system's reason. Opening, reading and writing start again when a
 * signal interrupts them. Making a replaced file durable takes several calls in order: Append,
 * Sync and Close on the new file, then Rename, then SyncDir on its directory.
 */
#include "utils/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace utils {
namespace {

// "op path: reason", the reason being the system's text for err.
Error SysError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::error_code(err, std::generic_category()).message();
  return Error(std::move(text));
}

// Owns the descriptor. The destructor closes it if Close was not called, but drops any error, so a
// caller that must know calls Close.
class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Append(std::string_view data) override {
    if (fd_ < 0) return Fail(SysError("write", path_, EBADF));
    // write may take fewer bytes than offered: if 60 of 100 go out, the next round offers the
    // other 40. After an error part of the data may already be in the file.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Status Sync() override {
    if (fd_ < 0) return Fail(SysError("fsync", path_, EBADF));
    if (::fsync(fd_) != 0) return Fail(SysError("fsync", path_, errno));
    return {};
  }

  Status Close() override {
    // A second Close does nothing and succeeds.
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    // The descriptor is gone even when close fails; retrying could close
    // a descriptor another thread has just been given.
    if (::close(fd) != 0) return Fail(SysError("close", path_, errno));
    return {};
  }

 private:
  std::string path_;
  int fd_;  // -1 once closed
};

class PosixFs final : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path, unsigned mode) override {
    // O_TRUNC clears a leftover of the same name, so a shorter text keeps no old tail. The mode,
    // less the umask, applies only when the file is created.
    int fd;
    do {
      // No following of a planted link: the file may hold keys.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(SysError("open", path, errno));
    return std::make_unique<PosixWritableFile>(path, fd);
  }

  Result<std::string> ReadFile(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(SysError("open", path, errno));
    std::string out;
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return Fail(SysError("read", path, err));
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  Result<bool> Exists(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    // Only ENOENT means absent. A file standing where a parent directory should be gives ENOTDIR
    // and is reported as an error.
    if (errno == ENOENT) return false;
    return Fail(SysError("stat", path, errno));
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SysError("rename", from + " " + to, errno));
    return {};
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Fail(SysError("remove", path, errno));
    return {};
  }

  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Fail(SysError("open", dir, errno));
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure, and sets errno only on failure, so it
      // is cleared before each call.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        int err = errno;
        ::closedir(d);
        if (err != 0) return Fail(SysError("readdir", dir, err));
        return names;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
  }

  Status CreateDir(const std::string& path, unsigned mode) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return Fail(SysError("mkdir", path, errno));
    return {};
  }

  // Makes created, renamed and removed names in the directory durable; syncing a file covers its
  // bytes, not necessarily its name.
  Status SyncDir(const std::string& dir) override {
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(SysError("open", dir, errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return Fail(SysError("fsync", dir, err));
    return {};
  }
};

}  // namespace

FileSystem& PosixFileSystem() {
  static auto* const fs = new PosixFs();  // lives for the process
  return *fs;
}

}  // namespace utils
