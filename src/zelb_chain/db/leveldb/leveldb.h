// The chain's store wrapper: plain records and hash records (a key with any
// number of fields) laid over one LevelDB store behind a one-byte index
// prefix, with size limits, raw and bounded iterators, lockable write batches,
// prefix range reads and a prefix range deletion. Every write goes into the
// pending-write overlay (snap.h); the write-outs move it to the store in one
// atomic batch each.
//
// Stored keys (index is the byte 0x00):
//   plain record        index 01 key
//   hash record field   index 02 len(key) as u16 BE, key, ':', field
//   hash start / stop   the field key with an empty field / with ';' for ':'
//
// A `LevelDB` is safe to share between threads once opened, except `Close`.
// An `Iterator` or `RangeLimitIterator` belongs to one thread at a time.
// Lock order: the overlay's lock, then the batch lock; never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include "utils/error.h"
#include "utils/leveldb_key.h"
#include "utils/thread_annotations.h"

namespace leveldb {
class DB;
class Env;
class FilterPolicy;
class Iterator;
}  // namespace leveldb

namespace utils {
class LevelDB;
}

namespace zelb_chain::db::leveldb {

using utils::Error;
using utils::Result;
using utils::Status;
// A read's outcome: no value, or a value that may be empty.
using Value = std::optional<std::string>;

inline constexpr int LevelDbType = 0;
inline constexpr int LevelTempDbType = 1;
inline constexpr int defaultFilterBits = 10;

inline constexpr uint8_t NoneType = 0;
inline constexpr uint8_t KVType = 1;
inline constexpr uint8_t HashType = 2;
inline constexpr uint8_t HSizeType = 3;
inline constexpr char hashStartSep = ':';
inline constexpr char hashStopSep = ';';
// Index of database 0 as an unsigned varint: the one byte every stored key
// begins with.
inline constexpr std::string_view indexVarBuf{"\x00", 1};
// Index prefix and KVType: the head of every plain stored key.
inline constexpr std::string_view kKVHead{"\x00\x01", 2};

inline constexpr std::size_t MaxKeySize = 1024;
inline constexpr std::size_t MaxHashFieldSize = 1024;
inline constexpr std::size_t MaxValueSize = std::size_t{1} << 30;  // itself accepted

inline const Error& errKeySize = utils::kErrInvalidKeySize;
inline const Error& errHashFieldSize = ::utils::ErrorConstant("invalid hash field size");
inline const Error& errValueSize = utils::kErrInvalidValueSize;
inline const Error& errHashKey = ::utils::ErrorConstant("invalid hash key");
// Worded as the store's own not-found error; a read failing so is a missing key.
inline const Error& ErrNotFound = ::utils::ErrorConstant("leveldb: not found");
inline const Error& kErrKeyTooSmall = ::utils::ErrorConstant("key is too small");
inline const Error& kErrInvalidDBIndex = ::utils::ErrorConstant("invalid db index");
inline const Error& kErrKVKey = ::utils::ErrorConstant("errKVKey");
// A stored batch that does not decode.
inline const Error& kErrBatchTooSmall = ::utils::ErrorConstant("malformed WriteBatch (too small)");
inline const Error& kErrBatchPut = ::utils::ErrorConstant("bad WriteBatch Put");
inline const Error& kErrBatchDelete = ::utils::ErrorConstant("bad WriteBatch Delete");
inline const Error& kErrBatchTag = ::utils::ErrorConstant("unknown WriteBatch tag");
inline const Error& kErrBatchCount = ::utils::ErrorConstant("WriteBatch has wrong count");

// When a full write-out empties the overlay.
enum class Emptying { None, AfterSuccess, Always };

struct KVPair {
  std::string Key;
  leveldb::Value Value;
};
// A plain record to set, key and value borrowed from the caller.
struct KVView {
  std::string_view Key;
  std::string_view Value;
};
struct FVPair {
  std::string Field;
  std::string Value;
  friend bool operator==(const FVPair&, const FVPair&) = default;
};
struct KFPair {
  std::string Key;
  std::vector<std::string> Fields;
};
struct KFVPair {
  std::string Key;
  std::vector<FVPair> Values;
};

// Range types: bit 0 opens the minimum, bit 4 the maximum.
inline constexpr uint8_t RangeClose = 0;
inline constexpr uint8_t RangeLOpen = 1;
inline constexpr uint8_t RangeROpen = 16;
inline constexpr uint8_t RangeOpen = 17;
inline constexpr int IteratorForward = 0;
inline constexpr int IteratorBackward = 1;

struct Range {
  std::optional<std::string> Min;
  std::optional<std::string> Max;
  uint8_t Type = RangeClose;
};
struct Limit {
  int64_t Offset = 0;
  int64_t Count = -1;  // negative: no limit
};
// Bounds of NewIteratorWithOption, both encoded as plain stored keys.
struct KeyRange {
  std::string Start;
  std::string Limit;
};

// The store's status as an error: ErrNotFound for a missing key.
Error FromStatus(const ::leveldb::Status& s);

// Bytes joined from parts for one read, on the stack when they fit: a
// read's key needs no allocation.
class JoinedKey {
 public:
  JoinedKey(std::initializer_list<std::string_view> parts);
  JoinedKey(const JoinedKey&) = delete;
  JoinedKey& operator=(const JoinedKey&) = delete;
  operator std::string_view() const { return view_; }

 private:
  char buf_[128];
  std::string heap_;
  std::string_view view_;
};

// Key codecs. Encoders do not validate.
std::string EncodeKVKey(std::string_view key);
std::string EncodeHashKey(std::string_view key, std::string_view field);
std::string HashStartKey(std::string_view key);
std::string HashStopKey(std::string_view key);
Result<std::size_t> checkKeyIndex(std::string_view stored);
Result<std::string> DecodeKVKey(std::string_view stored);
Result<uint8_t> GetKeyType(std::string_view stored);
struct HashKey {
  std::string Key;
  std::string Field;
};
Result<HashKey> HDecodeHashKey(std::string_view stored);

// An iterator of the store, optionally bounded: LevelDB itself has no upper
// bound, so Valid checks both bounds.
class Iterator {
 public:
  Iterator(std::unique_ptr<::leveldb::Iterator> it, std::optional<std::string> start = {},
           std::optional<std::string> limit = {});
  ~Iterator();
  Iterator(Iterator&&) noexcept;
  Iterator& operator=(Iterator&&) noexcept;

  bool Valid() const;
  bool First();
  bool Last();
  bool Next();
  bool Prev();
  bool Seek(std::string_view key);
  std::string_view Key() const;
  std::string_view Value() const;
  Status Error() const;
  void Release();
  // The value stored under exactly key, none otherwise.
  leveldb::Value Find(std::string_view key);

 private:
  std::unique_ptr<::leveldb::Iterator> it_;
  std::optional<std::string> start_;  // included
  std::optional<std::string> limit_;  // excluded
};

class RangeLimitIterator {
 public:
  RangeLimitIterator(leveldb::Iterator it, Range r, Limit l, int direction);
  bool Valid() const;
  void Next();
  leveldb::Iterator& Iterator() { return it_; }

 private:
  leveldb::Iterator it_;
  Range r_;
  Limit l_;
  int64_t step_ = 0;
  int direction_;
};

// A batch shared between threads (the store's own) is held with
// BatchHold; one from NewBatch belongs to its caller, who holds it the same
// way while using it (an uncontended lock), so the analysis checks both.
class Batch {
 public:
  // writes, when given, is raised after each commit, stores before and
  // after it.
  Batch(::leveldb::DB* db, std::atomic<uint64_t>* writes = nullptr, std::atomic<uint64_t>* stores = nullptr)
      : db_(db), writes_(writes), stores_(stores) {}
  void Put(std::string_view key, std::string_view value) REQUIRES(l_);
  void Delete(std::string_view key) REQUIRES(l_);
  // Replaces the records with those of the store's serialized batch form:
  // 8-byte sequence, 4-byte count (both little-endian), then per record a
  // tag (1 put, 0 delete) and varint32-prefixed key (and value).
  Status Load(std::string_view data) REQUIRES(l_);
  // Writes atomically without a forced sync; the records stay.
  Status Commit() REQUIRES(l_);
  // The same for records encoded elsewhere, in place of its own; the batch
  // is to be held.
  Status CommitRecords(::leveldb::WriteBatch& records) REQUIRES(l_);
  Status Write() REQUIRES(l_) { return Commit(); }
  // The batch's own mutex; Unlock clears the records.
  void Lock() ACQUIRE(l_);
  void Unlock() RELEASE(l_);
  uint64_t Count() const REQUIRES(l_) { return count_; }
  void Clear() REQUIRES(l_);
  // For annotations that name the batch's lock.
  utils::Mutex& Mu() RETURN_CAPABILITY(l_) { return l_; }

 private:
  ::leveldb::DB* db_;
  std::atomic<uint64_t>* writes_;
  std::atomic<uint64_t>* stores_;
  utils::Mutex l_;
  ::leveldb::WriteBatch batch_ GUARDED_BY(l_);
  uint64_t count_ GUARDED_BY(l_) = 0;
};

// Holds a batch for a write-out; declared after the overlay's lock, so it
// lets the batch go first.
class SCOPED_CAPABILITY BatchHold {
 public:
  explicit BatchHold(Batch& b) ACQUIRE(b.Mu()) : b_(b) { b_.Lock(); }
  ~BatchHold() RELEASE() { b_.Unlock(); }
  BatchHold(const BatchHold&) = delete;
  BatchHold& operator=(const BatchHold&) = delete;

 private:
  Batch& b_;
};

class LeveldbSnap;

// A write-out's records encoded ahead by LeveldbSnap::Prepare, beside other
// work; taken by the write-out only while that overlay has not changed.
class PreparedWrite {
 public:
  bool Made() const { return snap_ != nullptr; }
  // The records in the store's serialized batch form, as Batch::Load reads
  // it (sequence 0): a copy that can be written elsewhere and replayed.
  std::string Records() const;

 private:
  friend class LeveldbSnap;
  void Put(std::string_view key, std::string_view value) {
    batch_.Put(::leveldb::Slice(key.data(), key.size()), ::leveldb::Slice(value.data(), value.size()));
  }
  void Delete(std::string_view key) { batch_.Delete(::leveldb::Slice(key.data(), key.size())); }

  const LeveldbSnap* snap_ = nullptr;  // the overlay it was made from
  uint64_t writes_ = 0;                // that overlay's write count then
  ::leveldb::WriteBatch batch_;
};

struct OpenOptions {
  ::leveldb::Env* env = nullptr;  // tests inject faults here
  std::function<void(::leveldb::Options&)> tune{};
};

class LevelDB {
 public:
  // Opens (creating) the store at path with a Bloom filter of
  // defaultFilterBits bits per key, and installs a fresh overlay.
  static Result<std::unique_ptr<LevelDB>> Open(const std::string& path, OpenOptions options = {});
  ~LevelDB();
  LevelDB(const LevelDB&) = delete;
  LevelDB& operator=(const LevelDB&) = delete;

  // Plain records.
  Status Set(std::string_view key, std::string_view value);
  // Set that takes the value over instead of copying it (large values).
  Status SetValue(std::string_view key, std::string value);
  Status Save(std::string_view key, const leveldb::Value& value);
  // No value for a missing key; other store failures are returned.
  Result<leveldb::Value> Get(std::string_view key);
  Result<leveldb::Value> Find(std::string_view key) { return Get(key); }
  Result<int> Exists(std::string_view key);
  // False only when no plain record's key begins with prefix, pending
  // writes and removals included (one store seek).
  Result<bool> MayHoldPrefix(std::string_view prefix);
  Result<bool> CheckHashExist(std::string_view key);
  Result<std::vector<leveldb::Value>> MGet(const std::vector<std::string>& keys);
  // Get of head ‖ key for each key, without a key string per read; fails
  // as a whole when one read or key fails.
  Result<std::vector<leveldb::Value>> GetJoined(std::string_view head, std::span<const std::string_view> keys);
  // Set of head ‖ key for each pair in turn, the overlay's lock taken once
  // and no key string per pair: a bad pair is not set, the others are, and
  // the first bad pair's error is returned.
  Status SetJoined(std::string_view head, std::span<const KVView> pairs);
  // Pairs before an invalid one stay pending.
  Status MSet(const std::vector<KVPair>& pairs);
  Status Del(const std::vector<std::string>& keys);
  // Del of head ‖ key for each key, without a string per key.
  Status DelJoined(std::string_view head, const std::vector<std::string_view>& keys);
  Status Remove(std::string_view key);
  std::string GetEncodeKVKey(std::string_view key) const { return EncodeKVKey(key); }

  // Hash records.
  Result<int> HSet(std::string_view key, std::string_view field, std::string_view value);
  // A field the store lacks gives ErrNotFound; a pending removal no value.
  Result<leveldb::Value> HGet(std::string_view key, std::string_view field);
  Result<std::vector<leveldb::Value>> HMget(std::string_view key, const std::vector<std::string>& fields);
  Status HMset(std::string_view key, const std::vector<FVPair>& pairs);
  Status HKMset(const std::vector<KFVPair>& records);
  std::vector<std::vector<leveldb::Value>> HKMget(const std::vector<KFPair>& records);
  // Fields in ascending byte order, pending writes and removals applied.
  Result<std::vector<FVPair>> HGetAll(std::string_view key);
  Status HDel(std::string_view key, const std::vector<std::string>& fields);
  Status HClear(std::string_view key);
  std::string HEncodeHashKey(std::string_view key, std::string_view field) const { return EncodeHashKey(key, field); }

  // Iterators over the store alone: pending writes are not seen.
  leveldb::Iterator NewIterator();
  leveldb::Iterator NewIteratorWithOption(const KeyRange& range, const ::leveldb::ReadOptions& options = {});
  leveldb::RangeLimitIterator RangeLimitIterator(std::optional<std::string> min, std::optional<std::string> max,
                                                  uint8_t type, int64_t offset, int64_t count);

  // Every plain record whose key begins with prefix, pending data applied;
  // a failed store scan is an error.
  Result<std::map<std::string, leveldb::Value>> WrapLevelDBPrekeyRange(std::string_view prefix);
  // Deletes from the store, past the overlay, every stored key beginning with
  // the given stored bytes, in batches of at most kDelRangeBatch records;
  // `batches`, when given, receives each batch's record count.
  Result<boost::multiprecision::cpp_int> LevelDBDelInRange(std::string_view prefix,
                                                           std::vector<uint64_t>* batches = nullptr);
  static constexpr uint64_t kDelRangeBatch = 20'000;
  // The same for every stored key beginning with none of the given stored
  // bytes: the kept ranges stay as they are.
  Result<boost::multiprecision::cpp_int> LevelDBDelAllBut(std::span<const std::string> keep,
                                                          std::vector<uint64_t>* batches = nullptr);

  std::unique_ptr<Batch> NewBatch();
  Batch& GetKvBatch() { return *kvBatch_; }
  // For reads and iterators: a write made through it is not seen by reads
  // of keys the last write-outs wrote, which are answered from memory.
  ::leveldb::DB* GetDB() const { return db_; }
  LeveldbSnap& GetSnap() { return *snap_; }
  const std::string& path() const { return path_; }
  void Close();

  // Overlay and write-outs.
  std::unique_ptr<LeveldbSnap> SetSnap();
  void ResetSnap();
  uint64_t GetSeq() const;
  // The overlay's count of writes (LeveldbSnap::writes), the store's own
  // included.
  uint64_t Writes() const;
  // Writes the named plain keys' pending writes and removals; others stay.
  Status Commit(const std::vector<std::string>& keys);
  // As Commit with the caller's prefix in front of each key (an empty prefix
  // takes full stored keys).
  Status CommitPrefix(std::string_view prefix, const std::vector<std::string>& keys);
  // One batch: the plain pairs written past the overlay (a pair of none as
  // empty), then the named keys as Commit takes them. Once it is written the
  // pairs' keys have nothing pending. A bad pair: nothing is written.
  Status CommitWith(const std::vector<KVPair>& pairs, const std::vector<std::string>& keys);
  // The same with the pairs' bytes borrowed from the caller.
  Status CommitWith(std::span<const KVView> pairs, const std::vector<std::string>& keys);
  // Every pending entry of the plain families named, deletes before puts.
  Status CommitPrekSnap(const std::vector<std::string>& prefixes);
  // Everything pending, then the extra pairs as plain records, in one batch;
  // through `ahead` when it was prepared with the same extra pairs and
  // nothing pending changed since.
  Status StoreSnap(const std::vector<KVPair>& extra, Emptying emptying, PreparedWrite* ahead = nullptr);
  // Encodes that batch into `ahead` without writing it.
  void PrepareSnap(PreparedWrite& ahead, const std::vector<KVPair>& extra) const;
  // The calling thread's writes to the overlay from now on can be undone
  // (LeveldbSnap::BeginUndo); false when that is open already.
  bool BeginUndo();
  Status UndoWrites();
  void EndUndo();
  // LeveldbSnap's UndoId, JoinUndo and LeaveUndo.
  uint64_t UndoId() const;
  void JoinUndo(uint64_t id);
  void LeaveUndo(uint64_t id);

 private:
  LevelDB() = default;
  Status commit(std::string_view prefix, const std::vector<std::string>& keys,
                std::span<const KVView> pairs = {});
  // Deletes, past the overlay, every key of `it` that `drop` takes.
  Result<boost::multiprecision::cpp_int> delWhere(leveldb::Iterator& it,
                                                  const std::function<bool(std::string_view)>& drop,
                                                  std::vector<uint64_t>* batches);

  std::string path_;
  std::unique_ptr<const ::leveldb::FilterPolicy> filter_;  // outlives store_
  std::unique_ptr<utils::LevelDB> store_;
  ::leveldb::DB* db_ = nullptr;
  std::unique_ptr<Batch> kvBatch_;
  std::unique_ptr<Batch> hashBatch_;  // made beside kvBatch; unused
  std::unique_ptr<LeveldbSnap> snap_;
};

}  // namespace zelb_chain::db::leveldb
