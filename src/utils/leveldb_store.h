// `LevelDB` wraps one embedded ordered key-value store and lays plain entries,
// maps, lists, lists per map member and two-level maps over its key space with
// the layouts of leveldb_key.h, plus exclusive transactions built on a
// store-wide write lock.
//
// A `LevelDB` is safe to share between threads once opened, except `Close`,
// which must not run while other calls are in flight. A `Transaction` belongs
// to the thread that opened it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"
#include "utils/leveldb_key.h"

namespace leveldb {
class DB;
class Env;
struct Options;
}  // namespace leveldb

namespace utils {

// A read of an absent key. The text is the one the store itself prints.
inline const Error& kErrNotFound = ::utils::ErrorConstant("NotFound: ");
// Any call on a wrapper that was never opened, failed to open, or was closed.
inline const Error& kErrStoreClosed = ::utils::ErrorConstant("store is not open");
// Commit or a read after the transaction was committed or discarded.
inline const Error& kErrTransactionDone = ::utils::ErrorConstant("transaction is already closed");

// Paced removal defaults, used when a caller passes 0.
inline constexpr std::size_t DBRemoveNum = 100;
inline constexpr std::chrono::nanoseconds DBRemoveInterval = std::chrono::seconds(1);

// Result row of the listings; a listing fills only the fields its kind has.
struct DBItem {
  std::string Index;  // 8-byte big-endian list position
  std::string Key;    // map member
  std::string Value;
};

// Input row of `SaveMapMore`.
struct KVPair {
  bool Add = true;  // false deletes the member
  std::string Key;
  std::string Value;
};

// Every key under a prefix and its value, in ascending key order.
struct KeyValueLists {
  std::vector<std::string> keys;
  std::vector<std::string> values;
};

struct LevelDBOptions {
  // The paced removals wait through it between passes.
  Clock* clock = &RealClock();
  // Largest value a write accepts; tests lower it to check the limit cheaply.
  std::size_t max_value_size = MaxValueSize;
  // File layer of the store; null is the default one. Tests inject faults here.
  leveldb::Env* env = nullptr;
  // Adjusts the store's options just before the open (caches, buffers, the
  // info log); hosts that keep many stores open bound their memory here.
  std::function<void(leveldb::Options&)> tune{};
};

class LevelDB {
 public:
  class Transaction;

  explicit LevelDB(std::string path, LevelDBOptions options = {});
  ~LevelDB();
  LevelDB(const LevelDB&) = delete;
  LevelDB& operator=(const LevelDB&) = delete;

  // Opens the store once, creating its directory (mode 0700) when absent.
  // A later call does nothing and reports no error; after a failed open the
  // operations keep failing with kErrStoreClosed.
  Status InitDB();
  // The store handle, null when not open. Writes made through it bypass the
  // write lock, so they are not held off by an open transaction.
  leveldb::DB* GetDB() const { return db_.get(); }
  // Waits for an open transaction, then closes the store.
  void Close();
  const std::string& path() const { return path_; }

  // Exclusive: holds the write lock until committed or discarded, so no other
  // write of this wrapper runs meanwhile. Do not call the wrapper's write
  // operations from the thread holding a transaction.
  Result<Transaction> OpenTransaction();

  // Plain entries.
  Status Save(std::string_view id, std::string_view value);
  Result<std::string> Find(std::string_view id);
  // Find into the caller's buffer, which keeps its capacity across reads: no
  // fresh string per read. `value` is left unspecified on failure.
  Status FindInto(std::string_view id, std::string& value);
  Status Remove(std::string_view id);
  // False only when the entry is absent; any other failure counts as present.
  bool CheckHashExist(std::string_view id);
  // True when absent, false when present.
  Result<bool> CheckNullDB(std::string_view id);

  // Deletes every key that begins with B(name): the plain entry and every map,
  // list and two-level map stored under name. Failed deletions are skipped.
  Status Tags(std::string_view name);
  // Every key that begins with B(name) with its value.
  Result<KeyValueLists> FindPrefixKeyAll(std::string_view name);
  // One line per entry: key [b b ...] value [b b ...] (bytes in decimal).
  Status PrintAll(std::ostream& out);
  Status PrintAll();

  // Maps.
  Status SaveMap(std::string_view name, std::string_view member, std::string_view value);
  Result<std::string> FindMap(std::string_view name, std::string_view member);
  // All additions and deletions in one atomic batch.
  Status SaveMapMore(std::string_view name, std::span<const KVPair> pairs);
  // Members in built-key order: Key, Value.
  Result<std::vector<DBItem>> FindMapAllToList(std::string_view name);
  Status RemoveMapByKey(std::string_view name, std::string_view member);
  // Paced removal of every member (see PacedRemove below).
  Status RemoveMapByDbKey(std::string_view name, std::size_t num, std::chrono::nanoseconds interval);

  // Lists; positions start at 1.
  Result<uint64_t> SaveList(std::string_view name, std::string_view value);
  // Elements in position order: Index (the key bytes after B(name) ‖ 0x03,
  // the 8-byte position for elements written by SaveList), Value.
  Result<std::vector<DBItem>> FindList(std::string_view name);

  // Lists kept per map member.
  // Creates the member entry with value when absent; an empty value only
  // creates the member and returns position 0.
  Result<uint64_t> SaveMapInList(std::string_view name, std::string_view member, std::string_view value);
  Status UpdateMapInListByIndex(std::string_view name, std::string_view member, uint64_t position,
                                std::string_view value);
  Result<std::string> FindMapInListByIndex(std::string_view name, std::string_view member, uint64_t position);
  // Member entry, counter and elements in one transaction.
  Status RemoveMapInListByKey(std::string_view name, std::string_view member);
  // Counter, then paced removal of the elements; the member entry stays.
  Status RemoveMapInListByKeyInterval(std::string_view name, std::string_view member, std::size_t num,
                                      std::chrono::nanoseconds interval);
  // The member must exist; the counter is not changed.
  Status RemoveMapInListByIndex(std::string_view name, std::string_view member, uint64_t position);
  Result<std::vector<DBItem>> FindMapInListAllKeyToList(std::string_view name);
  // Elements in position order: Index, Key (member as passed), Value.
  Result<std::vector<DBItem>> FindMapInListKeyList(std::string_view name, std::string_view member);
  Result<uint64_t> FindMapInListCount(std::string_view name, std::string_view member);

  // Two-level maps.
  Status SaveMapInMap(std::string_view name, std::string_view outer, std::string_view inner,
                      std::string_view value);
  Result<std::string> FindMapInMapByKeyIn(std::string_view name, std::string_view outer, std::string_view inner);
  Status RemoveMapInMapByKeyIn(std::string_view name, std::string_view outer, std::string_view inner);
  Status RemoveMapInMapByKeyOutInterval(std::string_view name, std::string_view outer, std::size_t num,
                                        std::chrono::nanoseconds interval);

 private:
  Status CheckValue(std::string_view value) const;
  Result<std::string> Get(std::string_view key);
  Status GetInto(std::string_view key, std::string& value);
  Status Put(std::string_view key, std::string_view value);
  Status Delete(std::string_view key);
  Result<std::vector<DBItem>> ListMembers(std::string_view prefix);
  // Deletes the keys under prefix in passes of num (0: DBRemoveNum), waiting
  // interval (0: DBRemoveInterval) between passes, until a pass finds none.
  // Runs in the caller's thread; the write lock is held per pass only.
  Status PacedRemove(std::string_view prefix, std::size_t num, std::chrono::nanoseconds interval);

  const std::string path_;
  const LevelDBOptions options_;
  std::once_flag init_once_;
  std::unique_ptr<leveldb::DB> db_;
  // Serialises every write and spans each transaction; guards no data of its
  // own but the store's contents between a transaction's reads and commit.
  std::mutex write_mu_;
  // Held shared by the reads that run outside write_mu_; the open and Close
  // take it alone, so closing never pulls the database from under a read.
  std::shared_mutex open_mu_;
  // Set by Close before it waits for open_mu_: new reads end at once, so a
  // stream of readers cannot keep Close waiting.
  std::atomic<bool> closing_{false};
};

// Reads see the store plus this transaction's own pending writes; Commit
// applies all of them as one batch. Destroying an uncommitted transaction
// discards it. Movable, not copyable.
class LevelDB::Transaction {
 public:
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;
  ~Transaction() = default;  // the lock's release is the discard

  Result<std::string> Get(std::string_view key);
  Status GetInto(std::string_view key, std::string& value);
  void Put(std::string_view key, std::string_view value);
  void Delete(std::string_view key);
  Status Commit();
  void Discard();

 private:
  friend class LevelDB;
  Transaction(leveldb::DB* db, std::unique_lock<std::mutex> lock) : db_(db), lock_(std::move(lock)) {}

  leveldb::DB* db_;
  std::unique_lock<std::mutex> lock_;
  // Pending writes by key; nullopt marks a delete.
  std::map<std::string, std::optional<std::string>, std::less<>> pending_;
};

// Opens the store in path (creating it when absent) with the store's default
// options; the store's error and no wrapper when it fails.
Result<std::unique_ptr<LevelDB>> CreateLevelDB(std::string path, LevelDBOptions options = {});

// `CreateLedisDB` and `LedisDB`, the Redis-like store opened over such a
// store (numbered databases), are in utils/ledis/ledis.h.

}  // namespace utils
