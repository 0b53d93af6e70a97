/*
 * Opens, grows, clears and closes a file that is worked on through a memory map. Opening brings
 * the file to at least one growth step, maps it and then searches for the end of the used bytes,
 * which is not stored anywhere. Growing and clearing both release the map, write zeros through the
 * descriptor and map again, so Fh has to stay open as long as the file may grow.
 */
#include "docstore/data/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "docstore/dslog/dslog.h"

namespace docstore::data {

utils::Error SysError(const char* op, const std::string& path, int err) {
  return utils::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

utils::Result<int> OpenFd(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return utils::Fail(SysError("open", path, errno));
  return fd;
}

DataFile::~DataFile() {
  if (!Buf.empty()) (void)mmapfile::Unmap(Buf);
  if (Fh >= 0) ::close(Fh);
}

bool DataFile::LooksEmpty(int64_t pos) const {
  int64_t end = std::min(Size, pos + kLooksEmptyWindow);
  for (int64_t i = pos; i < end; ++i) {
    if (Buf.data[i] != 0) return false;
  }
  return true;
}

// Bisection keeps high at Size or at a position that looked empty, and low at one that did not,
// except that the starting low of 0 is untested. With Size 4 and one used byte, mid 2 looks empty,
// then mid 1 does, and byte 0 does not, so Used is 1.
void DataFile::FindUsed() {
  if (Size <= 0) {
    Used = 0;
    return;
  }
  int64_t low = 0, mid = Size / 2, high = Size;
  for (;;) {
    if (high - mid == 1) {
      if (LooksEmpty(mid)) {
        // Matters only while low is still 0: position 0 has not been looked at yet, and without
        // this step an all-zero file could report one used byte.
        Used = (mid > 0 && LooksEmpty(mid - 1)) ? mid - 1 : mid;
      } else {
        Used = high;
      }
      return;
    }
    if (LooksEmpty(mid)) {
      high = mid;
      mid = low + (mid - low) / 2;
    } else {
      low = mid;
      mid = mid + (high - mid) / 2;
    }
  }
}

utils::Status DataFile::overwriteWithZero(int64_t from, int64_t size) {
  if (Fh < 0) return utils::Fail(SysError("write", Path, EBADF));
  // Calloc'ed once and never written: its pages stay the shared zero page.
  static const char* const zeros = static_cast<const char*>(std::calloc(1, kZeroWriteMax));
  if (zeros == nullptr) return utils::Fail(SysError("write", Path, ENOMEM));
  int64_t done = 0;
  while (done < size) {
    size_t piece = static_cast<size_t>(std::min<int64_t>(size - done, kZeroWriteMax));
    // Writing past the end is what lengthens the file. A short write just goes round again with
    // the rest.
    ssize_t n = ::pwrite(Fh, zeros, piece, from + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::Fail(SysError("write", Path, errno));
    }
    done += n;
  }
  if (::fsync(Fh) != 0) return utils::Fail(SysError("sync", Path, errno));
  return {};
}

utils::Status DataFile::EnsureSize(int64_t more) {
  if (broken_) return utils::Fail(kErrNoView);
  while (Size < Used + more) {
    // Tested before the unmap, so that a missing descriptor does not cost the view.
    if (Fh < 0) return utils::Fail(kErrNoView);
    if (auto st = mmapfile::Unmap(Buf); !st) return st;
    // From here a failure leaves the file without a view for good.
    if (auto st = overwriteWithZero(Size, Growth); !st) {
      broken_ = true;
      return st;
    }
    auto m = mmapfile::Map(Fh);
    if (!m) {
      broken_ = true;
      return utils::Fail(m.error());
    }
    Buf = *m;
    int64_t old = Size;
    Size += Growth;
    dslog::Infof("{} grown: {} -> {} bytes ({} bytes in-use)", Path, old, Size, Used);
  }
  // Reached without growing when the room is already there, so a closed file has to be caught
  // here.
  if (!HasView()) return utils::Fail(kErrNoView);
  return {};
}

utils::Status DataFile::Close() {
  if (auto st = mmapfile::Unmap(Buf); !st) return st;
  if (Fh < 0) return utils::Fail(kErrNotOpen);
  int rc = ::close(Fh);
  // Reset before rc is looked at, so the destructor cannot close the same descriptor number twice.
  Fh = -1;
  if (rc != 0) return utils::Fail(SysError("close", Path, errno));
  return {};
}

utils::Status DataFile::Clear() {
  if (broken_) return utils::Fail(kErrNoView);
  // The view has to go before the truncate: touching mapped pages beyond the end of a shortened
  // file raises SIGBUS.
  if (auto st = Close(); !st) return st;
  if (::truncate(Path.c_str(), 0) != 0) return utils::Fail(SysError("truncate", Path, errno));
  auto fd = OpenFd(Path);
  if (!fd) return utils::Fail(fd.error());
  Fh = *fd;
  if (auto st = overwriteWithZero(0, Growth); !st) return st;
  auto m = mmapfile::Map(Fh);
  if (!m) return utils::Fail(m.error());
  Buf = *m;
  Used = 0;
  Size = Growth;
  dslog::Infof("{} cleared: {} of {} bytes in-use", Path, Used, Size);
  return {};
}

utils::Result<std::unique_ptr<DataFile>> OpenDataFile(const std::string& path, int64_t growth) {
  auto f = std::make_unique<DataFile>();
  f->Path = path;
  f->Growth = growth;
  auto fd = OpenFd(path);
  if (!fd) return utils::Fail(fd.error());
  f->Fh = *fd;
  off_t end = ::lseek(f->Fh, 0, SEEK_END);
  if (end < 0) return utils::Fail(SysError("seek", path, errno));
  f->Size = end;
  // Used is still 0 here, so this asks for one step in total. Growth adds whole steps, though: a
  // file of 500 bytes with a Growth of 1000 ends up with 1500.
  if (f->Size < f->Growth) {
    if (auto st = f->EnsureSize(f->Growth); !st) return utils::Fail(st.error());
  }
  // A file that has just grown was mapped by EnsureSize. FindUsed reads through the view, so it
  // must come after this.
  if (!f->HasView()) {
    auto m = mmapfile::Map(f->Fh);
    if (!m) return utils::Fail(m.error());
    f->Buf = *m;
  }
  f->FindUsed();
  dslog::Infof("{} opened: {} of {} bytes in-use", path, f->Used, f->Size);
  return f;
}

}  // namespace docstore::data
