/*
 * Opens a directory as a database with one subdirectory per collection, and runs the schema
 * operations on it: create, rename, truncate, scrub, drop, dump and close. OpenDB first checks the
 * recorded partition count, then repairs interrupted scrubs, and only then loads the remaining
 * directories into cols_. The schema operations hold schemaLock_ exclusively from lookup to end,
 * while lookups share it. An operation that moves or removes a collection's directory closes its
 * record first, so a pointer from an earlier Use then names a closed record and the caller must
 * call Use again.
 */
#include "docstore/db/db.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "docstore/dberr/dberr.h"
#include "docstore/db/internal/files.h"
#include "docstore/dslog/dslog.h"
#include "utils/file_replace.h"
#include <fstream>
#include <sstream>

namespace docstore::db {
namespace fs = std::filesystem;
using internal::FsError;
using internal::SysError;

namespace {

// CheckName refuses collection names with this prefix, so a directory carrying it belongs to a
// scrub and recovery may delete it.
constexpr std::string_view kScrubPrefix = "scrub-";
constexpr std::string_view kAsideSuffix = ".old";


// Entries are sorted by file name, which makes the order of opening, recovery and dumping
// independent of the file system. If the directory can't be opened the list is empty and ec is
// set, so callers check ec before trusting an empty result.
std::vector<fs::directory_entry> SortedEntries(const std::string& dir, std::error_code& ec) {
  std::vector<fs::directory_entry> out;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  return out;
}

utils::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return utils::Fail(SysError("rename", from, errno));
  return {};
}

// A path that does not exist counts as removed, so cleanup may call this without checking first.
utils::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return utils::Fail(FsError("remove", path, ec));
  return {};
}

// Finishes a scrub a crash interrupted. A scrub builds the new copy in
// "scrub-<name>-<ns>", moves the old directory to "scrub-<name>-<ns>.old",
// moves the copy in, then removes the old one: a collection found only
// aside is moved back, and the other leftovers go.
utils::Status RecoverScrubs(const std::string& path) {
  std::error_code ec;
  auto entries = SortedEntries(path, ec);
  if (ec) return utils::Fail(FsError("list", path, ec));
  for (const auto& e : entries) {
    std::string n = e.path().filename().string();
    // First pass: only directories set aside matter, since they may hold the sole copy of a
    // collection's documents.
    if (!e.is_directory() || !n.starts_with(kScrubPrefix) || !n.ends_with(kAsideSuffix)) continue;
    std::string stem = n.substr(0, n.size() - kAsideSuffix.size());
    // The last dash is the one before the timestamp, because a collection name may contain dashes
    // itself: "scrub-a-b-123.old" gives the stem "scrub-a-b-123", a dash at 9 and the name "a-b".
    // A stem such as "scrub-123" has its last dash inside the prefix and names no collection.
    size_t dash = stem.rfind('-');
    if (dash == std::string::npos || dash < kScrubPrefix.size()) continue;
    std::string name = stem.substr(kScrubPrefix.size(), dash - kScrubPrefix.size());
    std::string colDir = path + "/" + name;
    // If the collection's directory exists, the swap was completed and the old copy is surplus.
    // Otherwise the crash fell between the two renames, and the old directory goes back even
    // though a finished new copy may lie beside it; the second pass drops that copy.
    if (fs::exists(colDir, ec)) {
      if (auto st = RemoveAll(e.path().string()); !st) return st;
    } else {
      if (auto st = Rename(e.path().string(), colDir); !st) return st;
    }
  }
  // Listed again because the first pass renamed or removed entries. It must come second: run
  // earlier, it would delete old directories not yet moved back.
  entries = SortedEntries(path, ec);
  if (ec) return utils::Fail(FsError("list", path, ec));
  for (const auto& e : entries) {
    std::string n = e.path().filename().string();
    if (e.is_directory() && n.starts_with(kScrubPrefix)) {
      if (auto st = RemoveAll(e.path().string()); !st) return st;
    }
  }
  return {};
}

// Copies a tree recursively and stops at the first failure, leaving what was already copied in
// place. Existing directories are accepted, but a destination file that can already be opened ends
// the dump with kErrDestExists.
utils::Status DumpDir(const std::string& src, const std::string& dest) {
  if (auto st = utils::CheckCreateDir(dest); !st) return st;
  dslog::Noticef("Dump: created directory {}", dest);
  std::error_code ec;
  auto entries = SortedEntries(src, ec);
  if (ec) return utils::Fail(FsError("list", src, ec));
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    std::string from = src + "/" + name, to = dest + "/" + name;
    if (e.is_directory()) {
      if (auto st = DumpDir(from, to); !st) return st;
      continue;
    }
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return utils::Fail(SysError("open", from, errno));
    if (int probe = ::open(to.c_str(), O_RDONLY | O_CLOEXEC); probe >= 0) {
      ::close(probe);
      ::close(in);
      return utils::Fail(dberr::New(kErrDestExists, {to}));
    }
    // Owner only: the copies hold the same documents as the store.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
      ::close(in);
      return utils::Fail(SysError("open", to, errno));
    }
    std::vector<char> buf(1 << 20);
    int64_t copied = 0;
    utils::Status st;
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        st = utils::Fail(SysError("read", from, errno));
        break;
      }
      if (n == 0) break;
      // A write may take fewer bytes than asked, so the rest is offered again from off. The break
      // on failure leaves only this loop; the test of st after it ends the outer one.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          st = utils::Fail(SysError("write", to, errno));
          break;
        }
        off += w;
      }
      if (!st) break;
      copied += n;
    }
    ::close(in);
    // Closing can report a late write failure, so it counts as one, but it does not replace an
    // earlier error.
    if (::close(out) != 0 && st) st = utils::Fail(SysError("close", to, errno));
    if (!st) return st;
    dslog::Noticef("Dump: copied file {}, size is {}", to, copied);
  }
  return {};
}

}  // namespace

utils::Status CheckName(const std::string& name, bool collection) {
  // The explicit length 3 keeps the NUL byte in the set of refused characters; without it the view
  // would end after the exclamation mark.
  bool bad = name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/!\0", 3)) != std::string::npos ||
             (collection && name.starts_with(kScrubPrefix));
  if (bad) return utils::Fail(utils::Error(fmt::format("{}: \"{}\"", kErrBadName.message(), name), kErrBadName));
  return {};
}

DB::~DB() = default;

utils::Result<std::unique_ptr<DB>> OpenDB(const std::string& dir, const data::Config& cfg, int64_t numParts) {
  // Documents are placed by id modulo this number, so zero would leave nowhere to put them.
  if (numParts < 1) return utils::Fail(utils::Error("docstore: a database needs at least one partition", kErrNumParts));
  std::unique_ptr<DB> db(new DB());
  db->Config_ = cfg;
  db->Config_.CalculateConfigConstants();
  if (auto st = db->Config_.Check(); !st) return utils::Fail(st.error());
  std::string path = fs::path(dir).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  db->path_ = path;
  db->numParts_ = numParts;
  if (auto st = utils::CheckCreateDir(path); !st) return utils::Fail(st.error());

  std::string numFile = path + "/" + std::string(kNumPartsFile);
  if (auto st = utils::RenameTempFile(numFile); !st) return utils::Fail(st.error());
  auto exists = utils::PathExists(numFile);
  if (!exists) return utils::Fail(exists.error());
  if (*exists) {
    std::ifstream in(numFile);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // The count is fixed when the database is made: id 5 lies in partition 1 of 2 but would be
    // sought in partition 2 of 3. The text must match exactly, so even a trailing newline is
    // refused.
    if (text != std::to_string(numParts)) {
      return utils::Fail(utils::Error(
          fmt::format("docstore: {} was made with {} partitions, not {}", path, text, numParts), kErrNumParts));
    }
  } else if (auto st = utils::SaveFile(numFile, std::to_string(numParts)); !st) {
    return utils::Fail(st.error());
  }

  // Must precede the listing below, which takes every directory for a collection and would
  // otherwise load scrub leftovers as such.
  if (auto st = RecoverScrubs(path); !st) return utils::Fail(st.error());
  std::error_code ec;
  auto entries = SortedEntries(path, ec);
  if (ec) return utils::Fail(FsError("list", path, ec));
  for (const auto& e : entries) {
    if (!e.is_directory()) continue;
    std::string name = e.path().filename().string();
    auto col = OpenCol(db.get(), name);
    if (!col) return utils::Fail(col.error());
    utils::WriterLock schema(db->schemaLock_);  // not shared yet: free
    db->cols_[name] = std::move(*col);
  }
  return db;
}

// The caller holds schemaLock_ exclusively. The record enters cols_ only once it has loaded, so a
// failure leaves the map unchanged.
utils::Status DB::create(const std::string& name) {
  if (auto st = CheckName(name, true); !st) return st;
  if (cols_.contains(name)) return utils::Fail(dberr::New(kErrColExists, {name}));
  auto col = OpenCol(this, name);
  if (!col) return utils::Fail(col.error());
  cols_[name] = std::move(*col);
  return {};
}

utils::Status DB::Create(const std::string& name) {
  utils::WriterLock schema(schemaLock_);
  return create(name);
}

// Returns null for an unknown name. The shared pointer keeps the record alive after a Drop or
// Scrub, though closed.
std::shared_ptr<Col> DB::Use(const std::string& name) {
  utils::ReaderLock schema(schemaLock_);
  auto it = cols_.find(name);
  return it == cols_.end() ? nullptr : it->second;
}

bool DB::ColExists(const std::string& name) {
  utils::ReaderLock schema(schemaLock_);
  return cols_.contains(name);
}

std::vector<std::string> DB::AllCols() {
  utils::ReaderLock schema(schemaLock_);
  std::vector<std::string> names;
  for (const auto& [name, col] : cols_) names.push_back(name);
  return names;
}

utils::Result<std::shared_ptr<Col>> DB::ForceUse(const std::string& name) {
  if (auto col = Use(name)) return col;
  utils::WriterLock schema(schemaLock_);
  // Looked up again because another thread may have created the collection between the release of
  // the shared lock and the taking of the exclusive one. The lower-case create is used since
  // Create would take the lock a second time.
  if (auto it = cols_.find(name); it != cols_.end()) return it->second;
  if (auto st = create(name); !st) {
    std::string line = dslog::Panicf("ForceUse: failed to create collection - {}", st.error().message());
    return utils::Fail(utils::Error(line, st.error()));
  }
  return cols_[name];
}

utils::Status DB::Rename(const std::string& oldName, const std::string& newName) {
  utils::WriterLock schema(schemaLock_);
  auto it = cols_.find(oldName);
  if (it == cols_.end()) return utils::Fail(dberr::New(kErrColMissing, {oldName}));
  // Renaming a collection to its own name also ends here, as already existing.
  if (cols_.contains(newName)) return utils::Fail(dberr::New(kErrColExists, {newName}));
  if (auto st = CheckName(newName, true); !st) return st;
  std::shared_ptr<Col> old = it->second;
  if (auto st = old->close(); !st) return st;
  // Closed: whatever follows, the old record is not used again.
  cols_.erase(it);
  // Qualified because the member Rename hides the free function of that name.
  if (auto st = db::Rename(path_ + "/" + oldName, path_ + "/" + newName); !st) return st;
  auto col = OpenCol(this, newName);
  if (!col) return utils::Fail(col.error());
  cols_[newName] = std::move(*col);
  return {};
}

// The record stays in the map, so pointers callers already hold go on naming the current
// collection.
utils::Status DB::Truncate(const std::string& name) {
  utils::WriterLock schema(schemaLock_);
  auto it = cols_.find(name);
  if (it == cols_.end()) return utils::Fail(dberr::New(kErrColMissing, {name}));
  return it->second->truncate();
}

// Rebuilds a collection by copying each decodable document into a new directory and swapping that
// in. The exclusive lock is held throughout, so no document operation runs against either copy.
utils::Status DB::Scrub(const std::string& name) {
  utils::WriterLock schema(schemaLock_);
  auto it = cols_.find(name);
  if (it == cols_.end()) return utils::Fail(dberr::New(kErrColMissing, {name}));
  std::shared_ptr<Col> col = it->second;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::string tmpName = fmt::format("scrub-{}-{}", name, ns);
  std::string tmpDir = path_ + "/" + tmpName;
  if (auto st = utils::CheckCreateDir(tmpDir); !st) return st;
  // Before the swap a failure leaves the collection as it was.
  auto dropTmp = [&](const utils::Error& err) {
    (void)RemoveAll(tmpDir);
    return utils::Fail(err);
  };
  // The index directories are made before the copy is opened, so that it loads with the same
  // indexes and InsertRecovery fills them.
  for (const auto& [idxName, idxPath] : col->indexPaths()) {
    if (auto st = utils::CheckCreateDir(tmpDir + "/" + idxName); !st) return dropTmp(st.error());
  }
  // The copy is never entered in cols_, so Use cannot hand it out.
  auto tmp = OpenCol(this, tmpName);
  if (!tmp) return dropTmp(tmp.error());
  // An id the id tables name twice (a move cut short by a crash) comes back once.
  std::set<int64_t> seen;
  col->forEachDoc(
      [&](int64_t id, std::string_view doc) {
        auto obj = DecodeObject(doc);
        // The id is marked as seen only after its text decodes: if the first entry for id 7 is
        // unreadable and a second is good, the second is still kept. Returning true moves on to
        // the next document.
        if (!obj || !obj->has_value() || !seen.insert(id).second) return true;
        if (auto st = (*tmp)->InsertRecovery(id, **obj); !st) {
          dslog::Noticef("Scrub {}: failed to insert back document {}", name, ValueText(Value(**obj)));
        }
        return true;
      },
      false);
  if (auto st = (*tmp)->close(); !st) return dropTmp(st.error());
  (void)col->close();
  cols_.erase(name);
  std::string colDir = path_ + "/" + name;
  // The old files again, should the swap fail.
  auto restoreOld = [&](const utils::Error& err) REQUIRES(schemaLock_) {
    (void)RemoveAll(tmpDir);
    if (auto again = OpenCol(this, name)) cols_[name] = std::move(*again);
    return utils::Fail(err);
  };
  // The old directory goes aside before the copy moves in, and is removed
  // only then: OpenDB finishes or undoes a scrub a crash cut short.
  std::string aside = tmpDir + std::string(kAsideSuffix);
  if (auto st = db::Rename(colDir, aside); !st) return restoreOld(st.error());
  if (scrubHook) scrubHook("aside");
  // If this fails, the old directory must return to its place before restoreOld runs, because
  // restoreOld reopens the collection from there.
  if (auto st = db::Rename(tmpDir, colDir); !st) {
    (void)db::Rename(aside, colDir);
    return restoreOld(st.error());
  }
  if (scrubHook) scrubHook("swapped");
  // The result is kept rather than returned at once, so the collection is reopened and usable even
  // when the old directory could not be removed.
  utils::Status removed = RemoveAll(aside);
  auto fresh = OpenCol(this, name);
  if (!fresh) return utils::Fail(fresh.error());
  cols_[name] = std::move(*fresh);
  // A leftover aside directory goes at the next opening.
  return removed;
}

utils::Status DB::Drop(const std::string& name) {
  utils::WriterLock schema(schemaLock_);
  auto it = cols_.find(name);
  if (it == cols_.end()) return utils::Fail(dberr::New(kErrColMissing, {name}));
  // If closing fails, the collection stays in the map and its files are untouched.
  if (auto st = it->second->close(); !st) return st;
  std::shared_ptr<Col> col = it->second;
  cols_.erase(it);
  return RemoveAll(path_ + "/" + name);
}

utils::Status DB::Dump(const std::string& dest) {
  // Document operations share this lock, so holding it exclusively keeps writes out while the
  // files are copied.
  utils::WriterLock schema(schemaLock_);
  return DumpDir(path_, fs::path(dest).lexically_normal().string());
}

// One failure does not stop the rest from being closed; the messages are gathered into a single
// error. The closed records stay in cols_, so Use still returns them.
utils::Status DB::Close() {
  utils::WriterLock schema(schemaLock_);
  std::vector<std::string> failures;
  for (auto& [name, col] : cols_) {
    if (auto st = col->close(); !st) failures.push_back(st.error().message());
  }
  if (!failures.empty()) return utils::Fail(ListText(failures));
  return {};
}

}  // namespace docstore::db
