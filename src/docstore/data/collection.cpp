/*
 * Stores documents as padded records in a file reached through a memory buffer, and keeps updates
 * in place recoverable after a kill. Insert appends at Used and sets the validity byte last;
 * Update either overwrites within the record's room or inserts a second record and then retires
 * the first. An overwrite goes through WriteRedo, OverwriteBody and ClearRedoMark in that order,
 * and Redo repeats the copy at opening if the mark is still set. Reads, updates and recovery share
 * LiveRoom as their check of an id.
 */
#include "docstore/data/collection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "docstore/dberr/dberr.h"
#include "docstore/dslog/dslog.h"

namespace docstore::data {
namespace {

// The redo file's head: mark, record id, body length, body checksum.
constexpr uint64_t kRedoMark = 0x6f646572646f6364;  // "dcodredo", little-endian
// Four 8-byte words make 32 bytes, so the body starts right behind them.
constexpr int64_t kRedoHead = 32;

// The checksum lets Redo tell a whole body from a partly written one.
uint64_t Fnv1a(std::string_view b) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

// pwrite may take fewer bytes than asked, so the loop moves on by what was written and repeats
// after an interrupting signal. With n of 0 it succeeds without a write.
utils::Status WriteAllAt(int fd, const std::string& path, const char* p, size_t n, int64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return utils::Fail(SysError("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return {};
}

// End of file counts as failure, the same as a read error. Redo relies on this to treat a redo
// file that is empty or too short as holding no copy.
bool ReadAllAt(int fd, char* p, size_t n, int64_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return true;
}

}  // namespace

Collection::~Collection() {
  if (redoFd_ >= 0) ::close(redoFd_);
}

// Redo runs after cfg and file are set, since it uses both, and before the collection is handed
// out, so no caller sees a half-copied body.
utils::Result<std::unique_ptr<Collection>> OpenCollection(Config cfg, const std::string& path) {
  cfg.CalculateConfigConstants();
  if (auto st = cfg.Check(); !st) return utils::Fail(st.error());
  auto f = OpenDataFile(path, cfg.ColFileGrowth);
  if (!f) return utils::Fail(f.error());
  auto c = std::make_unique<Collection>();
  c->cfg = std::move(cfg);
  c->file = std::move(*f);
  if (auto st = c->Redo(); !st) return utils::Fail(st.error());
  return c;
}

utils::Status Collection::Redo() {
  const std::string path = RedoPath();
  if (::access(path.c_str(), F_OK) != 0) return {};  // never updated in place
  auto fd = OpenFd(path);
  if (!fd) return utils::Fail(fd.error());
  redoFd_ = *fd;
  uint64_t head[4] = {};
  if (!ReadAllAt(redoFd_, reinterpret_cast<char*>(head), sizeof head, 0) || head[0] != kRedoMark) return {};
  const int64_t id = static_cast<int64_t>(head[1]);
  const int64_t len = static_cast<int64_t>(head[2]);
  // This is the limit Update uses, so an id that Update accepted is accepted here too.
  auto room = LiveRoom(id, file->Used - DocHeader - 1);
  // The mark is written after a whole body: anything else is not a copy
  // that began, and the record was not touched.
  if (room && len >= 0 && len <= *room) {
    std::string body(static_cast<size_t>(len), '\0');
    if (ReadAllAt(redoFd_, body.data(), body.size(), kRedoHead) && Fnv1a(body) == head[3]) {
      OverwriteBody(id, *room, body);
      dslog::Noticef("{}: finished the update in place of record {}", file->Path, id);
    }
  }
  // The mark is zeroed whether or not the body was copied, so a rejected copy is not looked at
  // again at the next opening.
  return ClearRedoMark();
}

utils::Status Collection::WriteRedo(int64_t id, std::string_view data) {
  const std::string path = RedoPath();
  if (redoFd_ < 0) {
    auto fd = OpenFd(path);
    if (!fd) return utils::Fail(fd.error());
    redoFd_ = *fd;
  }
  // The body goes before the head. If an earlier mark is still set, a kill here leaves the old
  // head over a partly new body, and the checksum rejects it. For "XY" this writes 2 bytes at
  // offset 32, then the head at 0, 34 bytes in all.
  if (auto st = WriteAllAt(redoFd_, path, data.data(), data.size(), kRedoHead); !st) return st;
  const uint64_t head[4] = {kRedoMark, static_cast<uint64_t>(id), data.size(), Fnv1a(data)};
  return WriteAllAt(redoFd_, path, reinterpret_cast<const char*>(head), sizeof head, 0);
}

utils::Status Collection::ClearRedoMark() {
  const uint64_t zero = 0;
  return WriteAllAt(redoFd_, RedoPath(), reinterpret_cast<const char*>(&zero), sizeof zero, 0);
}

// The caller must have checked that data fits the room. Validity and room stay as they are. With
// room 12 and "XY", spaces fill id + 13 up to id + 23, and the last chunk is cut to end exactly
// there, so the next record is not touched.
void Collection::OverwriteBody(int64_t id, int64_t room, std::string_view data) {
  uint8_t* b = file->buf();
  const int64_t len = static_cast<int64_t>(data.size());
  std::memcpy(b + id + DocHeader, data.data(), data.size());
  for (int64_t i = id + DocHeader + len, end = id + DocHeader + room; i < end; i += cfg.LenPadding) {
    std::memcpy(b + i, cfg.Padding.data(), static_cast<size_t>(std::min(cfg.LenPadding, end - i)));
  }
}

utils::Status Collection::Clear() {
  // A mark left from before would point into the new records.
  if (redoFd_ >= 0 && ::ftruncate(redoFd_, 0) != 0) return utils::Fail(SysError("truncate", RedoPath(), errno));
  return file->Clear();
}

utils::Status Collection::Close() {
  if (redoFd_ >= 0) {
    int rc = ::close(redoFd_);
    // Reset before the result is looked at, so the destructor does not close the same descriptor
    // twice.
    redoFd_ = -1;
    if (rc != 0) return utils::Fail(SysError("close", RedoPath(), errno));
  }
  return file->Close();
}

utils::Result<int64_t> Collection::Insert(std::string_view data) {
  int64_t len = static_cast<int64_t>(data.size());
  // The limit applies to the doubled length, so a document longer than half of DocMaxRoom is
  // refused. Ten bytes get room 20 and take 31 bytes with the header.
  int64_t room = 2 * len;
  if (room > cfg.DocMaxRoom) {
    return utils::Fail(dberr::New(dberr::ErrorDocTooLarge, {std::to_string(cfg.DocMaxRoom), std::to_string(room)}));
  }
  if (auto st = file->EnsureSize(room + DocHeader); !st) return utils::Fail(st.error());
  int64_t pos = file->Used;
  // The buffer is fetched after EnsureSize so that no pointer from before a growth is used.
  uint8_t* b = file->buf();
  std::memcpy(b + pos + DocHeader, data.data(), data.size());
  for (int64_t i = pos + DocHeader + len, end = pos + DocHeader + room; i < end; i += cfg.LenPadding) {
    std::memcpy(b + i, cfg.Padding.data(), static_cast<size_t>(std::min(cfg.LenPadding, end - i)));
  }
  // The two barriers keep the order body, room, validity: a record must not show as live before
  // its room can be read.
  WriteOrder();
  PutVarint(b + pos + 1, room);
  WriteOrder();
  b[pos] = 1;
  file->Used += room + DocHeader;
  return pos;
}

std::optional<int64_t> Collection::LiveRoom(int64_t id, int64_t limit) const {
  // The id is checked before the buffer is read at it. In an empty file the limit is negative, so
  // every id is refused.
  if (!file->HasView() || id < 0 || id > limit) return std::nullopt;
  const uint8_t* b = file->buf();
  if (b[id] != 1) return std::nullopt;
  int64_t room = GetVarint(b + id + 1, kVarintField).value;
  if (room > cfg.DocMaxRoom || room < 0 || id + DocHeader + room > file->Size) return std::nullopt;
  return room;
}

// The document's own length is not stored, so the result carries the padding too.
std::optional<std::string> Collection::Read(int64_t id) const {
  auto room = LiveRoom(id, file->Used - DocHeader);
  if (!room) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(file->buf() + id + DocHeader), static_cast<size_t>(*room));
}

utils::Result<int64_t> Collection::Update(int64_t id, std::string_view data,
                                          const std::function<utils::Status(int64_t)>& before_retire) {
  int64_t len = static_cast<int64_t>(data.size());
  if (len > cfg.DocMaxRoom) {
    return utils::Fail(dberr::New(dberr::ErrorDocTooLarge, {std::to_string(cfg.DocMaxRoom), std::to_string(len)}));
  }
  auto room = LiveRoom(id, file->Used - DocHeader - 1);
  if (!room) return utils::Fail(dberr::New(dberr::ErrorNoDoc, {std::to_string(id)}));
  // With room 12, a body of 12 bytes stays and one of 13 moves. A move must also pass Insert's
  // limit on the doubled length.
  if (len <= *room) {
    // A kill during the copy leaves the redo file to finish it; a failed
    // write of it leaves the old body untouched.
    if (auto st = WriteRedo(id, data); !st) return utils::Fail(st.error());
    OverwriteBody(id, *room, data);
    // The body is whole: a mark left set only copies it again at the next
    // opening (or a later update's mark replaces it).
    if (auto st = ClearRedoMark(); !st) dslog::Noticef("{}: {}", RedoPath(), st.error().message());
    return id;
  }
  // The old record stays live until the new one exists.
  auto newID = Insert(data);
  if (!newID) return newID;
  // Both records are live during this call, so a walk made here would meet both.
  if (before_retire) {
    if (auto st = before_retire(*newID); !st) return utils::Fail(st.error());
  }
  file->buf()[id] = 0;
  return newID;
}

utils::Status Collection::Delete(int64_t id) {
  if (!file->HasView() || id < 0 || id > file->Used - DocHeader || file->buf()[id] != 1) {
    return utils::Fail(dberr::New(dberr::ErrorNoDoc, {std::to_string(id)}));
  }
  // Room and body stay, because ForEachDoc needs the room to step over the deleted record.
  file->buf()[id] = 0;
  return {};
}

// The buffer and Used are read once, so fun must not grow or clear the file.
void Collection::ForEachDoc(const std::function<bool(int64_t, std::string_view)>& fun) const {
  if (!file->HasView()) return;
  const uint8_t* b = file->buf();
  int64_t used = file->Used;
  int64_t pos = 0;
  while (pos >= 0 && pos < used - DocHeader) {
    uint8_t validity = b[pos];
    int64_t room = GetVarint(b + pos + 1, kVarintField).value;
    int64_t end = pos + DocHeader + room;
    // A negative room would never move the walk forward: corrupt too.
    if ((validity == 0 || validity == 1) && room >= 0 && room <= cfg.DocMaxRoom && end > 0 && end <= used) {
      if (validity == 1 &&
          !fun(pos, std::string_view(reinterpret_cast<const char*>(b + pos + DocHeader), static_cast<size_t>(room)))) {
        return;
      }
      pos = end;
    } else {
      // After a corrupt header the room cannot be relied on, so the walk looks for the next
      // plausible header one byte on.
      ++pos;
    }
  }
}

}  // namespace docstore::data
