// The messaging database: one data-structure store per virtual cluster,
// reached through `IDB`. `GetDB` maps an address text to the store of its
// cluster ("db-<id>" under the root directory), opening it on first use.
//
// `Registry`, `GetDB` and every `IDB` are safe to share between threads. An
// `IDB` is a light handle made per call; the stores live as long as their
// registry. Read-modify-write sequences of several operations (ZAddExt among
// them) are not atomic: callers that need it take their own key locks.
//
// Resource budget: at most `max_open` stores (64 by default) have their
// LevelDB open at once; an idle store closes behind its handles and reopens on
// the next operation. An open store holds three descriptors (lock file,
// write-ahead log, manifest) and at most two write buffers of 1 MiB; the
// stores share one 8 MiB block cache and LevelDB's single compaction thread.
// So 1001 stores cost at most about 192 descriptors, 136 MiB and no thread of
// their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/ledis/ledis.h"
#include "zelbim/tools/hmap/hmap.h"

namespace zelbim::imdb::db {

using utils::ledis::FVPair;
using utils::ledis::ScorePair;

inline const utils::Error& kErrOldScoreNotLower = ::utils::ErrorConstant("旧版本数据不匹配");
inline const utils::Error& kErrOldScoreMissing = ::utils::ErrorConstant("旧版本数据不存在");

class IDB {
 public:
  virtual ~IDB() = default;
  virtual utils::Status Set(std::string_view key, std::string_view value) = 0;
  // Nothing, without error, for an absent key.
  virtual utils::Result<std::optional<std::string>> Get(std::string_view key) = 0;
  virtual utils::Result<int64_t> Del(std::string_view key) = 0;
  virtual utils::Result<int64_t> HSet(std::string_view key, std::string_view field, std::string_view value) = 0;
  virtual utils::Result<std::vector<FVPair>> HGetAll(std::string_view key) = 0;
  virtual utils::Result<std::optional<std::string>> HGet(std::string_view key, std::string_view field) = 0;
  virtual utils::Status HMset(std::string_view key, std::span<const FVPair> pairs) = 0;
  virtual utils::Result<int64_t> HDel(std::string_view key, std::span<const std::string> fields) = 0;
  virtual utils::Result<int64_t> HMclear(std::string_view key) = 0;
  virtual utils::Result<int64_t> HClear(std::string_view key) = 0;
  virtual utils::Result<int64_t> HLen(std::string_view key) = 0;
  virtual utils::Result<int64_t> ZAdd(std::string_view key, std::span<const ScorePair> pairs) = 0;
  virtual utils::Result<std::vector<ScorePair>> ZRevRangeByScore(std::string_view key, int64_t min, int64_t max,
                                                                 int offset, int count) = 0;
  virtual utils::Result<std::vector<ScorePair>> ZRangeByScore(std::string_view key, int64_t min, int64_t max,
                                                              int offset, int count) = 0;
  virtual utils::Result<int64_t> ZRemRangeByScore(std::string_view key, int64_t min, int64_t max) = 0;
  virtual utils::Result<int64_t> ZRemRangeByRank(std::string_view key, int64_t start, int64_t stop) = 0;
  virtual utils::Result<int64_t> ZRem(std::string_view key, std::span<const std::string> members) = 0;
  virtual utils::Result<int64_t> ZClear(std::string_view key) = 0;
  virtual utils::Result<int64_t> ZCard(std::string_view key) = 0;
  virtual utils::Result<int64_t> SAdd(std::string_view key, std::span<const std::string> members) = 0;
  virtual utils::Result<std::vector<std::string>> SMembers(std::string_view key) = 0;
  virtual utils::Result<int64_t> SRem(std::string_view key, std::span<const std::string> members) = 0;
  virtual utils::Result<int64_t> SIsMember(std::string_view key, std::string_view member) = 0;
  virtual utils::Result<int64_t> SClear(std::string_view key) = 0;
  virtual utils::Result<int64_t> LPush(std::string_view key, std::span<const std::string> values) = 0;
  virtual utils::Result<int64_t> Expire(std::string_view key, int64_t seconds) = 0;
  // Moves the entry at oldScore (> 0) to the strictly higher score under
  // member; oldScore <= 0 only adds. The new members counted by the add.
  virtual utils::Result<int64_t> ZAddExt(std::string_view key, int64_t oldScore, int64_t score,
                                         std::string_view member) = 0;
};

// The one implementation: forwards to a store database.
class NewDB final : public IDB {
 public:
  NewDB(std::string addr, int64_t virNodeId, std::shared_ptr<utils::ledis::Store> store, utils::ledis::DB* db)
      : addr_(std::move(addr)), virNodeId_(virNodeId), store_(std::move(store)), db_(db) {}

  const std::string& addr() const { return addr_; }
  int64_t virNodeId() const { return virNodeId_; }
  const utils::ledis::Store* store() const { return store_.get(); }

  utils::Status Set(std::string_view key, std::string_view value) override { return db_->Set(key, value); }
  utils::Result<std::optional<std::string>> Get(std::string_view key) override { return db_->Get(key); }
  utils::Result<int64_t> Del(std::string_view key) override { return db_->Del(key); }
  utils::Result<int64_t> HSet(std::string_view key, std::string_view field, std::string_view value) override {
    return db_->HSet(key, field, value);
  }
  utils::Result<std::vector<FVPair>> HGetAll(std::string_view key) override { return db_->HGetAll(key); }
  utils::Result<std::optional<std::string>> HGet(std::string_view key, std::string_view field) override {
    return db_->HGet(key, field);
  }
  utils::Status HMset(std::string_view key, std::span<const FVPair> pairs) override { return db_->HMset(key, pairs); }
  utils::Result<int64_t> HDel(std::string_view key, std::span<const std::string> fields) override {
    return db_->HDel(key, fields);
  }
  utils::Result<int64_t> HMclear(std::string_view key) override {
    const std::string k(key);
    return db_->HMclear(std::span<const std::string>(&k, 1));
  }
  utils::Result<int64_t> HClear(std::string_view key) override { return db_->HClear(key); }
  utils::Result<int64_t> HLen(std::string_view key) override { return db_->HLen(key); }
  utils::Result<int64_t> ZAdd(std::string_view key, std::span<const ScorePair> pairs) override {
    return db_->ZAdd(key, pairs);
  }
  utils::Result<std::vector<ScorePair>> ZRevRangeByScore(std::string_view key, int64_t min, int64_t max, int offset,
                                                         int count) override {
    return db_->ZRevRangeByScore(key, min, max, offset, count);
  }
  utils::Result<std::vector<ScorePair>> ZRangeByScore(std::string_view key, int64_t min, int64_t max, int offset,
                                                      int count) override {
    return db_->ZRangeByScore(key, min, max, offset, count);
  }
  utils::Result<int64_t> ZRemRangeByScore(std::string_view key, int64_t min, int64_t max) override {
    return db_->ZRemRangeByScore(key, min, max);
  }
  utils::Result<int64_t> ZRemRangeByRank(std::string_view key, int64_t start, int64_t stop) override {
    return db_->ZRemRangeByRank(key, start, stop);
  }
  utils::Result<int64_t> ZRem(std::string_view key, std::span<const std::string> members) override {
    return db_->ZRem(key, members);
  }
  utils::Result<int64_t> ZClear(std::string_view key) override { return db_->ZClear(key); }
  utils::Result<int64_t> ZCard(std::string_view key) override { return db_->ZCard(key); }
  utils::Result<int64_t> SAdd(std::string_view key, std::span<const std::string> members) override {
    return db_->SAdd(key, members);
  }
  utils::Result<std::vector<std::string>> SMembers(std::string_view key) override { return db_->SMembers(key); }
  utils::Result<int64_t> SRem(std::string_view key, std::span<const std::string> members) override {
    return db_->SRem(key, members);
  }
  utils::Result<int64_t> SIsMember(std::string_view key, std::string_view member) override {
    return db_->SIsMember(key, member);
  }
  utils::Result<int64_t> SClear(std::string_view key) override { return db_->SClear(key); }
  utils::Result<int64_t> LPush(std::string_view key, std::span<const std::string> values) override {
    return db_->LPush(key, values);
  }
  utils::Result<int64_t> Expire(std::string_view key, int64_t seconds) override { return db_->Expire(key, seconds); }
  utils::Result<int64_t> ZAddExt(std::string_view key, int64_t oldScore, int64_t score,
                                 std::string_view member) override;

 private:
  std::string addr_;
  int64_t virNodeId_;
  std::shared_ptr<utils::ledis::Store> store_;  // shared with the registry
  utils::ledis::DB* db_;
};

struct Settings {
  // Directory of the stores, relative to the working directory.
  std::string root = "imdb";
  utils::ledis::OpenBudget::Limits limits;
  // Expiry of plain keys reads this clock.
  utils::Clock* clock = &utils::RealClock();
};

// The stores of one process by virtual cluster id.
class Registry {
 public:
  explicit Registry(Settings settings = {});
  ~Registry();

  // The handle of the store of addr's cluster, opening it first; null (after
  // the line "getDB failed, err: %s") when it cannot be opened. A failed
  // open is not remembered: the next call tries again.
  std::shared_ptr<IDB> GetDB(std::string_view addr);
  // Successful opens so far: each cluster's store is opened once.
  int64_t Opens() const { return opens_.load(); }
  std::size_t OpenNow() const { return budget_.OpenCount(); }
  const Settings& settings() const { return settings_; }

 private:
  utils::Result<std::shared_ptr<utils::ledis::Store>> getDB(int64_t id);

  const Settings settings_;
  utils::ledis::OpenBudget budget_;
  tools::hmap::HMap<int64_t, std::shared_ptr<utils::ledis::Store>> dbs_;
  // Serialises lookups that miss and the opening of stores.
  std::mutex lock_;
  std::atomic<int64_t> opens_{0};
};

// Settings of the process's registry; false once it exists.
bool ConfigureDefaultRegistry(Settings settings);
Registry& DefaultRegistry();
std::shared_ptr<IDB> GetDB(std::string_view addr);

}  // namespace zelbim::imdb::db
