// A data-structure store in the Redis manner over one LevelDB store: 1024
// numbered databases, each with plain keys (with expiry), hashes, sets,
// sorted sets with signed 64-bit scores and lists. Every kind has a key space
// of its own, so one key can name a hash and a sorted set at once. Each write
// operation is one atomic batch; counts follow the Redis commands of the same
// names.
//
// `Store` and `DB` are safe to share between threads. A store opened with an
// `OpenBudget` may be closed behind its handles while idle and is reopened by
// the next operation, so many stores can be kept with bounded descriptors.
//
// On-disk format (a stored format: never change it in place). Every key
// starts with the database index as 2 bytes big-endian and a type byte; K is
// the user key, L(K) its length as 2 bytes big-endian (keys are 0 to 65535
// bytes), I(v) a signed 64-bit number as 8 bytes big-endian with the sign bit
// flipped (so byte order is numeric order), N a count as 8 bytes big-endian:
//
//   0x01 plain value      db 01 K                 -> value
//   0x02 plain expiry     db 02 K                 -> I(Unix second it expires)
//   0x03 expiry index     db 03 I(second) K       -> empty
//   0x10 hash size        db 10 K                 -> N fields
//   0x11 hash field       db 11 L(K) K field      -> value
//   0x20 set size         db 20 K                 -> N members
//   0x21 set member       db 21 L(K) K member     -> empty
//   0x30 sorted-set size  db 30 K                 -> N members
//   0x31 member score     db 31 L(K) K member     -> I(score)
//   0x32 score order      db 32 L(K) K I(score) member -> empty
//   0x40 list meta        db 40 K                 -> I(head index) N length
//   0x41 list element     db 41 L(K) K I(index)   -> value
//
// A size key exists exactly while its structure has members.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"
#include "utils/leveldb_store.h"

namespace leveldb {
class Cache;
class Logger;
}  // namespace leveldb

namespace utils::ledis {

inline constexpr int kDatabases = 1024;
inline constexpr std::size_t kMaxKeySize = 65535;

inline const Error& kErrInvalidDBIndex = ::utils::ErrorConstant("invalid db index");
// Keys longer than kMaxKeySize; the same value the LevelDB wrapper uses.
inline const Error& kErrKeySize = kErrInvalidKeySize;

struct FVPair {
  std::string Field;
  std::string Value;
  friend bool operator==(const FVPair&, const FVPair&) = default;
};

struct ScorePair {
  int64_t Score = 0;
  std::string Member;
  friend bool operator==(const ScorePair&, const ScorePair&) = default;
};

class Store;

// Caps how many stores of one host have their LevelDB open at once. When an
// open would pass the cap, the least recently used store that no operation is
// using is closed first. The stores share one block cache and write no info
// log, so an open store holds three descriptors (lock, log, manifest) and at
// most twice the write buffer of memtable. Table files are mapped or opened
// per read by LevelDB's own process-wide limiter. LevelDB compacts every
// store on its one background thread, so threads do not grow with stores.
class OpenBudget {
 public:
  struct Limits {
    std::size_t max_open = 64;
    std::size_t write_buffer_bytes = std::size_t{1} << 20;
    std::size_t block_cache_bytes = std::size_t{8} << 20;
  };
  OpenBudget();
  explicit OpenBudget(Limits limits);
  ~OpenBudget();
  OpenBudget(const OpenBudget&) = delete;
  OpenBudget& operator=(const OpenBudget&) = delete;

  const Limits& limits() const { return limits_; }
  std::size_t OpenCount() const;

 private:
  friend class Store;
  void Register(Store* s);
  void Unregister(Store* s);
  // Closes idle stores until one more may open; waits while all are busy.
  void MakeRoomLocked(Store* opening);
  uint64_t Tick() { return tick_.fetch_add(1, std::memory_order_relaxed); }

  const Limits limits_;
  std::unique_ptr<leveldb::Cache> block_cache_;
  std::unique_ptr<leveldb::Logger> null_log_;
  std::atomic<uint64_t> tick_{1};
  // Serialises opens and closes of every store of the budget; taken before a
  // store's state lock, never while holding one.
  mutable std::mutex mu_;
  std::vector<Store*> stores_;  // guarded by mu_
  std::size_t open_ = 0;        // guarded by mu_
};

struct StoreOptions {
  int databases = kDatabases;
  // Expiry of plain keys reads this clock.
  Clock* clock = &RealClock();
  // Null: the store stays open until it is destroyed.
  OpenBudget* budget = nullptr;
  // File layer for tests that inject faults; null is the default one.
  leveldb::Env* env = nullptr;
};

// One numbered database of a store. Absent keys, fields and members give
// nothing and no error. Counts of Del, HDel, SRem and ZRem count distinct
// keys; ZRangeByScore and ZRevRangeByScore take a negative count as no limit
// and a negative offset as an empty result.
class DB {
 public:
  int Index() const { return index_; }

  // Plain keys. Set clears a lifetime; Expire gives 1 when set, 0 when the
  // key is absent; TTL gives the seconds left, -1 without lifetime, -2 absent.
  Status Set(std::string_view key, std::string_view value);
  Result<std::optional<std::string>> Get(std::string_view key);
  Result<int64_t> Del(std::span<const std::string> keys);
  Result<int64_t> Del(std::string_view key);
  Result<int64_t> Expire(std::string_view key, int64_t seconds);
  Result<int64_t> TTL(std::string_view key);

  // Hashes; HGetAll in ascending byte order of the field.
  Result<int64_t> HSet(std::string_view key, std::string_view field, std::string_view value);
  Result<std::optional<std::string>> HGet(std::string_view key, std::string_view field);
  Result<std::vector<FVPair>> HGetAll(std::string_view key);
  Status HMset(std::string_view key, std::span<const FVPair> pairs);
  Result<int64_t> HDel(std::string_view key, std::span<const std::string> fields);
  Result<int64_t> HLen(std::string_view key);
  // Fields removed.
  Result<int64_t> HClear(std::string_view key);
  // Hashes that existed.
  Result<int64_t> HMclear(std::span<const std::string> keys);

  // Sets; SMembers in ascending byte order.
  Result<int64_t> SAdd(std::string_view key, std::span<const std::string> members);
  Result<int64_t> SRem(std::string_view key, std::span<const std::string> members);
  Result<std::vector<std::string>> SMembers(std::string_view key);
  Result<int64_t> SIsMember(std::string_view key, std::string_view member);
  Result<int64_t> SCard(std::string_view key);
  Result<int64_t> SClear(std::string_view key);

  // Sorted sets, ordered by score, then member bytes. Bounds are inclusive;
  // negative ranks count from the end.
  Result<int64_t> ZAdd(std::string_view key, std::span<const ScorePair> pairs);
  Result<std::optional<int64_t>> ZScore(std::string_view key, std::string_view member);
  Result<int64_t> ZRem(std::string_view key, std::span<const std::string> members);
  Result<int64_t> ZCard(std::string_view key);
  Result<int64_t> ZClear(std::string_view key);
  Result<std::vector<ScorePair>> ZRangeByScore(std::string_view key, int64_t min, int64_t max, int offset, int count);
  Result<std::vector<ScorePair>> ZRevRangeByScore(std::string_view key, int64_t min, int64_t max, int offset,
                                                  int count);
  Result<int64_t> ZRemRangeByScore(std::string_view key, int64_t min, int64_t max);
  Result<int64_t> ZRemRangeByRank(std::string_view key, int64_t start, int64_t stop);

  // Lists: the new length; LPush puts each value at the head in turn.
  Result<int64_t> LPush(std::string_view key, std::span<const std::string> values);
  Result<int64_t> RPush(std::string_view key, std::span<const std::string> values);
  // Elements start..stop, inclusive, negative indexes from the end.
  Result<std::vector<std::string>> LRange(std::string_view key, int64_t start, int64_t stop);
  Result<int64_t> LLen(std::string_view key);
  Result<int64_t> LClear(std::string_view key);

 private:
  friend class Store;
  DB(Store* store, int index) : store_(store), index_(index) {}
  // Shared by hashes, sets and sorted sets: size and member key types.
  Result<int64_t> MemberCount(char size_kind, std::string_view key);
  Result<int64_t> RemoveMembersOf(char size_kind, char member_kind, std::string_view key,
                                  std::span<const std::string> members);
  Result<int64_t> ClearMembersOf(char size_kind, char member_kind, std::string_view key);
  // Sets the fields (a repeated one: the last value wins); new fields.
  using FieldView = std::pair<std::string_view, std::string_view>;
  Result<int64_t> SetFields(std::string_view key, std::span<const FieldView> pairs);
  Result<int64_t> Push(std::string_view key, std::span<const std::string> values, bool at_head);
  Result<std::vector<ScorePair>> RangeByScore(std::string_view key, int64_t min, int64_t max, int offset, int count,
                                              bool reverse);

  Store* store_;
  int index_;
};

class Store {
 public:
  // Opens (creating when absent) the store in path.
  static Result<std::unique_ptr<Store>> Open(std::string path, StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The database with that number; kErrInvalidDBIndex outside 0..databases-1.
  Result<DB*> Select(int index);
  const std::string& path() const { return path_; }
  // Whether the LevelDB is open right now (a budget may have closed it).
  bool IsOpen() const;
  // Deletes up to limit plain keys whose lifetime has passed; how many.
  Result<int64_t> PurgeExpired(int64_t limit);

 private:
  friend class DB;
  friend class OpenBudget;
  class Lease;
  class Batch;

  Store(std::string path, StoreOptions options);
  Status OpenLocked();
  Result<Lease> Acquire();
  std::mutex& StripeFor(int db, char kind, std::string_view key);
  std::vector<std::unique_lock<std::mutex>> LockStripes(int db, char kind, const std::vector<std::string_view>& keys);
  Result<int64_t> PurgeExpiredLocked(Lease& lease, int db, int64_t now, int64_t limit);

  const std::string path_;
  const StoreOptions options_;
  std::vector<std::unique_ptr<DB>> dbs_;
  // Read-modify-write of one key runs under its stripe; an operation on
  // several keys takes their stripes in ascending address order.
  std::vector<std::mutex> stripes_;
  // Shared by every operation while it runs; exclusive to open or close.
  mutable std::shared_mutex state_mu_;
  std::unique_ptr<LevelDB> db_;  // guarded by state_mu_
  std::atomic<uint64_t> last_used_{0};
};

// The store as its owners hold it: opened once with 1024 databases and
// database 0 selected.
class LedisDB {
 public:
  explicit LedisDB(std::string path, StoreOptions options = {});
  // Opens once; later calls return the first call's outcome.
  Status InitDB();
  // The selected database; null before a successful InitDB.
  DB* GetDB() const { return db_; }
  Store* store() const { return store_.get(); }
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const StoreOptions options_;
  std::once_flag once_;
  Status status_;
  std::unique_ptr<Store> store_;
  DB* db_ = nullptr;
};

// Opens the store in path with 1024 databases and selects database 0; the
// first error and no wrapper when either fails.
Result<std::unique_ptr<LedisDB>> CreateLedisDB(std::string path, StoreOptions options = {});

}  // namespace utils::ledis
