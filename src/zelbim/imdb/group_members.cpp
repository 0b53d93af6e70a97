/*
 * Serves group membership in two forms: numbered change records merged per member, and whole
 * member lists. Change-record calls check their arguments, take the group's stripe and then rely
 * on the highest change number, which is held in memory for a limited life and updated by its
 * setter under that same stripe. Push lists pass through a separate expiring cache filled under a
 * second set of locks, while ordinary lists are read from the store at each call. Stored ids may
 * be raw or Base58; the list calls turn them into text, the change records return them as stored.
 */
#include "zelbim/imdb/group_members.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/expire_cache.h"
#include "utils/key_locker.h"
#include "zelbim/tools/hmap/hmap.h"

namespace zelbim::imdb {
namespace {

namespace log = rive2duraz::engine;
using rive2duraz::nodestore::address::AddressFromB58String;
using rive2duraz::nodestore::address::B58String;

// A change number with the time it was cached; the time decides when the store is asked again.
struct MaxVerEntry {
  int64_t ver = 0;
  std::chrono::system_clock::time_point at;
};

tools::hmap::HMap<std::string, MaxVerEntry>& groupMemChangeMaxVer() {
  // Allocated once and never freed, so threads still running at process exit do not meet a
  // destroyed map. The other accessors below do the same.
  static auto* m = new tools::hmap::HMap<std::string, MaxVerEntry>();
  return *m;
}
std::atomic<utils::Clock*>& MemClock() {
  static std::atomic<utils::Clock*> c{&utils::RealClock()};
  return c;
}
utils::ExpireCache& GroupPushMemberListLru() {
  static auto* c = new utils::ExpireCache(kGroupPushMemberListLife, kGroupPushMemberListEntries);
  return *c;
}
utils::KeyLocker& groupMemChangelock() {
  static auto* l = new utils::KeyLocker(1024);
  return *l;
}
utils::KeyLocker& memLock() {
  static auto* l = new utils::KeyLocker(10);
  return *l;
}

// Cached whole, so a hit copies the list only once, into the answer.
using SharedList = std::shared_ptr<const go_protos::GroupMemberList>;

bool Fresh(const MaxVerEntry& e, std::chrono::system_clock::time_point now) {
  // An entry stamped later than now counts as stale, so a clock set back cannot stretch its life.
  // At exactly the full life it is stale as well.
  return now >= e.at && now - e.at < kGroupMemChangeMaxVerLife;
}

// The highest change number of a group text, the caller holding its stripe.
utils::Result<int64_t> getGroupMemChangeMaxVer(db::IDB& dbConn, std::string_view groupText) {
  const std::string key = GroupMemChangeMaxVerKey(groupText);
  const auto now = MemClock().load()->Now();
  if (auto hit = groupMemChangeMaxVer().Load(key); hit && Fresh(*hit, now)) return hit->ver;
  auto v = dbConn.Get(key);
  if (!v) return std::unexpected(v.error());
  // An absent key reads as 0, which GetGroupMemChangeRecs takes to mean that the group has no
  // change records. The 0 is cached like any other number.
  const int64_t ver = *v ? utils::BytesToInt64(**v) : 0;
  groupMemChangeMaxVer().Store(key, MaxVerEntry{ver, now});
  return ver;
}

void Normalise(go_protos::GroupMember& m) {
  m.GroupId = NormaliseMemberId(m.GetGroupId());
  m.MemberId = NormaliseMemberId(m.GetMemberId());
}

}  // namespace

std::string GroupMemChangeRecKey(std::string_view groupText) { return std::string(groupText) + "_group_ch"; }
std::string GroupMemChangeMaxVerKey(std::string_view groupText) { return std::string(groupText) + "_max_ver"; }
std::string GroupMemberListKey(std::string_view groupText) { return fmt::format("GROUP_MEMBER_LIST_{}", groupText); }
std::string PushGroupMemberListKey(std::string_view groupText) {
  return fmt::format("PUSH_GROUP_MEMBER_LIST_{}", groupText);
}
std::string GroupMemberListIndexKey(std::string_view groupText) {
  return fmt::format("GROUP_MEMBER_LIST_INDEX_{}", groupText);
}
std::string PushGroupMemberListMaxVerKey(std::string_view groupText) {
  return fmt::format("PUSH_GROUP_MEMBER_LIST_MAX_VER_{}", groupText);
}

AddressNet RawMemberId(std::string_view id) {
  // Length alone decides: a 32-byte id is kept as raw bytes, a 44-character one is decoded as
  // Base58, and one of exactly 40 still counts as raw.
  if (id.size() > 40) return AddressFromB58String(id);
  return AddressNet(id);
}

// Both forms of an id end in the same text: raw bytes are encoded, and Base58 text is decoded and
// encoded again.
std::string NormaliseMemberId(std::string_view id) { return B58String(RawMemberId(id)); }

utils::Result<int64_t> GetGroupMemChangeMaxVer(const IDBPtr& dbConn, const std::optional<AddressNet>& groupId) {
  if (!groupId || groupId->empty()) return utils::Fail(Err_Group_Mem_Change_Key_Invalid);
  if (!dbConn) return utils::Fail(Err_Group_Mem_DB_Invalid);
  // Lock returns a mutex that is already held, so the guard adopts it and just unlocks at the end.
  // Stripes are picked by the raw id here and in the other change-record calls; picking by text in
  // one of them could give a different stripe for the same group.
  std::lock_guard stripe(groupMemChangelock().Lock(*groupId), std::adopt_lock);
  return getGroupMemChangeMaxVer(*dbConn, B58String(*groupId));
}

// Stores ver as given, without comparing it to the current number, so it can also lower it.
utils::Status SetGroupMemChangeMaxVer(const IDBPtr& dbConn, const AddressNet& groupId, int64_t ver) {
  if (groupId.empty()) return utils::Fail(Err_Group_Mem_Change_Key_Invalid);
  if (!dbConn) return utils::Fail(Err_Group_Mem_DB_Invalid);
  // Covers both the store write and the cache update. Without it, a reader that fetched the old
  // number before the write could cache it after this call had cached the new one.
  std::lock_guard stripe(groupMemChangelock().Lock(groupId), std::adopt_lock);
  const std::string key = GroupMemChangeMaxVerKey(B58String(groupId));
  auto st = dbConn->Set(key, utils::Int64ToBytes(ver));
  // A failed write may still have landed: let the next read ask the store.
  if (!st) groupMemChangeMaxVer().Delete(key);
  else groupMemChangeMaxVer().Store(key, MaxVerEntry{ver, MemClock().load()->Now()});
  return st;
}

// The clock is borrowed and used by later calls without a null check, so it must be non-null and
// outlive its use. Entries already cached keep their old stamps and are judged by the new clock.
void SetGroupMemClock(utils::Clock* clock) { MemClock().store(clock); }

utils::Result<GroupMemChangeRecs> GetGroupMemChangeRecs(const IDBPtr& dbConn, const std::optional<AddressNet>& groupId,
                                                        int64_t startIndex, int64_t endIndex, int64_t limitCnt) {
  if (!dbConn) return utils::Fail(Err_Group_Mem_DB_Invalid);
  if (!groupId || groupId->empty()) return utils::Fail(Err_Group_Mem_Change_Key_Invalid);
  if (startIndex < 0) return utils::Fail(Err_Group_Mem_Change_Start_Invalid);
  if (endIndex < 0 || endIndex < startIndex) return utils::Fail(Err_Group_Mem_Change_End_Invalid);

  // Held until the function returns, so the highest number cannot be changed through the setter
  // during the walk. This is also why the inner getGroupMemChangeMaxVer is called below: the
  // public one would lock the same stripe again.
  std::lock_guard stripe(groupMemChangelock().Lock(*groupId), std::adopt_lock);
  const std::string groupText = B58String(*groupId);
  auto max = getGroupMemChangeMaxVer(*dbConn, groupText);
  if (!max) return std::unexpected(max.error());
  if (*max == 0) return utils::Fail(Err_Group_Mem_Change_No_Rec);
  if (*max < startIndex) return utils::Fail(Err_Group_Mem_Change_Start_Invalid);
  // An end past the highest number is refused, not cut down to it: with a highest number of 8, the
  // range 5 to 9 fails.
  if (*max < endIndex) return utils::Fail(Err_Group_Mem_Change_End_Invalid);

  GroupMemChangeRecs out;
  const std::string recKey = GroupMemChangeRecKey(groupText);
  std::vector<go_protos::GroupMemberList> taken;
  int64_t running = 0;
  for (int64_t j = startIndex; j <= endIndex; ++j) {
    auto v = dbConn->HGet(recKey, utils::Int64ToBytes(j));
    // Gaps, failed reads and undecodable records are passed over without an error and do not move
    // lastIndex.
    if (!v || !*v || (*v)->empty()) continue;
    go_protos::GroupMemberList rec;
    if (!rec.Unmarshal(**v)) continue;
    running += static_cast<int64_t>(rec.List.size());
    // The record at startIndex is exempt, so an oversized one cannot block progress. With a limit
    // of 10 and records of 6, 3 and 4 members, the running sum goes 6, 9, 13: the first two are
    // taken and the third ends the walk. Members are counted before merging, so repeated ids count
    // each time.
    if (limitCnt > 0 && j != startIndex && limitCnt < running) break;
    taken.push_back(std::move(rec));
    // Names the last record taken, not the last one looked at, so a caller can tell where the
    // limit cut the range.
    out.lastIndex = j;
  }

  // Merged by the id as stored; the list keeps the order of first sighting.
  std::unordered_map<std::string, size_t> at;
  for (auto& rec : taken) {
    bool contributed = false;
    for (auto& m : rec.List) {
      if (m.GetMemberId().empty()) continue;
      contributed = true;
      // Maps an id to its place in the result. If record 5 holds A and B and record 6 holds A
      // again, the result is A as in record 6, then B as in record 5.
      auto [it, inserted] = at.try_emplace(m.GetMemberId(), out.res.size());
      if (inserted) out.res.push_back(std::move(m));
      else out.res[it->second] = std::move(m);
    }
    // A record without a single usable member id does not raise the version.
    if (contributed) out.maxGsVer = std::max(out.maxGsVer, rec.GsVer);
  }
  for (auto& m : out.res) {
    const std::string memberText = B58String(RawMemberId(m.GetMemberId()));
    auto state = GetSingleUserGroupState(db::GetDB(memberText), memberText, groupText);
    // The member's current state replaces the one in the change record; if the lookup fails, the
    // recorded status stays.
    if (state) m.MemberStatus = static_cast<go_protos::Member_Status>(*state);
  }
  return out;
}

// addr is expected as Base58 text: it is compared with normalised ids and decoded for the lookup.
// When it is given and missing from the list, the asker's entry is fetched from the full member
// hash, which matters for push lists, as these come from another hash.
utils::Result<go_protos::GroupMemberList> GetGroupMember(std::string_view groupId, bool isPush, std::string_view addr) {
  const std::string memberKey = GroupMemberListKey(groupId);
  const std::string key = isPush ? PushGroupMemberListKey(groupId) : memberKey;
  auto dbConn = db::GetDB(groupId);
  if (!dbConn) return utils::Fail(Err_Group_Mem_DB_Invalid);

  // The asker's own entry goes onto a copy, never into the shared list.
  auto withAsker = [&](go_protos::GroupMemberList list) -> go_protos::GroupMemberList {
    if (addr.empty()) return list;
    for (const auto& m : list.List) {
      if (m.GetMemberId() == addr) return list;
    }
    // The full member hash is keyed by raw address, hence the decoding.
    auto own = dbConn->HGet(memberKey, AddressFromB58String(addr));
    if (!own || !*own) return list;
    go_protos::GroupMember m;
    if (!m.Unmarshal(**own)) return list;
    Normalise(m);
    list.List.push_back(std::move(m));
    return list;
  };

  // Declared outside the branch so that a push call keeps the lock until it returns, through the
  // store read and the cache fill. Ordinary calls leave it empty and take no lock.
  std::unique_lock<std::mutex> stripe;
  const std::string cacheKey(groupId);
  if (isPush) {
    if (auto hit = GroupPushMemberListLru().GetAs<SharedList>(cacheKey)) return withAsker(**hit);
    stripe = std::unique_lock(memLock().Lock(cacheKey), std::adopt_lock);
    // A second look, since another thread may have filled the cache while this one waited. Without
    // it, each waiting thread would read the whole hash again.
    if (auto hit = GroupPushMemberListLru().GetAs<SharedList>(cacheKey)) return withAsker(**hit);
  }
  auto pairs = dbConn->HGetAll(key);
  if (!pairs) return std::unexpected(pairs.error());
  log::Log().Error("GetGroupMember key:{}", key);
  auto ver = PushMemberMaxVer(groupId);
  // Not fatal: the members still go out, with version 0.
  if (!ver) log::Log().Error("GetGroupMember PushMemberMaxVer err:{}", ver.error().message());

  go_protos::GroupMemberList list;
  list.GroupId = std::string(groupId);
  list.Version = ver.value_or(0);
  for (const auto& p : *pairs) {
    go_protos::GroupMember m;
    if (!m.Unmarshal(p.Value)) continue;
    Normalise(m);
    list.List.push_back(std::move(m));
  }
  // Cached before withAsker runs, so the shared copy holds no entry added for one particular
  // asker.
  if (isPush) GroupPushMemberListLru().Add(cacheKey, SharedList(std::make_shared<go_protos::GroupMemberList>(list)));
  return withAsker(std::move(list));
}

// Takes up to count index entries from score upward and loads each member from the full member
// hash; Version becomes the highest score among the members kept.
utils::Result<go_protos::GroupMemberList> GetGroupMemberByScore(std::string_view groupId, int64_t score,
                                                                int32_t count) {
  auto dbConn = db::GetDB(groupId);
  if (!dbConn) return utils::Fail(Err_Group_Mem_DB_Invalid);
  auto index = dbConn->ZRangeByScore(GroupMemberListIndexKey(groupId), score, std::numeric_limits<int64_t>::max(), 0,
                                     count);
  if (!index) return std::unexpected(index.error());
  go_protos::GroupMemberList page;
  page.GroupId = std::string(groupId);
  const std::string memberKey = GroupMemberListKey(groupId);
  bool kept = false;
  for (const auto& e : *index) {
    auto v = dbConn->HGet(memberKey, e.Member);
    if (!v) continue;
    go_protos::GroupMember m;
    // An index entry with no value in the hash is still kept, as a member with default fields; a
    // failed read or decode skips the entry and its score.
    if (*v && !m.Unmarshal(**v)) continue;
    Normalise(m);
    page.List.push_back(std::move(m));
    // The first kept score is taken as it is, since comparing it with the initial 0 would hide
    // negative scores: -5 and then -2 give -2.
    page.Version = kept ? std::max(page.Version, e.Score) : e.Score;
    kept = true;
  }
  return page;
}

utils::Result<int64_t> PushMemberMaxVer(std::string_view groupId) {
  auto dbConn = db::GetDB(groupId);
  if (!dbConn) return utils::Fail(Err_Group_Mem_DB_Invalid);
  auto v = dbConn->Get(PushGroupMemberListMaxVerKey(groupId));
  if (!v) return std::unexpected(v.error());
  // A group without a stored number gives 0, while a failed read is returned as an error.
  return *v ? utils::BytesToInt64(**v) : 0;
}

int64_t GroupMemberCount(std::string_view groupId) {
  auto dbConn = db::GetDB(groupId);
  if (!dbConn) return 0;
  // Adds the sizes of the push hash and the full hash without matching ids between them; a hash
  // that cannot be read counts as 0.
  return dbConn->HLen(PushGroupMemberListKey(groupId)).value_or(0) + dbConn->HLen(GroupMemberListKey(groupId)).value_or(0);
}

}  // namespace zelbim::imdb
