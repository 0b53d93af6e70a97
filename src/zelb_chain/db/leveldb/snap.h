// The pending-write overlay of one store: stored key -> pending value (which
// may be none) and a set of keys pending removal. Reads of the wrapper look
// here before the store; the write-outs of LevelDB move it to the store.
//
// Safe to share between threads: every operation takes `mu_`, writers
// exclusively, readers shared, each for the whole call including its store
// reads.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zelb_chain/db/leveldb/leveldb.h"

namespace zelb_chain::db::leveldb {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using PendingMap = std::unordered_map<std::string, leveldb::Value, StringHash, std::equal_to<>>;
using RemovedSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

class LeveldbSnap {
 public:
  explicit LeveldbSnap(::leveldb::DB* db) : db_(db) {}

  Status Put(std::string stored, leveldb::Value value);
  // Pending removal: no value; pending write: its value; else the store,
  // with ErrNotFound for a missing key.
  Result<leveldb::Value> Get(std::string_view stored);
  // One store iterator for all keys; a key the store lacks reads as empty.
  Result<std::vector<leveldb::Value>> MGet(const std::vector<std::string>& stored);
  void Del(const std::vector<std::string>& stored);
  // Store keys in [start, stop) and pending keys in [start, stop] become
  // pending removals.
  void DelInRange(std::string_view start, std::string_view stop);
  // Store entries in [start, stop), then pending removals and writes in
  // [start, stop] applied.
  std::map<std::string, leveldb::Value> GetInRange(std::string_view start, std::string_view stop);
  static bool checkKeyInRange(std::string_view key, std::string_view start, std::string_view stop) {
    return start <= key && key <= stop;
  }
  // Copies, so a caller may read them while writers run.
  PendingMap GetKeys() const;
  RemovedSet GetRem() const;
  uint64_t seq() const;

 private:
  friend class LevelDB;

  ::leveldb::DB* db_;
  mutable std::shared_mutex mu_;
  uint64_t seq_ = 0;  // guarded by mu_; emptyings so far
  PendingMap keys_;   // guarded by mu_
  RemovedSet rem_;    // guarded by mu_; never a key of keys_
};

}  // namespace zelb_chain::db::leveldb
