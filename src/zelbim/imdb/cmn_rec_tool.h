// Common records: (field, value) byte pairs grouped under a key, stored as
// the hash "cmn_prefix_" + key in a messaging database and read through one
// process-wide cache. A key is loaded from the database once; later reads are
// served from memory, so a hash changed after its first read other than
// through setCmnRec stays unseen.
//
// The cache is bounded: an entry that would take the cached records past
// `maxCnt` or their bytes past `maxSize` is not cached, and that key is read
// from the database each time.
//
// Safe to share between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/error.h"
#include "zelbim/imdb/db/db.h"

namespace zelbim::imdb {

inline constexpr std::string_view CMN_KEY_PREFIX = "cmn_prefix_";
inline constexpr std::size_t CMN_MIN_KEY_LEN = 1;
inline constexpr std::size_t CMN_MAX_KEY_LEN = 128;
inline constexpr int64_t CMN_MAX_REC_CNT = 100000;
inline constexpr int64_t CMN_MAX_REC_SIZE = 104857600;

inline const utils::Error& Err_Cmn_Key1_Invalid = ::utils::ErrorConstant("key1信息不合法");
inline const utils::Error& Err_Cmn_No_Rec = ::utils::ErrorConstant("记录信息不存在");
inline const utils::Error& Err_Cmn_Rec_Empty = ::utils::ErrorConstant("common record with an empty field or value");

// One record; Value shares its bytes with the cache and never changes.
struct CmnKeyValue {
  std::string Key;
  std::shared_ptr<const std::string> Value;
};

struct cmnRecOptions {
  int64_t maxCnt = 0;
  int64_t maxSize = 0;
};
using CmnRecOption = std::function<void(cmnRecOptions&)>;
CmnRecOption WithCmnMaxCnt(int64_t n);
CmnRecOption WithCmnMaxSize(int64_t bytes);

class CmnRecTool {
 public:
  // Values above 0 replace the defaults CMN_MAX_REC_CNT and CMN_MAX_REC_SIZE.
  explicit CmnRecTool(const std::vector<CmnRecOption>& options = {});

  // The records of key, ascending by field; Err_Cmn_No_Rec when the database
  // holds none (first read only: later reads give an empty list). Pairs with
  // an empty field or value are left out.
  utils::Result<std::vector<CmnKeyValue>> getCmnRecByKey(db::IDB& db, std::string_view key);
  // Stores one record of key in the database and in the cached records of
  // key, so that later reads see it. The value already cached for the field
  // writes nothing; a record that would take the cache past its bounds
  // drops key from the cache (read from the database again).
  utils::Status setCmnRec(db::IDB& db, std::string_view key, std::string_view field, std::string_view value);

  int64_t maxCnt() const { return maxCnt_; }
  int64_t maxSize() const { return maxSize_; }
  int64_t curCacheCnt() const;
  int64_t curCacheSize() const;

 private:
  using Records = std::map<std::string, std::shared_ptr<const std::string>, std::less<>>;
  static std::vector<CmnKeyValue> List(const Records& recs);
  static std::string Name(std::string_view key);

  int64_t maxCnt_ = CMN_MAX_REC_CNT;  // set once by the constructor
  int64_t maxSize_ = CMN_MAX_REC_SIZE;
  mutable std::shared_mutex cmnLock_;
  // Hash name to its records, with the running totals of what it holds.
  std::unordered_map<std::string, Records> cmnKVCache_;  // guarded by cmnLock_
  int64_t curCacheCnt_ = 0;                               // guarded by cmnLock_
  int64_t curCacheSize_ = 0;                              // guarded by cmnLock_
};

// Makes the process's tool once; later calls do nothing.
void InitCmnRecToolInfo(const std::vector<CmnRecOption>& options = {});
// Reads through the process's tool, making it without options when needed.
utils::Result<std::vector<CmnKeyValue>> GetCmnRecByKey(db::IDB& db, std::string_view key);
utils::Status SetCmnRec(db::IDB& db, std::string_view key, std::string_view field, std::string_view value);

}  // namespace zelbim::imdb
