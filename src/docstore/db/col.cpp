/*
 * Implements a collection as a set of partitions plus one set of hash tables per index. A document
 * lives in the partition chosen by its id, while an index entry (key to document id) lives in the
 * table chosen by its key, so the two numbers often differ. Writers take the schema lock shared,
 * the document's update lock, then the partition's DataLock for the data step; they release
 * DataLock before touching index tables under those tables' own locks. Index and Unindex hold the
 * schema lock exclusively. Once closed_ is set, calls that check it do nothing or report
 * kErrClosed.
 */
#include "docstore/db/col.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "docstore/dberr/dberr.h"
#include "docstore/db/db.h"
#include "docstore/db/internal/files.h"
#include "docstore/dslog/dslog.h"
#include "utils/file_replace.h"

namespace docstore::db {
namespace fs = std::filesystem;
using internal::FsError;
using internal::SysError;

namespace {


// The schema lock shared, or nothing when the caller holds it.
class MaybeShared {
 public:
  // The schema lock is not recursive: taking it shared in a thread that already holds it, as Index
  // does exclusively, could block forever. A null mu_ tells the destructor that there is nothing
  // to release.
  MaybeShared(utils::SharedMutex& mu, bool take) : mu_(take ? &mu : nullptr) {
    if (mu_) mu_->lock_shared();
  }
  ~MaybeShared() {
    if (mu_) mu_->unlock_shared();
  }

 private:
  utils::SharedMutex* mu_;
};

// Holds a document's update lock for the scope.
class UpdateLock {
 public:
  // Waits here if another writer has the document. Being tied to the scope, the lock is also
  // released on the early error returns.
  UpdateLock(data::Partition& p, int64_t id) : p_(p), id_(id) { p_.LockUpdate(id_); }
  ~UpdateLock() { p_.UnlockUpdate(id_); }

 private:
  data::Partition& p_;
  int64_t id_;
};

std::vector<std::string> SplitIndexName(const std::string& name) {
  std::vector<std::string> path;
  size_t start = 0;
  for (;;) {
    size_t bang = name.find('!', start);
    // For the last segment bang is npos, and the oversized length makes substr take the rest.
    // "a!b" gives a and b; a name without '!' gives one segment.
    path.push_back(name.substr(start, bang - start));
    if (bang == std::string::npos) break;
    start = bang + 1;
  }
  return path;
}

// Reverse of SplitIndexName as long as no segment contains '!'. The result serves both as map key
// and as directory name, from which load rebuilds the path.
std::string JoinIndexPath(const std::vector<std::string>& path) {
  std::string name;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) name += '!';
    name += path[i];
  }
  return name;
}

utils::Status MakeDirs(const std::string& dir) { return utils::CheckCreateDir(dir); }

}  // namespace

Col::Col(DB* db, std::string name) : db_(db), name_(std::move(name)) {}
Col::~Col() = default;

std::string Col::dir() const { return db_->path() + "/" + name_; }

// i is the part number of the index key, not of the document. indexDoc and unindexDoc use the
// result without a null check, which holds because load and Index put a table for each registered
// name into all of the maps.
data::HashTable* Col::indexTable(int64_t i, const std::string& idxName) {
  auto& m = hts_[static_cast<size_t>(i)];
  auto it = m.find(idxName);
  return it == m.end() ? nullptr : it->second.get();
}

utils::Result<std::shared_ptr<Col>> OpenCol(DB* db, const std::string& name) {
  auto col = std::make_shared<Col>(db, name);
  // The constructor touches no files; a collection whose load fails is dropped here and never
  // handed out.
  if (auto st = col->load(); !st) return utils::Fail(st.error());
  return col;
}

utils::Status Col::load() {
  std::string d = dir();
  if (auto st = MakeDirs(d); !st) return st;
  int64_t n = db_->numParts();
  parts_.clear();
  hts_.clear();
  // One map per partition must exist before the index loop below stores tables by position.
  hts_.resize(static_cast<size_t>(n));
  indexPaths_.clear();
  for (int64_t i = 0; i < n; ++i) {
    auto p = db_->config().OpenPartition(fmt::format("{}/dat_{}", d, i), fmt::format("{}/id_{}", d, i));
    if (!p) return utils::Fail(p.error());
    parts_.push_back(std::move(*p));
  }
  std::error_code ec;
  std::vector<std::string> subdirs;
  // With an error code, a directory that can't be opened gives an empty loop instead of an
  // exception, so ec is looked at afterwards.
  for (const auto& e : fs::directory_iterator(d, ec)) {
    if (e.is_directory()) subdirs.push_back(e.path().filename().string());
  }
  if (ec) return utils::Fail(FsError("list", d, ec));
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& idxName : subdirs) {
    // Directory names are the only record of which indexes exist, so any subdirectory here is
    // registered as one. The directory "a!b" becomes the path a, b with the files 0 to n-1.
    indexPaths_[idxName] = SplitIndexName(idxName);
    for (int64_t j = 0; j < n; ++j) {
      auto ht = db_->config().OpenHashTable(fmt::format("{}/{}/{}", d, idxName, j));
      if (!ht) return utils::Fail(ht.error());
      hts_[static_cast<size_t>(j)][idxName] = std::move(*ht);
    }
  }
  return {};
}

utils::Status Col::close() {
  std::vector<std::string> failures;
  for (size_t i = 0; i < parts_.size(); ++i) {
    // Waits for readers and writers still inside this partition before its files go away.
    utils::WriterLock lock(parts_[i]->DataLock);
    if (auto st = parts_[i]->Close(); !st) failures.push_back(st.error().message());
    for (auto& [name, ht] : hts_[i]) {
      if (auto st = ht->Close(); !st) failures.push_back(st.error().message());
    }
  }
  // Set even if some files failed to close, so later calls don't use half-closed tables. Insert,
  // read and the updates check this flag under the schema lock, which is not taken here.
  closed_ = true;
  if (!failures.empty()) return utils::Fail(ListText(failures));
  return {};
}

// Takes no locks, so the caller has to keep other users out. Unlike close, it stops at the first
// failure and leaves the remaining files as they were.
utils::Status Col::truncate() {
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (auto st = parts_[i]->Clear(); !st) return st;
    for (auto& [name, ht] : hts_[i]) {
      if (auto st = ht->Clear(); !st) return st;
    }
  }
  return {};
}

// Both indexing and unindexing go through here, so the same document yields the same keys for
// adding and for removing. A path can lead to several values, which gives several entries in one
// index; nulls give none.
void Col::forIndexKeys(const Object& doc, const std::function<void(const std::string&, int64_t)>& fn) {
  for (const auto& [idxName, path] : indexPaths_) {
    for (const Value* v : GetIn(doc, path)) {
      if (v->is_null()) continue;
      fn(idxName, IndexKey(*v));
    }
  }
}

void Col::indexDoc(int64_t id, const Object& doc) {
  forIndexKeys(doc, [&](const std::string& idxName, int64_t key) {
    // Placed by key, so a search for one value needs just one of the index's tables.
    data::HashTable* ht = indexTable(PartOf(key, numParts()), idxName);
    // Held for one Put and released before the next key, so a writer never holds two table locks
    // and can't deadlock with another writer over them.
    std::unique_lock lock(ht->Lock);
    if (auto st = ht->Put(key, id); !st) {
      // The document is already stored at this point, so a failed entry is logged and the write
      // still counts as done.
      dslog::CritNoRepeat("Failed to index document {} in {}: {}", id, ht->file->Path, st.error().message());
    }
  });
}

// Needs the document as it was when indexed, since the keys to remove are worked out from its
// values.
void Col::unindexDoc(int64_t id, const Object& doc) {
  forIndexKeys(doc, [&](const std::string& idxName, int64_t key) {
    data::HashTable* ht = indexTable(PartOf(key, numParts()), idxName);
    std::unique_lock lock(ht->Lock);
    ht->Remove(key, id);
  });
}

utils::Status Col::Index(const std::vector<std::string>& idxPath) {
  // Exclusive for the whole build: no document can change between the walk and the moment the
  // index becomes visible. It is also why the calls below pass false and use the tables without
  // their locks.
  std::unique_lock schema(db_->schemaLock());
  if (closed_) return utils::Fail(kErrClosed);
  if (idxPath.empty()) return utils::Fail(utils::Error("docstore: an index path needs a segment", kErrBadName));
  for (const auto& seg : idxPath) {
    // Segments are checked before they are joined, since they become part of a directory name.
    if (auto st = CheckName(seg, false); !st) return st;
  }
  std::string idxName = JoinIndexPath(idxPath);
  if (indexPaths_.contains(idxName)) return utils::Fail(dberr::New(kErrIndexed, {ListText(idxPath)}));
  std::string idxDir = dir() + "/" + idxName;
  // A failure part-way unregisters the index and removes its directory, or
  // the next opening would take it for an index.
  auto unregister = [&](const utils::Error& err) {
    indexPaths_.erase(idxName);
    for (auto& m : hts_) {
      // A failure may come before all tables were opened, so some maps can lack this name.
      if (auto it = m.find(idxName); it != m.end()) {
        (void)it->second->Close();
        m.erase(it);
      }
    }
    std::error_code ec;
    fs::remove_all(idxDir, ec);
    return utils::Fail(err);
  };
  indexPaths_[idxName] = idxPath;
  if (auto st = MakeDirs(idxDir); !st) return unregister(st.error());
  for (int64_t i = 0; i < numParts(); ++i) {
    auto ht = db_->config().OpenHashTable(fmt::format("{}/{}", idxDir, i));
    if (!ht) return unregister(ht.error());
    hts_[static_cast<size_t>(i)][idxName] = std::move(*ht);
  }
  forEachDoc(
      [&](int64_t id, std::string_view doc) {
        auto obj = DecodeObject(doc);
        // A document that can't be decoded, or holds no object, has nothing to index; true keeps
        // the walk going to the next one.
        if (!obj || !*obj) return true;
        for (const Value* v : GetIn(**obj, idxPath)) {
          if (v->is_null()) continue;
          int64_t key = IndexKey(*v);
          data::HashTable* ht = indexTable(PartOf(key, numParts()), idxName);
          if (auto st = ht->Put(key, id); !st) {
            dslog::CritNoRepeat("Failed to index document {} in {}: {}", id, ht->file->Path, st.error().message());
          }
        }
        return true;
      },
      false);
  return {};
}

// Undoes Index in memory first, then on disk. The exclusive lock makes sure that no writer is
// using a table while it is closed and erased.
utils::Status Col::Unindex(const std::vector<std::string>& idxPath) {
  std::unique_lock schema(db_->schemaLock());
  if (closed_) return utils::Fail(kErrClosed);
  std::string idxName = JoinIndexPath(idxPath);
  if (!indexPaths_.contains(idxName)) return utils::Fail(dberr::New(kErrNotIndexed, {ListText(idxPath)}));
  indexPaths_.erase(idxName);
  for (auto& m : hts_) {
    auto it = m.find(idxName);
    if (it == m.end()) continue;
    (void)it->second->Close();
    m.erase(it);
  }
  std::error_code ec;
  std::string idxDir = dir() + "/" + idxName;
  fs::remove_all(idxDir, ec);
  // The index is already unregistered here, so this error concerns the leftover directory alone.
  if (ec) return utils::Fail(FsError("remove", idxDir, ec));
  return {};
}

std::vector<std::vector<std::string>> Col::AllIndexes() {
  std::shared_lock schema(db_->schemaLock());
  std::vector<std::vector<std::string>> out;
  // Copies the paths, so the caller can use them after the lock is released.
  for (const auto& [name, path] : indexPaths_) out.push_back(path);
  return out;
}

// json is what gets stored and doc is used just for the index keys, so both must describe the same
// document.
IdResult Col::insertEncoded(std::string_view json, const Object& doc) {
  IdResult res;
  auto id = NewDocID();
  if (!id) {
    res.err = id.error();
    return res;
  }
  // Set before the steps that can fail, so a result may carry an id along with an error. Callers
  // have to look at err first.
  res.id = *id;
  std::shared_lock schema(db_->schemaLock());
  if (closed_) {
    res.err = kErrClosed;
    return res;
  }
  data::Partition& p = part(PartOf(res.id, numParts()));
  {
    utils::WriterLock lock(p.DataLock);
    auto phys = p.Insert(res.id, json);
    if (!phys) {
      res.err = phys.error();
      return res;
    }
  }
  // Taken only after DataLock is released. An updater holds the update lock while it waits for
  // DataLock, so waiting the other way round could deadlock.
  UpdateLock u(p, res.id);
  indexDoc(res.id, doc);
  return res;
}

IdResult Col::Insert(const Object& doc) {
  auto json = Encode(doc);
  if (!json) return IdResult{0, json.error()};
  return insertEncoded(*json, doc);
}

IdResult Col::InsertBytes(std::string_view docJS) {
  auto doc = DecodeObject(docJS);
  if (!doc) return IdResult{0, doc.error()};
  static const Object kNone;
  // Text that decodes without error but to no object is stored as it is and indexed like an empty
  // object.
  return insertEncoded(docJS, doc->has_value() ? **doc : kNone);
}

// Inserts under an id given by the caller instead of a new one. It neither takes the schema lock
// nor checks closed_, so both are up to the caller.
utils::Status Col::InsertRecovery(int64_t id, const Object& doc) {
  auto json = Encode(doc);
  if (!json) return utils::Fail(json.error());
  data::Partition& p = part(PartOf(id, numParts()));
  {
    utils::WriterLock lock(p.DataLock);
    if (auto phys = p.Insert(id, *json); !phys) return utils::Fail(phys.error());
  }
  UpdateLock u(p, id);
  indexDoc(id, doc);
  return {};
}

utils::Result<std::string> Col::read(int64_t id, bool placeSchemaLock) {
  // The lock covers the closed_ check and the read together, so a holder of the exclusive lock
  // can't change the collection in between.
  MaybeShared schema(db_->schemaLock(), placeSchemaLock);
  if (closed_) return utils::Fail(kErrClosed);
  data::Partition& p = part(PartOf(id, numParts()));
  utils::ReaderLock lock(p.DataLock);
  return p.Read(id);
}

utils::Result<std::string> Col::ReadByte(int64_t id) { return read(id, true); }

utils::Result<Object> Col::Read(int64_t id) {
  auto bytes = read(id, true);
  if (!bytes) return utils::Fail(bytes.error());
  // Works on a copy after the locks are gone, so slow decoding holds up no writer. The text still
  // has its padding spaces.
  auto doc = DecodeObject(*bytes);
  if (!doc) return utils::Fail(doc.error());
  // A stored text that holds no object reads as an empty one, not as an error.
  return doc->has_value() ? std::move(**doc) : Object{};
}

// Stores json and moves the index entries from the old document to doc, which must not be null.
// Both callers check that.
utils::Status Col::updateEncoded(int64_t id, std::string_view json, const Object* doc) {
  std::shared_lock schema(db_->schemaLock());
  if (closed_) return utils::Fail(kErrClosed);
  data::Partition& p = part(PartOf(id, numParts()));
  // Held from before the data step to after the index step: two writers of
  // one document then reindex in the order they wrote, and no stale entry
  // stays behind. No one waits for it while holding a DataLock.
  UpdateLock u(p, id);
  std::string old;
  {
    utils::WriterLock lock(p.DataLock);
    // The old text must be read before it is overwritten: it is the only source for the index keys
    // to remove.
    auto bytes = p.Read(id);
    if (!bytes) return utils::Fail(bytes.error());
    old = std::move(*bytes);
    if (auto st = p.Update(id, json); !st) return st;
  }
  // The stored document is already replaced; on a decoding failure its old
  // index entries stay.
  auto oldDoc = DecodeObject(old);
  if (!oldDoc) return utils::Fail(oldDoc.error());
  if (oldDoc->has_value()) {
    unindexDoc(id, **oldDoc);
  } else {
    dslog::Noticef("Will not attempt to unindex document {} during update", id);
  }
  // Comes after unindexing. If old and new share a value, their entries are the same key and id,
  // and the reverse order could remove the one just added.
  indexDoc(id, *doc);
  return {};
}

utils::Status Col::Update(int64_t id, const Object* doc) {
  if (!doc) return utils::Fail(dberr::New(kErrNilDoc, {std::to_string(id)}));
  auto json = Encode(*doc);
  if (!json) return utils::Fail(json.error());
  return updateEncoded(id, *json, doc);
}

utils::Status Col::UpdateBytes(int64_t id, std::string_view docJS) {
  auto doc = DecodeObject(docJS);
  if (!doc) return utils::Fail(doc.error());
  // Text without an object is refused here, whereas InsertBytes accepts it.
  if (!doc->has_value()) return utils::Fail(dberr::New(kErrNilDoc, {std::to_string(id)}));
  return updateEncoded(id, docJS, &**doc);
}

// Reads, changes and writes one document as a single step. The callback runs with the schema lock,
// the update lock and the partition's DataLock held, so it must not call back into this
// collection, and it blocks the partition while it runs.
utils::Status Col::UpdateFunc(int64_t id, const std::function<utils::Result<Object>(const Object&)>& update) {
  std::shared_lock schema(db_->schemaLock());
  if (closed_) return utils::Fail(kErrClosed);
  data::Partition& p = part(PartOf(id, numParts()));
  // Held from before the data step to after the index step: two writers of
  // one document then reindex in the order they wrote, and no stale entry
  // stays behind. No one waits for it while holding a DataLock.
  UpdateLock u(p, id);
  Object oldDoc, newDoc;
  {
    utils::WriterLock lock(p.DataLock);
    auto bytes = p.Read(id);
    if (!bytes) return utils::Fail(bytes.error());
    auto decoded = DecodeObject(*bytes);
    // Stored text that can't be decoded ends the call, as there is no object to give to the
    // callback.
    if (!decoded) return utils::Fail(decoded.error());
    if (decoded->has_value()) oldDoc = std::move(**decoded);
    auto updated = update(oldDoc);
    if (!updated) return utils::Fail(updated.error());
    newDoc = std::move(*updated);
    auto json = Encode(newDoc);
    if (!json) return utils::Fail(json.error());
    // The last step that can fail, so an error from the callback or from encoding leaves both the
    // document and its index entries unchanged.
    if (auto st = p.Update(id, *json); !st) return st;
  }
  unindexDoc(id, oldDoc);
  indexDoc(id, newDoc);
  return {};
}

// Like UpdateFunc but on raw text, with the same locks held during the callback. The callback sees
// the stored bytes including the padding spaces. Old text that can't be decoded is no obstacle
// here and merely skips unindexing, so this call can replace a damaged document.
utils::Status Col::UpdateBytesFunc(int64_t id,
                                   const std::function<utils::Result<std::string>(std::string_view)>& update) {
  std::shared_lock schema(db_->schemaLock());
  if (closed_) return utils::Fail(kErrClosed);
  data::Partition& p = part(PartOf(id, numParts()));
  // Held from before the data step to after the index step: two writers of
  // one document then reindex in the order they wrote, and no stale entry
  // stays behind. No one waits for it while holding a DataLock.
  UpdateLock u(p, id);
  std::string old;
  std::optional<Object> newDoc;
  {
    utils::WriterLock lock(p.DataLock);
    auto bytes = p.Read(id);
    if (!bytes) return utils::Fail(bytes.error());
    old = std::move(*bytes);
    auto updated = update(old);
    if (!updated) return utils::Fail(updated.error());
    // Decoded before anything is written, so a callback that returns malformed text changes
    // nothing.
    auto decoded = DecodeObject(*updated);
    if (!decoded) return utils::Fail(decoded.error());
    newDoc = std::move(*decoded);
    if (auto st = p.Update(id, *updated); !st) return st;
  }
  auto oldDoc = DecodeObject(old);
  if (oldDoc && oldDoc->has_value()) {
    unindexDoc(id, **oldDoc);
  } else {
    dslog::Noticef("Will not attempt to unindex document {} during update", id);
  }
  // Empty when the new text holds no object; it is then stored without index entries.
  if (newDoc) indexDoc(id, *newDoc);
  return {};
}

utils::Status Col::Delete(int64_t id) {
  std::shared_lock schema(db_->schemaLock());
  if (closed_) return utils::Fail(kErrClosed);
  data::Partition& p = part(PartOf(id, numParts()));
  // Held from before the data step to after the index step: two writers of
  // one document then reindex in the order they wrote, and no stale entry
  // stays behind. No one waits for it while holding a DataLock.
  UpdateLock u(p, id);
  std::string old;
  {
    utils::WriterLock lock(p.DataLock);
    auto bytes = p.Read(id);
    if (!bytes) return utils::Fail(bytes.error());
    // Kept because the index keys can't be worked out once the record is gone.
    old = std::move(*bytes);
    if (auto st = p.Delete(id); !st) return st;
  }
  auto oldDoc = DecodeObject(old);
  if (!oldDoc) {
    // The document is deleted all the same. Text that decodes to no object had no entries to
    // remove and passes without a notice.
    dslog::Noticef("Will not attempt to unindex document {} during delete", id);
  } else if (oldDoc->has_value()) {
    unindexDoc(id, **oldDoc);
  }
  return {};
}

int64_t Col::approxDocCount(bool placeSchemaLock) {
  MaybeShared schema(db_->schemaLock(), placeSchemaLock);
  if (closed_) return 0;
  int64_t total = 0;
  for (auto& p : parts_) {
    // One partition is locked at a time, so the sum is no snapshot: documents may come and go in
    // those already counted.
    utils::ReaderLock lock(p->DataLock);
    total += p->ApproxDocCount();
  }
  return total;
}

int64_t Col::partDiv(bool placeSchemaLock) {
  // Chooses how many ranges to walk a partition in, aiming at about 4000 documents each. With 8
  // partitions and 80000 documents it is 10000 / 4000 = 2; small or empty collections get 1, since
  // a walk needs at least one range.
  int64_t div = (approxDocCount(placeSchemaLock) / numParts()) / 4000;
  return div == 0 ? 1 : div;
}

void Col::forEachDoc(const DocFun& fun, bool placeSchemaLock) {
  MaybeShared schema(db_->schemaLock(), placeSchemaLock);
  if (closed_) return;
  // Worked out before the loop because the estimate takes the partitions' DataLocks itself. It
  // passes false as the schema lock is held by now, here or by the caller.
  int64_t div = partDiv(false);
  for (auto& p : parts_) {
    utils::ReaderLock lock(p->DataLock);
    for (int64_t i = 0; i < div; ++i) {
      // A callback that returns false ends the whole walk, not just this partition. It runs under
      // the shared DataLock, so it must not write to the collection.
      if (!p->ForEachDoc(i, div, fun)) return;
    }
  }
}

void Col::ForEachDoc(const DocFun& fun) { forEachDoc(fun, true); }

// A page is the same range taken from all partitions, so pages 0 to total - 1 together cover the
// collection. Page sizes vary with how the ids hash.
void Col::ForEachDocInPage(int64_t page, int64_t total, const DocFun& fun) {
  std::shared_lock schema(db_->schemaLock());
  // Bad page numbers visit nothing and report no error.
  if (closed_ || total < 1 || page < 0 || page >= total) return;
  for (auto& p : parts_) {
    utils::ReaderLock lock(p->DataLock);
    if (!p->ForEachDoc(page, total, fun)) return;
  }
}

int64_t Col::ApproxDocCount() { return approxDocCount(true); }

int64_t Col::count(bool placeSchemaLock) {
  MaybeShared schema(db_->schemaLock(), placeSchemaLock);
  if (closed_) return 0;
  int64_t div = partDiv(false);
  int64_t total = 0;
  for (auto& p : parts_) {
    utils::ReaderLock lock(p->DataLock);
    // Counts the ids in the tables without reading any record, which is exact where ApproxDocCount
    // samples. Splitting into ranges keeps each temporary id list short.
    for (int64_t i = 0; i < div; ++i) total += static_cast<int64_t>(p->GetIds(i, div).size());
  }
  return total;
}

int64_t Col::Count() { return count(true); }

std::vector<int64_t> Col::getAllDocIds(bool placeSchemaLock) {
  MaybeShared schema(db_->schemaLock(), placeSchemaLock);
  std::vector<int64_t> ids;
  if (closed_) return ids;
  int64_t div = partDiv(false);
  for (auto& p : parts_) {
    utils::ReaderLock lock(p->DataLock);
    for (int64_t i = 0; i < div; ++i) {
      auto part = p->GetIds(i, div);
      // Ids come out partition by partition in table order, so the list is not sorted.
      ids.insert(ids.end(), part.begin(), part.end());
    }
  }
  return ids;
}

std::vector<int64_t> Col::GetAllDocIds() { return getAllDocIds(true); }

}  // namespace docstore::db
