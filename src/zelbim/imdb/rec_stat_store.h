// The stored receipt states: a conversation's under
// "chat_cmn_rec_stat_<user>_<conversation>", a device's under
// "chat_rec_stat_<user>_<conversation>_<machine>", both JSON in the
// database of the user text, each behind a cache of 10,000 records kept 24
// hours from insertion.
//
// Every read-modify-write of a user's records runs under that user's stripe
// of the package key lock, so no reader sees a half-made change. An update
// works on a copy and puts it into the cached record only once the database
// holds it: a failed write leaves cache and database alike.
//
// Safe to share between threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "utils/error.h"
#include "utils/expire_cache.h"
#include "utils/key_locker.h"
#include "zelbim/imdb/db/db.h"
#include "zelbim/imdb/db/errors.h"
#include "zelbim/imdb/rec_stat.h"

namespace zelbim::imdb {

// The database of an address text; null when it cannot be opened.
using DBSource = std::function<std::shared_ptr<db::IDB>(std::string_view)>;

// The package's key lock of 1,000 stripes, keyed by user or group texts.
utils::KeyLocker& PackageLock();

inline constexpr std::size_t kRecStatCacheEntries = 10000;
inline constexpr std::chrono::hours kRecStatCacheLife{24};

std::string BuildChatCmnRecStatKey(std::string_view userID, std::string_view friendID);
std::string BuildChatRecStatKey(std::string_view userID, std::string_view friendID, std::string_view mid);

class RecStatStore {
 public:
  struct Options {
    DBSource db;  // empty: the process's database registry
    utils::KeyLocker* lock = nullptr;  // null: PackageLock()
    utils::Clock* clock = &utils::RealClock();
  };
  RecStatStore();
  explicit RecStatStore(Options o);

  // Adds [min, max] to the conversation's receipts of kind dataType; for
  // kinds 2 and 3 with readTime > 0 also labels the range with readTime.
  utils::Status UpdateChatCmnRecStat(std::string_view userID, std::string_view friendID, int64_t min, int64_t max,
                                     int64_t readTime, int8_t dataType);
  // The cached record itself (an empty one when none is stored). The caller
  // holds the stripe of userID in lock() while it uses the record.
  utils::Result<std::shared_ptr<ChatCmnRecStat>> getChatCmnRecStat(std::string_view userID,
                                                                   std::string_view friendID);

  // Records that [min, max] of kind dataType reached the device mid.
  utils::Status UpdateChatRecStat(std::string_view userID, std::string_view friendID, std::string_view mid,
                                  int64_t min, int64_t max, int8_t dataType);
  // What the device still lacks, highest versions first, at most 40 ranges
  // per kind, read and self ranges split by read time; nothing when the
  // conversation has neither send nor read receipts.
  utils::Result<std::optional<ChatRecStat>> GetChatRecStat(std::string_view userID, std::string_view friendID,
                                                           std::string_view mid);

  utils::KeyLocker& lock() { return *lock_; }

 private:
  template <typename Rec>
  utils::Result<std::shared_ptr<Rec>> Load(utils::ExpireCache& cache, std::string_view userID,
                                           std::shared_ptr<db::IDB>& dbConn, const std::string& key,
                                           void (*logRead)(const utils::Error&));
  std::shared_ptr<db::IDB> Database(std::string_view userID);

  DBSource db_;
  utils::KeyLocker* lock_;
  // Records are reached through the cache and changed only under the stripe
  // of their user.
  utils::ExpireCache cmnCache_;
  utils::ExpireCache devCache_;
};

// The process's store, made at first use.
RecStatStore& DefaultRecStatStore();

utils::Status UpdateChatCmnRecStat(std::string_view userID, std::string_view friendID, int64_t min, int64_t max,
                                   int64_t readTime, int8_t dataType);
utils::Status UpdateChatRecStat(std::string_view userID, std::string_view friendID, std::string_view mid, int64_t min,
                                int64_t max, int8_t dataType);
utils::Result<std::optional<ChatRecStat>> GetChatRecStat(std::string_view userID, std::string_view friendID,
                                                         std::string_view mid);

}  // namespace zelbim::imdb
