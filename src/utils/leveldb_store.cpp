/*
 * Stores entries, maps, lists and nested maps in one LevelDB database by turning names and members
 * into byte keys whose shared prefixes make range scans possible. InitDB has to succeed first;
 * until then db_ is null and operations answer kErrStoreClosed. Single writes take write_mu_ for
 * one call, while a Transaction keeps that mutex from its opening to its commit or discard, so a
 * read followed by a write cannot interleave with another writer. Reads outside a transaction take
 * only open_mu_, shared, so they run beside an open transaction and see committed data alone.
 * Scans go through ForEachUnder, and errors from the store pass through FromStatus, so callers can
 * compare against kErrNotFound.
 */
#include "utils/leveldb_store.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace utils {
namespace {

// Both conversions borrow the bytes without copying, so the result is valid only while its source
// lives and stays unchanged.
leveldb::Slice ToSlice(std::string_view v) { return {v.data(), v.size()}; }
std::string_view ToView(const leveldb::Slice& s) { return {s.data(), s.size()}; }

// Call it only with a failed status: an OK one would also become an Error. Not-found is mapped to
// the shared constant because callers tell absence from real failures by comparing with
// kErrNotFound.
Error FromStatus(const leveldb::Status& s) { return s.IsNotFound() ? kErrNotFound : Error(s.ToString()); }

// Creates dir and any missing parent with mode 0700: the store holds the
// node's data, which no other user should read.
Status MakeDirs(const std::string& dir) {
  // Starting at 1 skips the root slash, which would otherwise give an empty name. For "/var/db"
  // the cuts fall at 4 and 7, making "/var" and then "/var/db". The end of the string counts as a
  // cut, so no trailing slash is needed.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    // EEXIST is the normal case for parents that are already there; they keep the mode they have.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail("mkdir " + part + ": " + std::strerror(errno));
    }
  }
  return {};
}

// Calls f(key, value) for every key that begins with prefix, in ascending
// order, until f returns false. The range ends before LeveldbPrefixEnd(prefix),
// or at the end of the store for a prefix of only 0xFF bytes.
template <typename F>
Status ForEachUnder(leveldb::DB* db, std::string_view prefix, F&& f) {
  const std::string end = LeveldbPrefixEnd(prefix);
  // The iterator reads the store as it was when created, which is why callers may delete the keys
  // they are visiting without disturbing the walk.
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(ToSlice(prefix)); it->Valid(); it->Next()) {
    if (!end.empty() && it->key().compare(ToSlice(end)) >= 0) break;
    // Both views point into the iterator and die at the next step, so f must copy whatever it
    // keeps.
    if (!f(ToView(it->key()), ToView(it->value()))) break;
  }
  // An iterator also turns invalid on a read error, so leaving the loop does not prove that the
  // range was finished; only the status tells the two apart.
  if (auto s = it->status(); !s.ok()) return Fail(FromStatus(s));
  return {};
}

void PrintBytes(std::ostream& out, std::string_view bytes) {
  out << '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out << ' ';
    // The inner cast keeps bytes from 0x80 up positive where char is signed: 0xFF prints as 255,
    // not 4294967295. The outer one makes the stream print a number instead of a character.
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
  }
  out << ']';
}

}  // namespace

// ---- Transaction ----

Result<std::string> LevelDB::Transaction::Get(std::string_view key) {
  // Owning the lock doubles as the "still open" flag: Commit, Discard and moving from the
  // transaction all give it up.
  if (!lock_.owns_lock()) return Fail(kErrTransactionDone);
  // Pending writes win over the store. A pending delete answers kErrNotFound even though the store
  // still holds the key until Commit.
  if (auto it = pending_.find(key); it != pending_.end()) {
    if (!it->second) return Fail(kErrNotFound);
    return *it->second;
  }
  std::string value;
  if (auto s = db_->Get(leveldb::ReadOptions(), ToSlice(key), &value); !s.ok()) return Fail(FromStatus(s));
  return value;
}

void LevelDB::Transaction::Put(std::string_view key, std::string_view value) {
  // With no error to return, a write after the end is dropped; a Commit that follows it reports
  // kErrTransactionDone.
  if (!lock_.owns_lock()) return;
  // There is one slot per key, so the last operation wins: a Put followed by a Delete of the same
  // key commits just the delete.
  pending_.insert_or_assign(std::string(key), std::optional<std::string>(std::in_place, value));
}

void LevelDB::Transaction::Delete(std::string_view key) {
  if (!lock_.owns_lock()) return;
  pending_.insert_or_assign(std::string(key), std::nullopt);
}

Status LevelDB::Transaction::Commit() {
  if (!lock_.owns_lock()) return Fail(kErrTransactionDone);
  // A batch is applied as a whole or not at all, which is what makes the transaction atomic.
  leveldb::WriteBatch batch;
  for (const auto& [key, value] : pending_) {
    if (value) {
      batch.Put(key, *value);
    } else {
      batch.Delete(key);
    }
  }
  const leveldb::Status s = db_->Write(leveldb::WriteOptions(), &batch);
  // The transaction ends whether or not the write succeeded, and the lock is released here. After
  // a failure the pending writes are gone, so a retry must open a new transaction and repeat them.
  Discard();
  if (!s.ok()) return Fail(FromStatus(s));
  return {};
}

void LevelDB::Transaction::Discard() {
  pending_.clear();
  // Unlocking a lock that is not owned throws, so this test is what allows Discard to be called
  // twice or after Commit.
  if (lock_.owns_lock()) lock_.unlock();
}

// ---- LevelDB ----

LevelDB::LevelDB(std::string path, LevelDBOptions options) : path_(std::move(path)), options_(options) {}

// Defined here and not in the header, because deleting the database needs the full leveldb::DB
// type, which the header only forward-declares.
LevelDB::~LevelDB() = default;

Status LevelDB::InitDB() {
  // Only the call that performs the open reports its outcome; a later call
  // does nothing, and a wrapper whose open failed stays closed.
  Status result;
  // Threads arriving during the open wait for it to finish. A failed open returns normally from
  // the lambda, so it uses up the flag too and is not tried again.
  std::call_once(init_once_, [&] {
    if (auto st = MakeDirs(path_); !st) {
      result = st;
      return;
    }
    leveldb::Options opts;
    opts.create_if_missing = true;
    if (options_.env != nullptr) opts.env = options_.env;
    // Runs after the settings above, so the hook can override them, env and create_if_missing
    // included.
    if (options_.tune) options_.tune(opts);
    leveldb::DB* db = nullptr;
    if (auto s = leveldb::DB::Open(opts, path_, &db); !s.ok()) {
      result = Fail(FromStatus(s));
      return;
    }
    // The slow open runs without the lock; it is taken just to publish the pointer, so a read
    // holding it shared sees either null or a fully open store.
    std::unique_lock open(open_mu_);
    db_.reset(db);
  });
  return result;
}

void LevelDB::Close() {
  closing_.store(true, std::memory_order_release);
  // Taking write_mu_ first waits out a running write or transaction, so a thread that holds a
  // transaction would block itself here. closing_ is not reset and the open runs once, so a closed
  // wrapper stays closed.
  std::lock_guard lock(write_mu_);
  std::unique_lock open(open_mu_);
  db_.reset();
}

Result<LevelDB::Transaction> LevelDB::OpenTransaction() {
  std::unique_lock lock(write_mu_);
  if (!db_) return Fail(kErrStoreClosed);
  // The lock moves into the transaction and keeps its raw database pointer valid, since Close
  // needs the same mutex before it can destroy the store. On the error return above, the lock is
  // released at once.
  return Transaction(db_.get(), std::move(lock));
}

// Put does not check sizes itself, so each operation that stores a caller's value has to call this
// first.
Status LevelDB::CheckValue(std::string_view value) const {
  return LeveldbCheckValueSize(value, options_.max_value_size);
}

Result<std::string> LevelDB::Get(std::string_view key) {
  std::string value;
  if (auto st = GetInto(key, value); !st) return Fail(st.error());
  return value;
}

Status LevelDB::GetInto(std::string_view key, std::string& value) {
  if (closing_.load(std::memory_order_acquire)) return Fail(kErrStoreClosed);
  std::shared_lock open(open_mu_);
  // Still needed after the flag test: the store may never have been opened, or Close may have
  // finished while this call waited for the lock.
  if (!db_) return Fail(kErrStoreClosed);
  if (auto s = db_->Get(leveldb::ReadOptions(), ToSlice(key), &value); !s.ok()) return Fail(FromStatus(s));
  return {};
}

Status LevelDB::Put(std::string_view key, std::string_view value) {
  // The mutex also protects db_ here, because Close resets it under write_mu_; writes therefore
  // need no open_mu_. It is not recursive, so code already holding it must go to the database
  // directly.
  std::lock_guard lock(write_mu_);
  if (!db_) return Fail(kErrStoreClosed);
  if (auto s = db_->Put(leveldb::WriteOptions(), ToSlice(key), ToSlice(value)); !s.ok()) return Fail(FromStatus(s));
  return {};
}

Status LevelDB::Delete(std::string_view key) {
  std::lock_guard lock(write_mu_);
  if (!db_) return Fail(kErrStoreClosed);
  // LevelDB does not treat deleting an absent key as an error, so the removals built on this
  // succeed when there was nothing to remove.
  if (auto s = db_->Delete(leveldb::WriteOptions(), ToSlice(key)); !s.ok()) return Fail(FromStatus(s));
  return {};
}

// One put replaces the entry atomically: a failure leaves the old value, never
// an absent entry.
Status LevelDB::Save(std::string_view id, std::string_view value) {
  auto key = LeveldbPlainKey(id);
  if (!key) return Fail(key.error());
  if (auto st = CheckValue(value); !st) return st;
  return Put(*key, value);
}

// The read's one allocation is its value's; one return, so the result is
// built in place.
Result<std::string> LevelDB::Find(std::string_view id) {
  Result<std::string> value(std::in_place);
  if (auto st = FindInto(id, *value); !st) value = Fail(st.error());
  return value;
}

Status LevelDB::FindInto(std::string_view id, std::string& value) {
  // The key of an id of usual length is built on the stack.
  std::array<char, 256> room;
  auto key = LeveldbPlainKeyIn(id, room);
  if (!key) return Fail(key.error());
  // Declared outside the branch because key becomes a view of it and is read after the branch
  // ends. An empty key from the stack attempt is the signal to build the same key on the heap.
  std::string built;
  if (key->empty()) {
    auto heap = LeveldbPlainKey(id);
    if (!heap) return Fail(heap.error());
    built = std::move(*heap);
    key = built;
  }
  return GetInto(*key, value);
}

Status LevelDB::Remove(std::string_view id) {
  auto key = LeveldbPlainKey(id);
  if (!key) return Fail(key.error());
  return Delete(*key);
}

bool LevelDB::CheckHashExist(std::string_view id) {
  auto found = Find(id);
  // A closed store or a rejected id also yields true, so true does not promise that Find will
  // return a value. CheckNullDB hands such errors to the caller instead.
  return found || found.error() != kErrNotFound;
}

Result<bool> LevelDB::CheckNullDB(std::string_view id) {
  auto found = Find(id);
  if (found) return false;
  if (found.error() == kErrNotFound) return true;
  return Fail(found.error());
}

Status LevelDB::Tags(std::string_view name) {
  auto prefix = LeveldbBuildKey(name);
  if (!prefix) return Fail(prefix.error());
  // Held for the whole scan, so no other write of this wrapper can add a key under name midway.
  // The deletions call the database directly, since Delete would lock this mutex again.
  std::lock_guard lock(write_mu_);
  if (!db_) return Fail(kErrStoreClosed);
  return ForEachUnder(db_.get(), *prefix, [&](std::string_view key, std::string_view) {
    // A failed deletion leaves that key; the rest still go.
    (void)db_->Delete(leveldb::WriteOptions(), ToSlice(key));
    return true;
  });
}

Result<KeyValueLists> LevelDB::FindPrefixKeyAll(std::string_view name) {
  if (closing_.load(std::memory_order_acquire)) return Fail(kErrStoreClosed);
  std::shared_lock open(open_mu_);
  auto prefix = LeveldbBuildKey(name);
  if (!prefix) return Fail(prefix.error());
  if (!db_) return Fail(kErrStoreClosed);
  KeyValueLists out;
  // Both lists grow together, so keys[i] belongs to values[i].
  auto st = ForEachUnder(db_.get(), *prefix, [&](std::string_view key, std::string_view value) {
    out.keys.emplace_back(key);
    out.values.emplace_back(value);
    return true;
  });
  if (!st) return Fail(st.error());
  return out;
}

Status LevelDB::PrintAll(std::ostream& out) {
  if (closing_.load(std::memory_order_acquire)) return Fail(kErrStoreClosed);
  // Held until the last entry is written, so a slow output stream delays Close by as long.
  std::shared_lock open(open_mu_);
  if (!db_) return Fail(kErrStoreClosed);
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    out << "key ";
    PrintBytes(out, ToView(it->key()));
    out << " value ";
    PrintBytes(out, ToView(it->value()));
    out << '\n';
  }
  if (auto s = it->status(); !s.ok()) return Fail(FromStatus(s));
  return {};
}

Status LevelDB::PrintAll() { return PrintAll(std::cout); }

// ---- Maps ----

Status LevelDB::SaveMap(std::string_view name, std::string_view member, std::string_view value) {
  auto key = LeveldbMapKey(name, member);
  if (!key) return Fail(key.error());
  if (auto st = CheckValue(value); !st) return st;
  return Put(*key, value);
}

Result<std::string> LevelDB::FindMap(std::string_view name, std::string_view member) {
  auto key = LeveldbMapKey(name, member);
  if (!key) return Fail(key.error());
  return Get(*key);
}

// Member keys are built like every other map write, so the map listings read
// them back. Values are size-checked too: the batch encoding cannot carry
// values of 4 GiB or more.
Status LevelDB::SaveMapMore(std::string_view name, std::span<const KVPair> pairs) {
  auto prefix = LeveldbMapPrefix(name);
  if (!prefix) return Fail(prefix.error());
  // An invalid key or oversized value returns before anything is written, so no pair takes effect.
  // Operations apply in the order given: adding a member and then deleting it in the same call
  // leaves it absent.
  leveldb::WriteBatch batch;
  std::string key;
  for (const KVPair& p : pairs) {
    auto member = LeveldbBuildKey(p.Key);
    if (!member) return Fail(member.error());
    key = *prefix + *member;
    if (p.Add) {
      if (auto st = CheckValue(p.Value); !st) return st;
      batch.Put(key, p.Value);
    } else {
      batch.Delete(key);
    }
  }
  // Taken only once the batch is complete, so encoding many pairs does not hold up other writers.
  std::lock_guard lock(write_mu_);
  if (!db_) return Fail(kErrStoreClosed);
  if (auto s = db_->Write(leveldb::WriteOptions(), &batch); !s.ok()) return Fail(FromStatus(s));
  return {};
}

Result<std::vector<DBItem>> LevelDB::ListMembers(std::string_view prefix) {
  if (closing_.load(std::memory_order_acquire)) return Fail(kErrStoreClosed);
  std::shared_lock open(open_mu_);
  if (!db_) return Fail(kErrStoreClosed);
  std::vector<DBItem> out;
  bool bad_member = false;
  auto st = ForEachUnder(db_.get(), prefix, [&](std::string_view key, std::string_view value) {
    // What follows the prefix is the member in built form; parsing turns it back into the bytes
    // the caller passed.
    auto member = LeveldbParseKey(key.substr(prefix.size()));
    if (!member) {
      // The callback can only stop the scan, not return an error, so the flag carries the reason
      // out. One unreadable member fails the whole listing, and the rows gathered so far are
      // dropped.
      bad_member = true;
      return false;
    }
    out.push_back(DBItem{.Index = {}, .Key = std::string(member->key), .Value = std::string(value)});
    return true;
  });
  if (!st) return Fail(st.error());
  if (bad_member) return Fail(kErrInvalidKeySize);
  return out;
}

Result<std::vector<DBItem>> LevelDB::FindMapAllToList(std::string_view name) {
  auto prefix = LeveldbMapPrefix(name);
  if (!prefix) return Fail(prefix.error());
  return ListMembers(*prefix);
}

Status LevelDB::RemoveMapByKey(std::string_view name, std::string_view member) {
  auto key = LeveldbMapKey(name, member);
  if (!key) return Fail(key.error());
  return Delete(*key);
}

Status LevelDB::RemoveMapByDbKey(std::string_view name, std::size_t num, std::chrono::nanoseconds interval) {
  auto prefix = LeveldbMapPrefix(name);
  if (!prefix) return Fail(prefix.error());
  return PacedRemove(*prefix, num, interval);
}

// ---- Lists ----

Result<uint64_t> LevelDB::SaveList(std::string_view name, std::string_view value) {
  auto counter_key = LeveldbListCounterKey(name);
  if (!counter_key) return Fail(counter_key.error());
  if (auto st = CheckValue(value); !st) return Fail(st.error());
  // The counter is read and advanced under one lock, so two appends cannot get the same position,
  // and one batch stores counter and element together. Each early return below destroys tx, which
  // discards it and releases the lock.
  auto tx = OpenTransaction();
  if (!tx) return Fail(tx.error());
  uint64_t last = 0;
  if (auto counter = tx->Get(*counter_key)) {
    last = LeveldbDecodePosition(*counter);
  } else if (counter.error() != kErrNotFound) {
    return Fail(counter.error());
  }
  // With no counter the first element gets 1; with a stored 4 the next gets 5.
  const uint64_t position = last + 1;
  tx->Put(*counter_key, LeveldbEncodePosition(position));
  // The unchecked dereference relies on LeveldbListCounterKey having accepted the same name above.
  tx->Put(*LeveldbListKey(name, position), value);
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  return position;
}

Result<std::vector<DBItem>> LevelDB::FindList(std::string_view name) {
  if (closing_.load(std::memory_order_acquire)) return Fail(kErrStoreClosed);
  std::shared_lock open(open_mu_);
  auto prefix = LeveldbListPrefix(name);
  if (!prefix) return Fail(prefix.error());
  if (!db_) return Fail(kErrStoreClosed);
  std::vector<DBItem> out;
  auto st = ForEachUnder(db_.get(), *prefix, [&](std::string_view key, std::string_view value) {
    // Big-endian positions make byte order equal numeric order: 255 ends in 00 FF and sorts before
    // 256, which ends in 01 00. Little-endian bytes would put 256 first.
    out.push_back(DBItem{.Index = std::string(key.substr(prefix->size())), .Key = {}, .Value = std::string(value)});
    return true;
  });
  if (!st) return Fail(st.error());
  return out;
}

// ---- Lists per map member ----

Result<uint64_t> LevelDB::SaveMapInList(std::string_view name, std::string_view member, std::string_view value) {
  auto member_key = LeveldbMapKey(name, member);
  if (!member_key) return Fail(member_key.error());
  if (auto st = CheckValue(value); !st) return Fail(st.error());
  auto tx = OpenTransaction();
  if (!tx) return Fail(tx.error());
  // An existing member entry keeps its value. On the first save, a non-empty value is stored
  // twice: as the member entry and as a list element.
  if (auto entry = tx->Get(*member_key); !entry) {
    if (entry.error() != kErrNotFound) return Fail(entry.error());
    tx->Put(*member_key, value);
  }
  // The commit is still needed here, as the member entry may be pending. Returning 0 is
  // unambiguous because real positions start at 1.
  if (value.empty()) {
    if (auto st = tx->Commit(); !st) return Fail(st.error());
    return 0;
  }
  const std::string counter_key = *LeveldbMapInListCounterKey(name, member);
  uint64_t last = 0;
  if (auto counter = tx->Get(counter_key)) {
    last = LeveldbDecodePosition(*counter);
  } else if (counter.error() != kErrNotFound) {
    return Fail(counter.error());
  }
  // Removing an element by index leaves the counter alone, so its position is not reused: after
  // saving 1 to 3 and removing 3, the next is 4. RemoveMapInListByKey deletes the counter, and
  // numbering then restarts at 1.
  const uint64_t position = last + 1;
  tx->Put(counter_key, LeveldbEncodePosition(position));
  tx->Put(*LeveldbMapInListKey(name, member, position), value);
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  return position;
}

Status LevelDB::UpdateMapInListByIndex(std::string_view name, std::string_view member, uint64_t position,
                                       std::string_view value) {
  auto member_key = LeveldbMapKey(name, member);
  if (!member_key) return Fail(member_key.error());
  if (auto st = CheckValue(value); !st) return st;
  const std::string element_key = *LeveldbMapInListKey(name, member, position);
  auto tx = OpenTransaction();
  if (!tx) return Fail(tx.error());
  if (auto entry = tx->Get(*member_key); !entry) return Fail(entry.error());
  // Reading the element first keeps an update from creating one at a position that was never
  // assigned or was removed; such a call gets kErrNotFound. The lock keeps that answer true until
  // the commit.
  if (auto element = tx->Get(element_key); !element) return Fail(element.error());
  tx->Put(element_key, value);
  return tx->Commit();
}

Result<std::string> LevelDB::FindMapInListByIndex(std::string_view name, std::string_view member,
                                                  uint64_t position) {
  auto key = LeveldbMapInListKey(name, member, position);
  if (!key) return Fail(key.error());
  return Get(*key);
}

Status LevelDB::RemoveMapInListByKey(std::string_view name, std::string_view member) {
  auto member_key = LeveldbMapKey(name, member);
  if (!member_key) return Fail(member_key.error());
  const std::string counter_key = *LeveldbMapInListCounterKey(name, member);
  const std::string prefix = *LeveldbMapInListPrefix(name, member);
  auto tx = OpenTransaction();
  if (!tx) return Fail(tx.error());
  // Nothing is checked for existence, so removing an absent member succeeds. The deletes are only
  // queued, each with a copy of its key, so memory use and the time the lock is held grow with the
  // list.
  tx->Delete(*member_key);
  tx->Delete(counter_key);
  // The write lock keeps the store still, so the store's own iterator sees
  // exactly what the transaction would.
  auto st = ForEachUnder(db_.get(), prefix, [&](std::string_view key, std::string_view) {
    tx->Delete(key);
    return true;
  });
  // Returning without a commit drops the queued deletes, so a failed scan removes nothing.
  if (!st) return st;
  return tx->Commit();
}

Status LevelDB::RemoveMapInListByKeyInterval(std::string_view name, std::string_view member, std::size_t num,
                                             std::chrono::nanoseconds interval) {
  auto counter_key = LeveldbMapInListCounterKey(name, member);
  if (!counter_key) return Fail(counter_key.error());
  // The counter and the passes are separate writes, so this is not atomic as RemoveMapInListByKey
  // is. After an error midway the call can be repeated, since deleting the absent counter
  // succeeds.
  if (auto st = Delete(*counter_key); !st) return st;
  return PacedRemove(*LeveldbMapInListPrefix(name, member), num, interval);
}

Status LevelDB::RemoveMapInListByIndex(std::string_view name, std::string_view member, uint64_t position) {
  auto member_key = LeveldbMapKey(name, member);
  if (!member_key) return Fail(member_key.error());
  const std::string element_key = *LeveldbMapInListKey(name, member, position);
  auto tx = OpenTransaction();
  if (!tx) return Fail(tx.error());
  if (auto entry = tx->Get(*member_key); !entry) return Fail(entry.error());
  // The member was checked but the element is not: removing a position that holds nothing
  // succeeds.
  tx->Delete(element_key);
  return tx->Commit();
}

Result<std::vector<DBItem>> LevelDB::FindMapInListAllKeyToList(std::string_view name) {
  // Member entries of these lists are written under LeveldbMapKey, just like plain map entries, so
  // the map listing finds them.
  return FindMapAllToList(name);
}

Result<std::vector<DBItem>> LevelDB::FindMapInListKeyList(std::string_view name, std::string_view member) {
  if (closing_.load(std::memory_order_acquire)) return Fail(kErrStoreClosed);
  std::shared_lock open(open_mu_);
  auto prefix = LeveldbMapInListPrefix(name, member);
  if (!prefix) return Fail(prefix.error());
  if (!db_) return Fail(kErrStoreClosed);
  std::vector<DBItem> out;
  auto st = ForEachUnder(db_.get(), *prefix, [&](std::string_view key, std::string_view value) {
    // The stored key holds only the position after the prefix, so Key is filled from the argument.
    out.push_back(DBItem{
        .Index = std::string(key.substr(prefix->size())), .Key = std::string(member), .Value = std::string(value)});
    return true;
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<uint64_t> LevelDB::FindMapInListCount(std::string_view name, std::string_view member) {
  if (closing_.load(std::memory_order_acquire)) return Fail(kErrStoreClosed);
  std::shared_lock open(open_mu_);
  auto prefix = LeveldbMapInListPrefix(name, member);
  if (!prefix) return Fail(prefix.error());
  if (!db_) return Fail(kErrStoreClosed);
  // Counted by walking the elements, because the counter holds the last position given out: after
  // three saves and one removal it says 3 while two elements remain. The cost grows with the list,
  // and an absent member gives 0.
  uint64_t count = 0;
  auto st = ForEachUnder(db_.get(), *prefix, [&](std::string_view, std::string_view) {
    ++count;
    return true;
  });
  if (!st) return Fail(st.error());
  return count;
}

// ---- Two-level maps ----

Status LevelDB::SaveMapInMap(std::string_view name, std::string_view outer, std::string_view inner,
                             std::string_view value) {
  auto key = LeveldbMapInMapKey(name, outer, inner);
  if (!key) return Fail(key.error());
  if (auto st = CheckValue(value); !st) return st;
  return Put(*key, value);
}

Result<std::string> LevelDB::FindMapInMapByKeyIn(std::string_view name, std::string_view outer,
                                                 std::string_view inner) {
  auto key = LeveldbMapInMapKey(name, outer, inner);
  if (!key) return Fail(key.error());
  return Get(*key);
}

Status LevelDB::RemoveMapInMapByKeyIn(std::string_view name, std::string_view outer, std::string_view inner) {
  auto key = LeveldbMapInMapKey(name, outer, inner);
  if (!key) return Fail(key.error());
  return Delete(*key);
}

Status LevelDB::RemoveMapInMapByKeyOutInterval(std::string_view name, std::string_view outer, std::size_t num,
                                               std::chrono::nanoseconds interval) {
  auto prefix = LeveldbMapInMapPrefix(name, outer);
  if (!prefix) return Fail(prefix.error());
  return PacedRemove(*prefix, num, interval);
}

Status LevelDB::PacedRemove(std::string_view prefix, std::size_t num, std::chrono::nanoseconds interval) {
  if (num == 0) num = DBRemoveNum;
  if (interval == std::chrono::nanoseconds::zero()) interval = DBRemoveInterval;
  // With 250 keys and num 100 the passes delete 100, 100, 50 and 0, with a wait after each of the
  // first three. Keys added under the prefix between passes are deleted as well.
  for (;;) {
    std::size_t deleted = 0;
    {
      std::lock_guard lock(write_mu_);
      // Looked at again in each pass, because the lock was given up during the wait.
      if (!db_) return Fail(kErrStoreClosed);
      Status failed;
      auto st = ForEachUnder(db_.get(), prefix, [&](std::string_view key, std::string_view) {
        if (auto s = db_->Delete(leveldb::WriteOptions(), ToSlice(key)); !s.ok()) {
          failed = Fail(FromStatus(s));
          return false;
        }
        // Counts this deletion and stops the scan once num is reached.
        return ++deleted < num;
      });
      // A Status tests true on success, so this branch means that a deletion did fail. The flag is
      // needed because stopping the scan early leaves st successful.
      if (!failed) return failed;
      if (!st) return st;
    }
    if (deleted == 0) return {};
    // Outside the block above, so the write lock is free during the wait and other writers can get
    // in.
    options_.clock->SleepFor(interval);
  }
}

Result<std::unique_ptr<LevelDB>> CreateLevelDB(std::string path, LevelDBOptions options) {
  auto db = std::make_unique<LevelDB>(std::move(path), options);
  // On failure the unique_ptr destroys the unopened wrapper, and the caller receives just the
  // error.
  if (auto st = db->InitDB(); !st) return Fail(st.error());
  return db;
}

}  // namespace utils
