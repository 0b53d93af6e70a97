/*
 * Keeps two kinds of receipt record, one per conversation and one per device, as JSON in a
 * per-user database behind two expiring caches. An update locks the user's stripe, loads the
 * record, merges the range into a copy, writes the copy and only then overwrites the cached
 * object. The device query takes the same stripe, subtracts what the device was told from what the
 * conversation holds, and labels the rest with read times. The free functions at the end forward
 * to one store shared by the process.
 */
#include "zelbim/imdb/rec_stat_store.h"

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"

namespace zelbim::imdb {

namespace log = rive2duraz::engine;

namespace {

// KindList returns the self list for a value it does not know, so both updates refuse a kind
// outside this range before they reach it.
bool ValidKind(int8_t k) { return k >= CHAT_REC_STAT_SEND && k <= CHAT_REC_STAT_SELF; }

template <typename Rec>
RecStats& KindList(Rec& r, int8_t kind) {
  if (kind == CHAT_REC_STAT_SEND) return r.SendRecs;
  if (kind == CHAT_REC_STAT_READ) return r.ReadRecs;
  return r.SelfRecs;
}

// Sets the texts on a first range, else merges the range into the list.
template <typename Rec>
void AddRange(Rec& r, int8_t kind, int64_t min, int64_t max, std::string_view userID, std::string_view friendID) {
  RecStats& list = KindList(r, kind);
  // The texts are set per list, not per record, so the first range of another kind sets them
  // again.
  if (list.empty()) {
    r.UserID = std::string(userID);
    // The second text is ObjID in the conversation record and FriendID in the device record. The
    // choice is made at compile time, so one template serves both.
    if constexpr (requires { r.ObjID; }) {
      r.ObjID = std::string(friendID);
    } else {
      r.FriendID = std::string(friendID);
    }
    list = {RecStat{min, max, 0}};
    return;
  }
  // Touching ranges join as well as overlapping ones: [1,5] with [6,6] becomes [1,6].
  list = MergeRecStat(list, min, max);
}

}  // namespace

utils::KeyLocker& PackageLock() {
  // Allocated once and never deleted, so the lock stays usable while other static objects are
  // destroyed at exit.
  static utils::KeyLocker* lock = new utils::KeyLocker(1000);
  return *lock;
}

std::string BuildChatCmnRecStatKey(std::string_view userID, std::string_view friendID) {
  return fmt::format("chat_cmn_rec_stat_{}_{}", userID, friendID);
}

std::string BuildChatRecStatKey(std::string_view userID, std::string_view friendID, std::string_view mid) {
  return fmt::format("chat_rec_stat_{}_{}_{}", userID, friendID, mid);
}

RecStatStore::RecStatStore() : RecStatStore(Options{}) {}

// An empty source or a null lock falls back to the process-wide one. Both caches run on the same
// clock.
RecStatStore::RecStatStore(Options o)
    : db_(o.db ? std::move(o.db) : DBSource([](std::string_view addr) { return db::GetDB(addr); })),
      lock_(o.lock ? o.lock : &PackageLock()),
      cmnCache_(kRecStatCacheLife, kRecStatCacheEntries, o.clock),
      devCache_(kRecStatCacheLife, kRecStatCacheEntries, o.clock) {}

std::shared_ptr<db::IDB> RecStatStore::Database(std::string_view userID) { return db_(userID); }

// The cached record under key, else the stored one (or a new empty one when
// nothing is stored), which is then cached. Read failures go to logRead.
template <typename Rec>
utils::Result<std::shared_ptr<Rec>> RecStatStore::Load(utils::ExpireCache& cache, std::string_view userID,
                                                       std::shared_ptr<db::IDB>& dbConn, const std::string& key,
                                                       void (*logRead)(const utils::Error&)) {
  // A hit hands out the shared object, not a copy, so what an update later writes into it is seen
  // by every holder.
  if (auto hit = cache.GetAs<std::shared_ptr<Rec>>(key)) return *hit;
  // The queries pass a null dbConn, so a hit costs them no database lookup. The updates pass one
  // already open, because they need it for the write.
  if (!dbConn) dbConn = Database(userID);
  if (!dbConn) return utils::Fail(db::kErrNoStore);
  auto stored = dbConn->Get(key);
  if (!stored) {
    logRead(stored.error());
    return utils::Fail(stored.error());
  }
  auto rec = std::make_shared<Rec>();
  // An absent or empty text leaves the record as constructed. It is cached like a stored one, so
  // later calls need not ask the database again.
  if (*stored && !(*stored)->empty()) {
    auto parsed = Rec::Parse(**stored);
    // A text that cannot be parsed returns before the cache is filled, so the next call reads the
    // database afresh. logRead is not called for it.
    if (!parsed) return utils::Fail(parsed.error());
    *rec = std::move(*parsed);
  }
  cache.Add(key, rec);
  return rec;
}

utils::Status RecStatStore::UpdateChatCmnRecStat(std::string_view userID, std::string_view friendID, int64_t min,
                                                 int64_t max, int64_t readTime, int8_t dataType) {
  if (userID.empty() || friendID.empty() || max < min || !ValidKind(dataType)) {
    return utils::Fail(Err_PUSH_DATA_PARAM_ERR);
  }
  const std::string key = BuildChatCmnRecStatKey(userID, friendID);
  // adopt_lock takes over a mutex that is already locked, so the guard just releases it on every
  // return path. The stripe must be held from the load to the final assignment, or two updates
  // could copy the same record and one range would be lost.
  std::lock_guard stripe(lock_->Lock(userID), std::adopt_lock);
  auto dbConn = Database(userID);
  if (!dbConn) return utils::Fail(db::kErrNoStore);
  auto cached = Load<ChatCmnRecStat>(cmnCache_, userID, dbConn, key, [](const utils::Error& e) {
    log::Log().Error("UpdateChatRecSendStat dbConn.Get err:{}", e.message());
  });
  if (!cached) return utils::Fail(cached.error());

  ChatCmnRecStat next = **cached;
  AddRange(next, dataType, min, max, userID, friendID);
  // A time of zero or less means there is none. updateChatCmnReadTime refuses such a time, which
  // would fail the whole update.
  if (dataType != CHAT_REC_STAT_SEND && readTime > 0) {
    // Returning here drops the copy, so the receipt range added above is not kept either.
    if (auto st = updateChatCmnReadTime(&next, min, max, readTime, dataType); !st) return st;
  }
  if (auto st = dbConn->Set(key, next.Json()); !st) {
    log::Log().Error("UpdateChatRecSendStat dbConn.Set err:{}", st.error().message());
    return st;
  }
  **cached = std::move(next);
  return {};
}

// Takes no lock itself: GetChatRecStat calls it with the stripe already held.
utils::Result<std::shared_ptr<ChatCmnRecStat>> RecStatStore::getChatCmnRecStat(std::string_view userID,
                                                                               std::string_view friendID) {
  if (userID.empty() || friendID.empty()) return utils::Fail(Err_PUSH_DATA_PARAM_ERR);
  std::shared_ptr<db::IDB> dbConn;
  return Load<ChatCmnRecStat>(cmnCache_, userID, dbConn, BuildChatCmnRecStatKey(userID, friendID),
                              [](const utils::Error& e) {
                                log::Log().Error("getChatReadStat dbConn.Get err:{}", e.message());
                              });
}

utils::Status RecStatStore::UpdateChatRecStat(std::string_view userID, std::string_view friendID,
                                              std::string_view mid, int64_t min, int64_t max, int8_t dataType) {
  if (userID.empty() || friendID.empty() || mid.empty() || max < min || !ValidKind(dataType)) {
    return utils::Fail(Err_PUSH_DATA_PARAM_ERR);
  }
  const std::string key = BuildChatRecStatKey(userID, friendID, mid);
  std::lock_guard stripe(lock_->Lock(userID), std::adopt_lock);
  auto dbConn = Database(userID);
  if (!dbConn) return utils::Fail(db::kErrNoStore);
  auto cached = Load<ChatRecStat>(devCache_, userID, dbConn, key, [](const utils::Error& e) {
    log::Log().Error("UpdateChatRecStat dbConn.Get err:{}", e.message());
  });
  if (!cached) return utils::Fail(cached.error());

  ChatRecStat next = **cached;
  // Must come before AddRange, which fills the list and would make this condition false.
  if (KindList(next, dataType).empty()) next.Mid = std::string(mid);
  AddRange(next, dataType, min, max, userID, friendID);
  if (auto st = dbConn->Set(key, next.Json()); !st) {
    log::Log().Error("UpdateChatRecStat dbConn.Set err:{}", st.error().message());
    return st;
  }
  **cached = std::move(next);
  return {};
}

utils::Result<std::optional<ChatRecStat>> RecStatStore::GetChatRecStat(std::string_view userID,
                                                                       std::string_view friendID,
                                                                       std::string_view mid) {
  if (userID.empty() || friendID.empty() || mid.empty()) return utils::Fail(Err_PUSH_DATA_PARAM_ERR);
  std::lock_guard stripe(lock_->Lock(userID), std::adopt_lock);
  std::shared_ptr<db::IDB> dbConn;
  auto device = Load<ChatRecStat>(devCache_, userID, dbConn, BuildChatRecStatKey(userID, friendID, mid),
                                  [](const utils::Error& e) {
                                    log::Log().Error("GetChatRecStat dbConn.Get err:{}", e.message());
                                  });
  if (!device) return utils::Fail(device.error());
  auto conv = getChatCmnRecStat(userID, friendID);
  if (!conv) return utils::Fail(conv.error());
  ChatCmnRecStat& c = **conv;
  ChatRecStat& d = **device;
  if (c.SendRecs.empty() && c.ReadRecs.empty()) return std::optional<ChatRecStat>();

  // Built apart from c and d, which are the cached objects and must not change in a query.
  ChatRecStat out;
  out.UserID = std::string(userID);
  out.FriendID = std::string(friendID);
  out.Mid = std::string(mid);
  for (int8_t kind : {CHAT_REC_STAT_SEND, CHAT_REC_STAT_READ, CHAT_REC_STAT_SELF}) {
    const RecStats& cl = KindList(c, kind);
    // With [1,100] in the conversation and [40,60] on the device this gives [61,100], then [1,39].
    // A device that was told everything gets an empty list, and the result still has a value.
    if (!cl.empty()) KindList(out, kind) = RecStatDifference(cl, KindList(d, kind));
  }
  // Receipt ranges merge regardless of when they were read, so the times live in a list of their
  // own and are joined to the remaining ranges here.
  if (!out.ReadRecs.empty() && !c.ReadTimeRecs.empty()) {
    out.ReadRecs = AssignRecStatTimes(std::move(out.ReadRecs), c.ReadTimeRecs);
  }
  if (!out.SelfRecs.empty() && !c.SelfTimeRecs.empty()) {
    out.SelfRecs = AssignRecStatTimes(std::move(out.SelfRecs), c.SelfTimeRecs);
  }
  return std::optional<ChatRecStat>(std::move(out));
}

RecStatStore& DefaultRecStatStore() {
  static RecStatStore* store = new RecStatStore();
  return *store;
}

utils::Status UpdateChatCmnRecStat(std::string_view userID, std::string_view friendID, int64_t min, int64_t max,
                                   int64_t readTime, int8_t dataType) {
  return DefaultRecStatStore().UpdateChatCmnRecStat(userID, friendID, min, max, readTime, dataType);
}

utils::Status UpdateChatRecStat(std::string_view userID, std::string_view friendID, std::string_view mid, int64_t min,
                                int64_t max, int8_t dataType) {
  return DefaultRecStatStore().UpdateChatRecStat(userID, friendID, mid, min, max, dataType);
}

utils::Result<std::optional<ChatRecStat>> GetChatRecStat(std::string_view userID, std::string_view friendID,
                                                         std::string_view mid) {
  return DefaultRecStatStore().GetChatRecStat(userID, friendID, mid);
}

}  // namespace zelbim::imdb
