/*
 * Reads and writes the per-group records in the messaging databases and holds the process-wide
 * state that goes with them. The seen hashes, the official-id list and the announce links are
 * single objects made on first use, each behind its own mutex. Database reads and cluster requests
 * run outside those mutexes, so a slow one does not block other callers. Member device records and
 * single user states are looked up in an expiring cache first, and a value enters it only after a
 * successful database read.
 */
#include "zelbim/imdb/group_records.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "rive2duraz/config/config.h"
#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/expire_cache.h"
#include "zelbim/imconfig/keys.h"
#include "zelbim/tools/debug_log.h"

namespace zelbim::imdb {
namespace {

namespace log = rive2duraz::engine;
using rive2duraz::nodestore::address::AddressFromB58String;
using rive2duraz::nodestore::address::B58String;

// The seen-hash set: hashes by first sighting, dropped in that order once
// older than the retention, so the set is bounded by the traffic of that
// time rather than the life of the process.
class SeenHashes {
 public:
  // Expired hashes are dropped before the lookup, so that a hash past its retention counts as new.
  // A repeat does not renew the time: first seen at hour 0, a hash gives true at hour 71, and at
  // hour 72 it is dropped, stored again and gives false.
  bool SeenBefore(std::string_view hash) {
    std::lock_guard lock(mu_);
    const int64_t now = utils::UnixSeconds(*clock_);
    const int64_t keep = std::chrono::seconds(kSeenHashRetention).count();
    // order_ is in order of insertion, so the loop stops at the first entry still young enough
    // instead of walking the whole set.
    while (!order_.empty() && now - order_.front().second >= keep) {
      auto it = first_seen_.find(order_.front().first);
      // The times are compared so that a queue entry removes only the sighting it was made for.
      if (it != first_seen_.end() && it->second == order_.front().second) first_seen_.erase(it);
      order_.pop_front();
    }
    auto [it, inserted] = first_seen_.try_emplace(std::string(hash), now);
    // Only a new hash is queued; queuing repeats would let order_ grow with every resend.
    if (inserted) order_.emplace_back(it->first, now);
    return !inserted;
  }
  // The clock is not owned and has to outlive its use here.
  void SetClock(utils::Clock* c) {
    std::lock_guard lock(mu_);
    clock_ = c;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return first_seen_.size();
  }

 private:
  std::mutex mu_;
  utils::Clock* clock_ = &utils::RealClock();                   // guarded by mu_
  std::unordered_map<std::string, int64_t> first_seen_;         // guarded by mu_
  std::deque<std::pair<std::string, int64_t>> order_;           // guarded by mu_
};

// Never deleted, so it stays usable while static objects are destroyed at exit. The official-id
// list and the announce links are held the same way.
SeenHashes& DelMsgHash() {
  static auto* s = new SeenHashes();
  return *s;
}

// The official-id list, read once after start or after the last add. A
// read that raced with an add does not cache what it read.
struct OfficialIds {
  std::mutex mu;
  std::optional<std::vector<std::string>> list;  // guarded by mu
  uint64_t generation = 0;                       // guarded by mu: adds so far
};
OfficialIds& OfficialGroupIdData() {
  static auto* o = new OfficialIds();
  return *o;
}

struct Links {
  std::mutex mu;
  std::shared_ptr<OfficialIdAnnounceLinks> links;  // guarded by mu
};
Links& AnnounceLinks() {
  static auto* l = new Links();
  return *l;
}

// A failure is logged under the name in what and gives an empty list, so the caller cannot tell it
// from a group without entries.
std::vector<go_protos::GroupTalk> TalkList(std::string_view groupId, const std::string& key, const char* what) {
  std::vector<go_protos::GroupTalk> out;
  auto dbConn = db::GetDB(groupId);
  if (!dbConn) {
    log::Log().Error("{} HGetAll err: {}", what, Err_Group_Mem_DB_Invalid.message());
    return out;
  }
  auto pairs = dbConn->HGetAll(key);
  if (!pairs) {
    log::Log().Error("{} HGetAll err: {}", what, pairs.error().message());
    return out;
  }
  for (const auto& p : *pairs) {
    go_protos::GroupTalk t;
    if (auto st = t.Unmarshal(p.Value); !st) {
      log::Log().Error("{} GroupTalk Unmarshal err: {}", what, st.error().message());
      // An entry that does not decode is left out; the others are still returned.
      continue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::string GroupInfoKey(const AddressNet& group) {
  std::string k(imconfig::DBKEYPRE_groupinfo);
  k += group;
  return k;
}

utils::Result<std::string> GetGroupInfo_DB(const AddressNet& addr) {
  // The database is chosen by the Base58 text of the address, while the key inside it uses the raw
  // address.
  auto dbConn = db::GetDB(B58String(addr));
  if (!dbConn) return utils::Fail(Err_Group_Mem_DB_Invalid);
  auto v = dbConn->Get(GroupInfoKey(addr));
  if (!v) return std::unexpected(v.error());
  return v->value_or(std::string());
}

// The profile is read from the group's own database but written to dbConn, so the two have to be
// the same database for GetGroupInfo_DB to see the change.
utils::Status DissolveGroupDB(const IDBPtr& dbConn, const AddressNet& addr) {
  if (!dbConn) return utils::Fail(Err_Group_Mem_DB_Invalid);
  auto bytes = GetGroupInfo_DB(addr);
  if (!bytes) return std::unexpected(bytes.error());
  go_protos::GroupInfo info;
  // An absent profile arrives as empty bytes, which decode to a message with default fields; its
  // version 0 then becomes 1.
  if (auto st = info.Unmarshal(*bytes); !st) return st;
  info.Version += 1;
  // The status is the one character '3', not a byte of value 3.
  info.Status.assign(1, '3');  // the dissolved mark
  return dbConn->Set(GroupInfoKey(addr), info.Marshal());
}

// Asking also stores the hash, so ask once per message: a second call for the same message gives
// true.
bool IsDelMsgAndStore(std::string_view msgHash) { return DelMsgHash().SeenBefore(msgHash); }
void SetSeenHashClock(utils::Clock* clock) { DelMsgHash().SetClock(clock); }
size_t SeenHashCount() { return DelMsgHash().Size(); }

utils::Result<int64_t> SetOfficialGroupId(std::string_view groupId) {
  utils::Result<int64_t> r = utils::Fail(Err_Group_Mem_DB_Invalid);
  if (auto dbConn = db::GetDB(kAllNodesDB)) r = dbConn->HSet(OfficialGroupIdKey, groupId, "1");
  OfficialIds& o = OfficialGroupIdData();
  std::lock_guard lock(o.mu);
  // The list is dropped after the write, whether or not that succeeded. Dropped before it, a
  // reader could load the old ids and keep them cached. Example: a reader notes generation 4 and
  // reads the old ids, the add raises it to 5, and the reader then finds 5 and does not cache.
  o.list.reset();
  ++o.generation;
  return r;
}

utils::Result<std::vector<std::string>> GetOfficialGroupId() {
  OfficialIds& o = OfficialGroupIdData();
  uint64_t gen;
  {
    std::lock_guard lock(o.mu);
    // An empty list counts as cached too; only a list not yet read, or dropped by an add, leads to
    // the database.
    if (o.list) return *o.list;
    gen = o.generation;
  }
  auto dbConn = db::GetDB(kAllNodesDB);
  if (!dbConn) return utils::Fail(Err_Group_Mem_DB_Invalid);
  auto pairs = dbConn->HGetAll(OfficialGroupIdKey);
  if (!pairs) return std::unexpected(pairs.error());
  std::vector<std::string> ids;
  ids.reserve(pairs->size());
  // The ids are the hash's fields; the values carry nothing that is used here.
  for (auto& p : *pairs) ids.push_back(std::move(p.Field));
  std::lock_guard lock(o.mu);
  // The ids are returned even when an add came in between; they are just not kept for later
  // callers.
  if (o.generation == gen) o.list = ids;
  return ids;
}

namespace {
std::atomic<int64_t> g_announce_wait_ms{std::chrono::milliseconds(kOfficialIdAnnounceWait).count()};
}  // namespace

void SetOfficialIdAnnounceWait(std::chrono::milliseconds wait) { g_announce_wait_ms.store(wait.count()); }

void SetOfficialIdAnnounceLinks(std::shared_ptr<OfficialIdAnnounceLinks> links) {
  Links& l = AnnounceLinks();
  std::lock_guard lock(l.mu);
  l.links = std::move(links);
}

namespace {
// Hands out a shared copy, so the links stay alive through a call even if they are replaced
// meanwhile, and the mutex is not held while an announce waits.
std::shared_ptr<OfficialIdAnnounceLinks> CurrentLinks() {
  Links& l = AnnounceLinks();
  std::lock_guard lock(l.mu);
  return l.links;
}
}  // namespace

bool IsKnownClusterNode(std::string_view senderText) {
  auto links = CurrentLinks();
  if (!links || senderText.empty()) return false;
  auto nodes = links->RaftNodes();
  if (!nodes) return false;
  for (const RaftNode& n : *nodes) {
    // The node's state is not looked at: a listed node counts as known even when offline.
    if (n.Id == senderText) return true;
  }
  return false;
}

void PushOfficialGroupId(std::string_view groupId) {
  std::shared_ptr<OfficialIdAnnounceLinks> links = CurrentLinks();
  if (!links) {
    log::Log().Error("SyncOfficialGroupId err: {}", rive2duraz::config::ERROR_offline.message());
    return;
  }
  AddressNet to;
  if (auto nodes = links->RaftNodes()) {
    for (const RaftNode& n : *nodes) {
      if (n.State != RaftNodeState_Offline) {
        to = AddressFromB58String(n.Id);
        break;
      }
    }
  }
  // Blocks the calling task until the reply or the time limit. The limit is read here, so a
  // changed setting applies from the next announce on. The reply's content is not used.
  auto r = links->SendP2pMsgProxyWaitRequest(MSGID_imnew_save_official_group_id, to, std::nullopt,
                                             links->OwnProxyId(), groupId,
                                             std::chrono::milliseconds(g_announce_wait_ms.load()));
  if (!r) log::Log().Error("SyncOfficialGroupId err: {}", r.error().message());
}

std::vector<go_protos::GroupTalk> GetGroupForbiddenMemberList(std::string_view groupId) {
  // Both talk lists lie in the group's own database; this one's key has a suffix, the other's is
  // the bare group id.
  return TalkList(groupId, std::string(groupId) + "_forbidden", "GetGroupForbiddenMemberList");
}

std::vector<go_protos::GroupTalk> GetGroupDisableSendMsgMemberList(std::string_view groupId) {
  return TalkList(groupId, std::string(groupId), "GetGroupDisableSendMsgMemberList");
}

utils::Result<go_protos::GroupMemDevRec> GetGroupMemRec(const IDBPtr& dbConn,
                                                        const std::optional<AddressNet>& groupId,
                                                        const std::optional<AddressNet>& memId, std::string_view mid) {
  // The ids are checked before the database handle, and the handle before the cache, so a null
  // handle fails even for a cached record. An empty mid is accepted and simply ends the key after
  // the last bar.
  if (!groupId || groupId->empty() || !memId || memId->empty()) return utils::Fail(Err_Rec_Param_Invalid);
  if (!dbConn) return utils::Fail(Err_Group_Mem_DB_Invalid);
  const std::string key = B58String(*groupId) + "|" + B58String(*memId) + "|" + std::string(mid);
  // The cache holds the encoded bytes under the database key, and each call decodes its own
  // record. While an entry lives, the database is not asked.
  auto& cache = utils::Expire_30_Min_StrK_Lru();
  std::optional<std::string> bytes = cache.GetAs<std::string>(key);
  const bool from_db = !bytes;
  if (from_db) {
    auto v = dbConn->Get(key);
    if (!v) return std::unexpected(v.error());
    // An empty value is treated like an absent one, and neither is cached, so a record written
    // later is found by the next call.
    if (!*v || (*v)->empty()) return utils::Fail(Err_Rec_Not_Exist);
    bytes = std::move(*v);
  }
  go_protos::GroupMemDevRec rec;
  if (auto st = rec.Unmarshal(*bytes); !st) return std::unexpected(st.error());
  // Added only after decoding succeeded, so bytes that do not decode are read afresh next time.
  if (from_db) cache.Add(key, std::move(*bytes));
  return rec;
}

utils::Result<std::vector<GroupStateRes>> GetUserGroupState(const IDBPtr& dbConn,
                                                            const std::optional<AddressNet>& userId) {
  if (!userId || userId->empty()) return utils::Fail(Err_UGS_User_Id_Invalid);
  if (!dbConn) return utils::Fail(Err_Group_Mem_DB_Invalid);
  const std::string user = B58String(*userId);
  auto pairs = dbConn->HGetAll(std::string(kUserGroupStatePrefix) + user);
  if (!pairs) return std::unexpected(pairs.error());
  // A user without any entry is an error here. If entries exist but all are skipped below, the
  // result is an empty list without an error.
  if (pairs->empty()) {
    tools::Info("用户userId:{} 群列表信息不存在", user);
    return utils::Fail(Err_UGS_No_Rec);
  }
  std::vector<GroupStateRes> out;
  for (const auto& p : *pairs) {
    if (p.Field.empty() || p.Value.empty()) continue;
    // States are not filtered, so groups the user has left are listed as well.
    out.push_back({AddressFromB58String(p.Field), utils::BytesToInt64(p.Value)});
  }
  return out;
}

utils::Result<int64_t> GetSingleUserGroupState(const IDBPtr& dbConn, std::string_view userId,
                                               std::string_view strGroupID) {
  // The handle is checked before the ids, the reverse of GetUserGroupState, so with both missing
  // the two functions return different errors.
  if (!dbConn) return utils::Fail(Err_Group_Mem_DB_Invalid);
  if (userId.empty() || strGroupID.empty()) return utils::Fail(Err_UGS_User_Id_Invalid);
  const std::string hash = std::string(kUserGroupStatePrefix) + std::string(userId);
  const std::string cache_key = hash + std::string(strGroupID);
  auto& cache = utils::Expire_30_Day_StrK_Lru();
  if (auto hit = cache.GetAs<int64_t>(cache_key)) return *hit;
  auto v = dbConn->HGet(hash, strGroupID);
  if (!v) return std::unexpected(v.error());
  // No entry is a normal answer here, state 0 without an error.
  if (!*v) return USER_GROUP_STATE_INVALID;
  const int64_t state = utils::BytesToInt64(**v);
  // Until this entry goes, the hash is not read again, so code that changes a stored state has to
  // deal with the cached one too.
  cache.Add(cache_key, state);
  return state;
}

}  // namespace zelbim::imdb
