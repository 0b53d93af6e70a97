/*
 * Turns a local file into shard files with a table record, and reports on or deletes such uploads.
 * SyncUpload reads the file's size and key, splits and codes it into a directory named after the
 * task, hashes the finished shards, stores the record, and then queues the task id for the push.
 * The steps depend on that order: the key must exist before coding, and the hashes cover the
 * shards as they finally lie on disk. FileService works from the stored record. The task id ties
 * together the directory, the record and the stop channel.
 */
#include "zelbstorage/filecenter/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "keystore/adapter/base58/base58.h"
#include "protort/forms.h"
#include "protort/json_read.h"
#include "rive2duraz/area.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/task_pool.h"
#include "zelbstorage/areaspace/handles.h"
#include "zelbstorage/comm/cipher.h"
#include "zelbstorage/filecenter/reed_solomon.h"
#include "zelbstorage/global/app_state.h"
#include "zelbstorage/global/cloud_log.h"

namespace zelbstorage::filecenter {
namespace {

namespace fs = std::filesystem;
namespace b58 = keystore::adapter::base58;
using global::Log;

// Takes the text from errno, so it must run before another call can change it.
utils::Error SysError(std::string_view what, std::string_view path) {
  return utils::Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// Closes on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so a descriptor is closed once. Moving is what lets a vector hold
  // these; copying is ruled out.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // Closes the descriptor held so far, which would otherwise leak when replaced.
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // May be called repeatedly: after the first call fd_ is -1 and nothing is closed again.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Short reads add up: the whole count, or fewer bytes only at the end of
// the file.
utils::Result<size_t> ReadUpTo(int fd, char* buf, size_t len, uint64_t off) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(off + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utils::Fail(utils::Error(std::string("read: ") + std::strerror(errno)));
    // End of file is no error here; the caller sees it as a count below len.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Writes the whole buffer or fails, carrying on after short writes. It does not change the file
// offset.
utils::Status WriteAll(int fd, const char* buf, size_t len, uint64_t off) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, buf, len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utils::Fail(utils::Error(std::string("write: ") + std::strerror(errno)));
    buf += n;
    len -= static_cast<size_t>(n);
    off += static_cast<uint64_t>(n);
  }
  return {};
}

bool AllZero(const char* p, size_t n) {
  // Compares the range with itself shifted by one byte: if the first byte is 0 and each byte
  // equals the next, all are 0. For 0 0 5 the comparison is {0 0} with {0 5}, which differs.
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

utils::Result<std::string> ReadWhole(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return utils::Fail(SysError("open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return utils::Fail(SysError("stat", path));
  std::string out(static_cast<size_t>(st.st_size), '\0');
  auto n = ReadUpTo(fd.get(), out.data(), out.size(), 0);
  if (!n) return utils::Fail(n.error());
  // If the file shrank after fstat, the surplus zero bytes are dropped, so they do not enter a
  // hash.
  out.resize(*n);
  return out;
}

// A directory of the owner alone: shards of a backup are plain text when
// the caller gave no password.
utils::Status MakePrivateDir(const std::string& dir, bool chmodExisting) {
  std::error_code ec;
  fs::path p(dir);
  // Missing parents get the default mode; just the last directory is made private.
  if (p.has_parent_path() && !fs::exists(p.parent_path(), ec)) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) return utils::Fail(utils::Error("mkdir " + p.parent_path().string() + ": " + ec.message()));
  }
  // The mode is given at creation, so the directory is not open to others even for a moment.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return utils::Fail(SysError("mkdir", dir));
  // Tightens a directory that was already there, but only if asked: the upload root keeps the mode
  // its owner chose, a task directory does not.
  if (chmodExisting && ::chmod(dir.c_str(), 0700) != 0) return utils::Fail(SysError("chmod", dir));
  return {};
}

void RemoveTaskFiles(const std::string& root, const Uploadprocess& rec) {
  std::error_code ec;
  // Just the last element of the path is used, so what gets deleted lies directly in root. Without
  // the flag the path is the user's own file and must stay.
  if (rec.IsCompress != 0) {
    // The staged copy sits in root under the path's last element; "" "."
    // and ".." would name root itself or its parent.
    std::string name = fs::path(rec.Path).filename().string();
    if (!name.empty() && name != "." && name != "..") fs::remove(fs::path(root) / name, ec);
  }
  std::string dir = ShardDir(root, rec.Hash);
  ec.clear();
  // A directory that is already gone is not an error for remove_all, so repeating this does no
  // harm.
  fs::remove_all(dir, ec);
  Log().Error("delProcess，Path:{} ERR：{}", dir, ec ? ec.message() : "");
}

// The upload table over the process's database, its collection and index
// made when missing, so a fresh store takes uploads.
utils::Result<Uploadprocess> OpenUploadTable() {
  auto t = docdb::NewUploadprocess();
  if (!t) return t;
  if (auto s = t->Init(); !s) return utils::Fail(s.error());
  return t;
}

}  // namespace

// Data shards are the size divided by the chunk size, rounded up, and parity is two thirds of
// that, rounded down. With 10 MiB chunks a 25 MiB file gets 3 data and 2 parity shards of 8738134
// bytes. One data shard gets no parity. 154 data shards give 102 parity and just fit; 155 give 103
// and are refused.
utils::Result<ShardPlan> PlanShards(uint64_t size) {
  if (size == 0) return utils::Fail(kErrInvalidUploadFile);
  ShardPlan p;
  p.dataShards = static_cast<int>(std::ceil(static_cast<double>(size) / static_cast<double>(config::Chunk_size)));
  p.parityShards = p.dataShards * 2 / 3;
  if (p.dataShards + p.parityShards > kMaxTotalShards) return utils::Fail(kErrMaxShardNum);
  // Rounds up, so the data shards together hold at least size bytes; the excess becomes zero
  // padding in the last one.
  p.shardSize = (size + static_cast<uint64_t>(p.dataShards) - 1) / static_cast<uint64_t>(p.dataShards);
  return p;
}

std::string ShardDir(std::string_view root, std::string_view taskId) {
  return (fs::path(root) / std::string(taskId)).string();
}

// Root /up, task abc and number 3 give /up/abc/abc.3. Numbers below the data shard count are data,
// the rest parity. Writing and hashing both find shards through this function, so the scheme must
// change here alone.
std::string ShardPath(std::string_view root, std::string_view taskId, int no) {
  return (fs::path(root) / std::string(taskId) / fmt::format("{}.{}", taskId, no)).string();
}

// Splits, codes and, with a key, enciphers the file at pathView. On failure the shards made so far
// stay on disk; SyncUpload removes the directory.
utils::Result<ShardPlan> EncodeStream(std::string_view pathView, std::string_view root, std::string_view taskId,
                                      std::string_view key) {
  const std::string path(pathView);
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return utils::Fail(SysError("open", path));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return utils::Fail(SysError("stat", path));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  auto plan = PlanShards(size);
  if (!plan) return utils::Fail(plan.error());
  auto rs = FileReedSolomon::New(plan->dataShards, plan->parityShards);
  if (!rs) return utils::Fail(rs.error());

  // The root is made private when we make it; a task's own directory
  // always is.
  if (auto s = MakePrivateDir(std::string(root), false); !s) return utils::Fail(s.error());
  if (auto s = MakePrivateDir(ShardDir(root, taskId), true); !s) return utils::Fail(s.error());
  const int total = plan->dataShards + plan->parityShards;
  // All shard files stay open until the end, so an upload may hold up to 256 descriptors at once.
  std::vector<Fd> files;
  files.reserve(total);
  for (int i = 0; i < total; ++i) {
    std::string sp = ShardPath(root, taskId, i);
    // Opened for reading too, since coding and enciphering read the shards back. O_TRUNC matters:
    // zero blocks are not written, so bytes left from an earlier run would show through the holes.
    Fd f(::open(sp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!f.ok()) return utils::Fail(SysError("open", sp));
    // The mode passed to open applies just to new files and this covers one that already existed.
    if (::fchmod(f.get(), 0600) != 0) return utils::Fail(SysError("chmod", sp));
    files.push_back(std::move(f));
  }

  // The split: each data shard a consecutive range of the file. Zero blocks
  // are left holes, so sparse input stays sparse; the files are then sized
  // to the shard length, which zero-fills the last one's tail.
  {  // the split's buffer goes before the shard's comes
    std::vector<char> buf(1 << 20);
    for (int i = 0; i < plan->dataShards; ++i) {
      const uint64_t begin = static_cast<uint64_t>(i) * plan->shardSize;
      // The last shard may end early: three shards of 8738134 bytes cover 26214402, two more than
      // a 25 MiB file has.
      const uint64_t end = std::min(size, begin + plan->shardSize);
      for (uint64_t off = begin; off < end;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - off));
        auto n = ReadUpTo(in.get(), buf.data(), want, off);
        if (!n) return utils::Fail(n.error());
        // The plan was made from the size seen at the start, so an early end of file means the
        // shards can no longer match it.
        if (*n == 0) return utils::Fail(utils::Error("read " + path + ": file shrank while read"));
        if (!AllZero(buf.data(), *n)) {
          // The offset is relative to the shard, not to the source file.
          if (auto s = WriteAll(files[i].get(), buf.data(), *n, off - begin); !s) return utils::Fail(s.error());
        }
        off += *n;
      }
      if (::ftruncate(files[i].get(), static_cast<off_t>(plan->shardSize)) != 0) {
        return utils::Fail(SysError("size", ShardPath(root, taskId, i)));
      }
    }
  }
  in.Reset();

  std::vector<int> dataFds, parityFds;
  // Both lists keep ascending shard order, which the coder relies on to match descriptors to
  // matrix rows.
  for (int i = 0; i < total; ++i) (i < plan->dataShards ? dataFds : parityFds).push_back(files[i].get());
  // Parity is computed before enciphering, so it belongs to the plain data shards. A reader has to
  // decipher each shard before it can rebuild lost ones.
  if (auto s = EncodeShardFiles(*rs, dataFds, parityFds, plan->shardSize); !s) return utils::Fail(s.error());

  if (!key.empty()) {
    // One buffer of a shard and its padding block: each shard is read into
    // it and enciphered where it lies.
    const size_t shard = static_cast<size_t>(plan->shardSize);
    std::string text;
    // Room for the padding is reserved up front, so enciphering need not move the buffer to a
    // larger one.
    text.reserve(shard + comm::kCipherGrowthMax);
    for (int i = 0; i < total; ++i) {
      // Back to the plain length, because the previous round left the longer enciphered text in
      // the buffer.
      text.resize(shard);
      auto n = ReadUpTo(files[i].get(), text.data(), shard, 0);
      if (!n) return utils::Fail(n.error());
      text.resize(*n);
      if (auto s = comm::EncryptInPlace(key, text); !s) return utils::Fail(s.error());
      if (auto s = WriteAll(files[i].get(), text.data(), text.size(), 0); !s) return utils::Fail(s.error());
      // Fixes the file's length at that of the enciphered text, which becomes the shard's final
      // size.
      if (::ftruncate(files[i].get(), static_cast<off_t>(text.size())) != 0) {
        return utils::Fail(SysError("size", ShardPath(root, taskId, i)));
      }
    }
  }
  return plan;
}

// Hashes the shards' decoded digests joined in list order, so reordering chunks changes the
// result. Returns the raw digest; SyncUpload stores it in base58.
std::string FileHashOf(const std::vector<UpChunkInfo>& chunks) {
  std::string all;
  all.reserve(chunks.size() * utils::kSha3_256Size);
  for (const auto& c : chunks) all += b58::Decode(c.Hash);
  return utils::Hash_SHA3_256(all);
}

// Hashes the net id, a random UUID and the time in nanoseconds. Without an area the net id is
// empty, and the other two still tell ids apart.
std::string FileUpload::genTaskId() {
  std::string own;
  if (auto area = areaspace::Area()) own = b58::Encode(area->GetNetId());
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of UUID text and the closing zero.
  char text[37];
  uuid_unparse_lower(u, text);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return b58::Encode(utils::Hash_SHA3_256(fmt::format("{}-{}-{}", own, text, ns)));
}

// Fills name, ext, size and, when Password is set, filePassword. It has to run before
// EncodeStream, which takes that key, and it refuses an empty file before any shard is made.
utils::Status FileUpload::getFileInfo() {
  Fd fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    utils::Error e = SysError("open", Path);
    Log().Error("Open Error：{}", e.message());
    return utils::Fail(e);
  }
  fs::path p(Path);
  name = p.filename().string();
  auto dot = name.rfind('.');
  // The extension keeps its dot and starts at the last one: "a.tar.gz" gives ".gz", a name without
  // a dot gives "".
  ext = dot == std::string::npos ? "" : name.substr(dot);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return utils::Fail(SysError("stat", Path));
  size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return utils::Fail(kErrInvalidUploadFile);
  // The key is that of the last 10 MiB piece (pieces are consecutive
  // ranges from the start).
  std::string block(static_cast<size_t>(config::Chunk_size), '\0');
  for (uint64_t off = 0;;) {
    auto n = ReadUpTo(fd.get(), block.data(), block.size(), off);
    if (!n) return utils::Fail(n.error());
    if (*n == 0) break;
    // Each piece overwrites the key of the one before. A 25 MiB file is read as 10, 10 and 5 MiB,
    // and the 5 MiB decide.
    if (!Password.empty()) filePassword = comm::HashSHA1(std::string_view(block.data(), *n)).substr(0, 16);
    off += *n;
    // A short count means the end was reached and saves one more read. A file of exactly 20 MiB
    // ends through the zero count instead, keeping the key of its second piece.
    if (*n < block.size()) break;
  }
  return {};
}

// Reads the shards back from disk after EncodeStream, so Hash and Size describe the stored bytes,
// enciphered and padded if there is a key. rec.ChunkNum must be set first. One whole shard is in
// memory at a time.
utils::Status FileUpload::genProcessChunk(Uploadprocess& rec) {
  rec.Chunks.assign(static_cast<size_t>(rec.ChunkNum), UpChunkInfo{});
  for (int64_t i = 0; i < rec.ChunkNum; ++i) {
    auto bytes = ReadWhole(ShardPath(uploadRoot, TaskId, static_cast<int>(i)));
    if (!bytes) {
      Log().Error("genFileIndexData:ReadFile Error：{}", bytes.error().message());
      return utils::Fail(bytes.error());
    }
    auto& c = rec.Chunks[static_cast<size_t>(i)];
    c.No = static_cast<uint64_t>(i);
    c.Hash = b58::Encode(utils::Hash_SHA3_256(*bytes));
    c.Size = bytes->size();
  }
  return {};
}

// Prepares an upload and returns once the record is stored; the push itself runs later. With a
// TaskId given, the call repeats that task; without one it starts a new one.
SyncUploadResult FileUpload::SyncUpload() {
  // Backslashes become slashes so that the last path element is found for paths written in either
  // style.
  std::replace(Path.begin(), Path.end(), '\\', '/');
  if (TaskId.empty()) TaskId = genTaskId();
  SyncUploadResult out{TaskId, "", 0, {}};

  auto t = OpenUploadTable();
  if (!t) {
    Log().Error("Get upload progress table Error：{}", t.error().message());
    out.err = utils::Fail(t.error());
    return out;
  }
  auto found = t->FindByHash(TaskId);
  if (!found) {
    Log().Error("Get upload progress Error：{}", found.error().message());
    out.err = utils::Fail(found.error());
    return out;
  }
  Uploadprocess rec;
  if (*found) {
    const Uploadprocess& old = **found;
    // A task already queued or running is answered from its record. Preparing it again would
    // truncate shard files that the push may be reading.
    if (old.Status == ModelUploadProcessWaiting || old.Status == ModelUploadProcessUploading) {
      return {TaskId, old.FileHash, old.Size, {}};
    }
    // Any other status is prepared afresh on top of the old record, so fields not assigned below
    // keep their values.
    rec = old;
  } else {
    rec.Hash = TaskId;
  }

  // A failed preparation leaves no shards behind.
  auto fail = [&](const utils::Error& e) {
    std::error_code ec;
    fs::remove_all(ShardDir(uploadRoot, TaskId), ec);
    out.err = utils::Fail(e);
    return out;
  };
  if (auto s = getFileInfo(); !s) {
    Log().Error("Generate FileIndex Error：{}", s.error().message());
    return fail(s.error());
  }
  // The thumbnail is enciphered with the file's key, which getFileInfo has just set. Text that is
  // not valid base64 stays as given.
  if (!Password.empty() && !Thumbnail.empty()) {
    if (auto raw = protort::FromBase64(Thumbnail)) {
      auto enc = comm::Encrypt(filePassword, *raw);
      if (!enc) return fail(enc.error());
      Thumbnail = protort::Base64(*enc);
    }
  }
  auto plan = EncodeStream(Path, uploadRoot, TaskId, filePassword);
  if (!plan) {
    Log().Error("DicedStream Error：{}", plan.error().message());
    return fail(plan.error());
  }
  rec.Size = size;
  rec.DataShards = plan->dataShards;
  rec.ParityShards = plan->parityShards;
  rec.ChunkNum = plan->dataShards + plan->parityShards;
  if (auto s = genProcessChunk(rec); !s) {
    Log().Error("genProcessChunk Error：{}", s.error().message());
    return fail(s.error());
  }
  hash = FileHashOf(rec.Chunks);

  rec.Status = ModelUploadProcessWaiting;
  // Progress and error are cleared because the record may come from an earlier attempt.
  rec.Process = 0;
  rec.Err = 0;
  rec.FileHash = b58::Encode(hash);
  rec.Name = name;
  rec.Time = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  rec.Path = Path;
  rec.Size = size;
  rec.Password = filePassword;
  rec.UPassword = Password;
  rec.Thumbnail = Thumbnail;
  rec.IsCompress = IsCompress;
  rec.UploadDir = UploadDir;
  rec.FileSource = FileSource;
  rec.Platform = Platform;
  rec.UserData = UserData;
  // The table seals Password and UPassword.
  auto stored = t->InsertOrUpdate(rec);
  // The id is queued only once the record is stored, so whoever takes it from the queue can look
  // it up.
  if (!stored) {
    // No record names the shards, so nothing would ever remove them.
    std::error_code ec;
    fs::remove_all(ShardDir(uploadRoot, TaskId), ec);
    return {TaskId, rec.FileHash, size, stored};
  }
  // A pool task, so a slow push queue never holds the caller.
  utils::RunGuarded([id = TaskId] { global::AsyncPushFileChan().Add(id); });
  return {TaskId, rec.FileHash, size, stored};
}

std::string StopUploadKey(std::string_view taskId) { return fmt::format("stop_upload_ch_{}", taskId); }

// True means that a stop channel was found for the task, not that the signal was taken: the result
// of TryPush is ignored. A cached value of another type makes any_cast throw, which is logged and
// gives false.
bool WriteStopUploadToChan(std::string_view taskId) {
  try {
    auto v = global::AppCache().Get(StopUploadKey(taskId));
    if (!v) return false;
    auto ch = std::any_cast<StopUploadChan>(*v);
    if (!ch) return false;
    (void)ch->TryPush(std::monostate{});
    return true;
  } catch (const std::exception& e) {
    Log().Error("WriteUploadSizeToChan Error：{}", e.what());
    return false;
  }
}

// The keys are what readers of this JSON match on, and some differ from the member names: Err is
// written as "error".
std::string JSON(const UploadProgress& p) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("hash").String(p.Hash);
  w.Key("name").String(p.Name);
  w.Key("size").Uint(p.Size);
  w.Key("status").Int(p.Status);
  w.Key("platform").Int(p.Platform);
  w.Key("file_hash").String(p.FileHash);
  w.Key("time").Int(p.Time);
  w.Key("end_time").Int(p.EndTime);
  w.Key("process").Double(p.Process);
  w.Key("speed").Int(p.Speed);
  w.Key("error").Int(p.Err);
  w.EndObject();
  return w.Take();
}

utils::Result<UploadProgress> FileService::GetUploadProgress(std::string_view taskId) const {
  auto t = OpenUploadTable();
  if (!t) {
    Log().Info("{}", t.error().message());
    return utils::Fail(t.error());
  }
  auto found = t->FindByHash(std::string(taskId));
  if (!found) return utils::Fail(found.error());
  // A failed lookup and an unknown task are separate errors, so a caller can tell a broken table
  // from a wrong id.
  if (!*found) return utils::Fail(kErrNotFound);
  const Uploadprocess& r = **found;
  UploadProgress p;
  p.Hash = r.Hash;
  p.Name = r.Name;
  p.FileHash = r.FileHash;
  p.Size = r.Size;
  p.Status = r.Status;
  p.Process = r.Process;
  p.Err = r.Err;
  p.Time = r.Time;
  p.Speed = r.Speed;
  return p;
}

utils::Status FileService::DelProcess(std::string_view taskId) const {
  auto t = OpenUploadTable();
  if (!t) return utils::Fail(t.error());
  auto found = t->FindByHashWithDocId(std::string(taskId));
  if (!found) return utils::Fail(found.error());
  // An unknown task counts as deleted, so a repeated call succeeds.
  if (!found->second) return {};
  Uploadprocess rec = std::move(*found->second);
  // A failed deletion keeps the record and so its shards.
  if (auto s = t->DeleteByDocId(found->first); !s) return {};
  // Status is the one read before the record was deleted; the files go last, since the record is
  // what leads to them.
  if (rec.Status == ModelUploadProcessUploading) {
    // Signals the stop before the wait begins. It also uses rec.Hash, so it must come before rec
    // is moved into the task.
    WriteStopUploadToChan(rec.Hash);
    // The push gets 50 ms to let go of the files.
    utils::RunGuarded([root = uploadRoot, rec = std::move(rec)] {
      // The wait runs in a pool task that owns copies of the root and the record, so the caller
      // returns at once and this object need not outlive it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      RemoveTaskFiles(root, rec);
    });
  } else {
    // No push is running for this status, so the files are removed right away in the caller's
    // thread.
    RemoveTaskFiles(uploadRoot, rec);
  }
  return {};
}

}  // namespace zelbstorage::filecenter
