// The L2 chain's store wrapper over one open LevelDB store: plain records
// under the caller's key unchanged, hash records (a key with any number of
// fields) behind the wrapper's index prefix, size limits, raw and bounded
// iterators, lockable write batches and the pending-write overlay every
// record operation goes through; the commits write the overlay out in one
// atomic batch.
//
// Stored keys:
//   plain record        key
//   hash record field   index 02 len(key) as u16 BE, key, ':', field
//   hash start / stop   the field key with an empty field / with ';' for ':'
//
// The overlay, iterators and batches are the chain store's own
// (zelb_chain/db/leveldb); only the layout and the records differ.
//
// A `LevelDB` is safe to share between threads once opened, except `Close`.
// Lock order: the overlay's lock, then the batch lock; never the reverse.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zelb_chain/db/leveldb/leveldb.h"
#include "zelb_chain/db/leveldb/snap.h"

namespace leveldb {
class DB;
class Env;
class FilterPolicy;
}  // namespace leveldb

namespace zelb_l2::l2_chain::db::leveldb {

namespace chain = ::zelb_chain::db::leveldb;
using utils::Error;
using utils::Result;
using utils::Status;
// A read's outcome: no value (a pending removal), or a value.
using Value = std::optional<std::string>;

using chain::Batch;
using chain::BatchHold;
using chain::FVPair;
using chain::Iterator;
using chain::LeveldbSnap;
using chain::Limit;
using chain::Range;
using chain::RangeLimitIterator;

inline constexpr uint8_t NoneType = 0;
inline constexpr uint8_t KVType = 1;
inline constexpr uint8_t HashType = 2;
inline constexpr uint8_t HSizeType = 3;
inline constexpr std::size_t MaxKeySize = 1024;
inline constexpr std::size_t MaxHashFieldSize = 1024;
inline constexpr std::size_t MaxValueSize = std::size_t{1} << 30;  // itself accepted
inline constexpr std::size_t KB = 1024;
inline constexpr std::size_t MB = 1024 * KB;
inline constexpr std::size_t GB = 1024 * MB;
inline constexpr char hashStartSep = ':';
inline constexpr char hashStopSep = ';';
inline constexpr int IteratorForward = chain::IteratorForward;
inline constexpr int IteratorBackward = chain::IteratorBackward;
inline constexpr uint8_t RangeClose = chain::RangeClose;
inline constexpr uint8_t RangeLOpen = chain::RangeLOpen;
inline constexpr uint8_t RangeROpen = chain::RangeROpen;
inline constexpr uint8_t RangeOpen = chain::RangeOpen;
inline constexpr int defaultFilterBits = 10;

inline const Error& errKeySize = chain::errKeySize;
inline const Error& errValueSize = chain::errValueSize;
inline const Error& errHashFieldSize = chain::errHashFieldSize;
inline const Error& errHashKey = chain::errHashKey;
// The store's not-found error: Get passes it on, Find turns it into no value.
inline const Error& ErrNotFound = chain::ErrNotFound;
inline const Error& kErrKeyTooSmall = chain::kErrKeyTooSmall;
inline const Error& kErrInvalidDBIndex = chain::kErrInvalidDBIndex;
inline const Error& errImplementMe = ::utils::ErrorConstant("implement me");

struct KVPair {
  std::string Key;
  std::string Value;
};
struct KFVPair {
  std::string Key;
  std::vector<FVPair> Values;
};
struct KFPair {
  std::string Key;
  std::vector<std::string> Fields;
};
struct HashKey {
  std::string Key;
  std::string Field;
};

// Size checks.
Status checkKeySize(std::string_view key);
Status checkValueSize(std::size_t size);
inline Status checkValueSize(std::string_view value) { return checkValueSize(value.size()); }
Status checkHashKFSize(std::string_view key, std::string_view field);

// Iterator bounds of a key prefix: prefix ‖ start, and the prefix cut after
// its last byte below FF with that byte raised (none for an empty or all-FF
// prefix: to the end of the store).
struct PrefixRange {
  std::string Start;
  std::optional<std::string> Limit;
};
PrefixRange bytesPrefixRange(std::string_view prefix, std::string_view start);

struct OpenOptions {
  ::leveldb::Env* env = nullptr;  // tests inject faults here
  std::function<void(::leveldb::Options&)> tune{};  // tests: e.g. no block cache
  std::string indexVarBuf{"\x00", 1};
  bool bloom = true;  // a filter of defaultFilterBits bits per key
};

class LevelDB {
 public:
  // Opens (creating) the store at path and installs a fresh overlay.
  static Result<std::unique_ptr<LevelDB>> Open(const std::string& path, OpenOptions options = {});
  ~LevelDB();
  LevelDB(const LevelDB&) = delete;
  LevelDB& operator=(const LevelDB&) = delete;

  // Key codec; encoders do not validate.
  std::string hEncodeHashKey(std::string_view key, std::string_view field) const;
  std::string HEncodeHashKey(std::string_view key) const { return hEncodeHashKey(key, {}); }
  std::string hEncodeStopKey(std::string_view key) const;
  Result<HashKey> HDecodeHashKey(std::string_view stored) const { return hDecodeHashKey(stored); }
  Result<HashKey> hDecodeHashKey(std::string_view stored) const;
  Result<std::size_t> checkKeyIndex(std::string_view stored) const;
  static Result<uint8_t> GetKeyType(std::string_view stored);
  static std::string GetEncodeKVKey(std::string_view key) { return std::string(key); }
  static Result<std::string> DecodeKVKey(std::string_view stored) { return std::string(stored); }
  const std::string& indexVarBuf() const { return indexVarBuf_; }

  // Plain records, through the overlay.
  // A pending removal: no value; a key the store lacks: ErrNotFound.
  Result<Value> Get(std::string_view key);
  // As Get, with no value for a missing key.
  Result<Value> Find(std::string_view key);
  Status Put(std::string_view key, std::string_view value);
  Result<bool> Has(std::string_view key);
  // Removed keys: no value; keys nobody has: an empty value.
  Result<std::vector<Value>> MGet(const std::vector<std::string>& keys);
  // Pairs before an invalid one stay pending.
  Status MSet(const std::vector<KVPair>& kvs);
  Result<int64_t> Del(const std::vector<std::string>& keys);
  Status Delete(std::string_view key);

  // Hash records, through the overlay.
  Result<int64_t> HSet(std::string_view key, std::string_view field, std::string_view value);
  Result<Value> HGet(std::string_view key, std::string_view field);
  Result<std::vector<Value>> HMget(std::string_view key, const std::vector<std::string>& fields);
  Status HMset(std::string_view key, const std::vector<FVPair>& args);
  Status HKMset(const std::vector<KFVPair>& kfvs);
  Result<std::vector<std::vector<Value>>> HKMget(const std::vector<KFPair>& kfs);
  // Fields in ascending order of their stored keys; a stored key that does
  // not decode fails the call.
  Result<std::vector<FVPair>> HGetAll(std::string_view key);
  Result<int64_t> HDel(std::string_view key, const std::vector<std::string>& fields);
  Result<int64_t> HClear(std::string_view key);

  // Iterators over the store alone: pending writes are not seen.
  Iterator NewIterator2();
  Iterator NewIteratorWithOption(std::string_view start, std::optional<std::string> limit,
                                 const ::leveldb::ReadOptions& options);
  Iterator NewIterator(std::string_view prefix, std::string_view start);
  leveldb::RangeLimitIterator RangeLimitIterator(std::optional<std::string> min, std::optional<std::string> max,
                                                  uint8_t rangeType, int64_t offset, int64_t count);
  // Either direction; the record operations only ask for forward ones.
  leveldb::RangeLimitIterator NewRangeLimitIterator(std::optional<std::string> min, std::optional<std::string> max,
                                                     uint8_t rangeType, int64_t offset, int64_t count,
                                                     int direction);

  // Batches, each held with BatchHold (its own mutex) while in use.
  std::unique_ptr<Batch> NewBatch();
  Batch& GetKvBatch() { return *kvBatch_; }
  ::leveldb::DB* GetDB() const { return db_; }

  // The overlay and the commits.
  LeveldbSnap& GetSnap() { return *snap_; }
  // A new empty overlay on this store; the wrapper keeps its own.
  std::unique_ptr<LeveldbSnap> SetSnap();
  void ResetSnap();
  // Deletes of every pending removal, puts of every pending value, then the
  // pairs in order; empties the overlay and raises seq only on success.
  Status StoreSnap(const std::vector<KVPair>& pairs);
  // The pending entries under 00 01 ‖ p for each prefix p; seq stays.
  Status CommitPrekSnap(const std::vector<std::string>& prekeys);
  uint64_t GetSeq() const;

  // Operations of the ancient-data interface that this store does not have:
  // each reports errImplementMe and changes nothing.
  Result<bool> HasAncient(std::string_view kind, uint64_t number);
  Result<std::string> Ancient(std::string_view kind, uint64_t number);
  Result<std::vector<std::string>> AncientRange(std::string_view kind, uint64_t start, uint64_t count,
                                                uint64_t maxBytes);
  Result<uint64_t> Ancients();
  Result<uint64_t> Tail();
  Result<uint64_t> AncientSize(std::string_view kind);
  Status ReadAncients(const std::function<Status()>& fn);
  Result<int64_t> ModifyAncients(const std::function<Status()>& f);
  Status TruncateHead(uint64_t n);
  Status TruncateTail(uint64_t n);
  Status Sync();
  Status MigrateTable(std::string_view s, const std::function<Result<std::string>(std::string_view)>& f);
  std::unique_ptr<Batch> NewBatchWithSize(int size);  // none
  Result<std::string> Stat(std::string_view property);
  Result<std::string> AncientDatadir();
  Status Compact(std::string_view start, std::string_view limit);
  Result<std::unique_ptr<LeveldbSnap>> NewSnapshot();

  const std::string& path() const { return path_; }
  Status Close();

 private:
  LevelDB() = default;

  std::string path_;
  std::string indexVarBuf_;
  std::unique_ptr<const ::leveldb::FilterPolicy> filter_;  // outlives db_
  std::unique_ptr<::leveldb::DB> db_owner_;
  ::leveldb::DB* db_ = nullptr;
  std::unique_ptr<Batch> kvBatch_;
  std::unique_ptr<LeveldbSnap> snap_;
};

}  // namespace zelb_l2::l2_chain::db::leveldb
