/*
 * Keeps each item in two places of the store: its index in a sorted set, as both score and member,
 * and its JSON in a hash under that index. There are two sorted sets, the main list and the
 * held-back one, and a flag in memory decides which one a new item joins; marking the log as read
 * moves the held-back entries over. The counter and the lists have a lock each, and no method
 * holds both at once. The store is fetched anew on each call and may be null.
 */
#include "zelbsdk/module/base/msg_log.h"

#include <climits>
#include <ctime>
#include <vector>

#include "rive2duraz/engine/log.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/utils/local_store.h"

namespace zelbsdk::module::base {
namespace {

using rive2duraz::engine::Log;

std::string JoinMethod(std::span<const std::string> method) {
  std::string out = "[";
  for (size_t i = 0; i < method.size(); ++i) {
    if (i) out += ' ';
    out += method[i];
  }
  return out + "]";
}

std::string LocalTimeText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  // The text takes 25 characters with a four-digit year, well within the buffer; strftime would
  // return 0 for one that did not fit, giving an empty string.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return std::string(buf, n);
}

}  // namespace

int64_t ClientMsgLog::NextKey() {
  ::utils::MutexLock lock(syncMsgNextKeyLock);
  auto* db = store_();
  // Read once: a stored counter at or below the fixed slots would never
  // leave a loop.
  if (nextMsgKey <= kMsgFixedSlots) {
    int64_t stored = 0;
    if (db) {
      auto got = db->Get(config::MsgNextScoreKey);
      if (!got) {
        Log().Info("MsgNextScoreKey err:{}", got.error().message());
      } else if (*got) {
        stored = utils::StoredDecimal(**got);
      }
    }
    nextMsgKey = stored < kMsgFixedSlots ? kMsgFixedSlots : stored;
  }
  ++nextMsgKey;
  // A failed store only risks handing an index out twice after a restart.
  if (db) (void)db->Set(config::MsgNextScoreKey, std::to_string(nextMsgKey));
  return nextMsgKey;
}

void ClientMsgLog::Add(const utils::CHMsg& ch, int64_t index) {
  std::string json = ch.Json();
  // The index is taken before the list lock. Two concurrent calls may thus write in the opposite
  // order of their indexes, which does no harm as the set sorts by score.
  if (index == 0) index = NextKey();
  ::utils::MutexLock lock(lockAddMsgToLocalDb);
  auto* db = store_();
  if (!db) {
    Log().Error("db: msg:{}", json);
    return;
  }
  std::string member = std::to_string(index);
  bool collectOrChamber = ch.MsgType == config::MsgTypeCollect || ch.MsgType == config::MsgTypeSetChamberData;
  // With the flag off, a collect item at index 12 is held back, while one at index 2 goes to the
  // main list.
  std::string_view set =
      isAllRead || !collectOrChamber || index <= kMsgFixedSlots ? config::MsgListIndexKey : config::MsgNeedListIndexKey;
  const ::utils::ledis::ScorePair pair{index, member};
  // Adding a member that is already there only updates its score, so writing a fixed slot again
  // keeps one entry, and the hash below takes the new JSON.
  if (auto r = db->ZAdd(set, std::span(&pair, 1)); !r) Log().Error("AddMsgToLocalDb zadd err:{}", r.error().message());
  if (auto r = db->HSet(config::MsgListContentKey, member, json); !r)
    Log().Error("AddMsgToLocalDb hset err:{}", r.error().message());
}

void ClientMsgLog::UpdateIsAllRead(bool read, std::span<const std::string> method) {
  ::utils::MutexLock lock(lockAddMsgToLocalDb);
  Log().Info("UpdateIsAllRead ---------- read={} -- atTime={} method={}", read, LocalTimeText(), JoinMethod(method));
  // The flag is set whatever the argument says; read is only logged. It is set even with no store
  // open.
  isAllRead = true;
  auto* db = store_();
  if (!db) return;
  // Covers all scores, with no limit on the number of entries.
  auto held = db->ZRangeByScore(config::MsgNeedListIndexKey, INT64_MIN, INT64_MAX, 0, -1);
  if (!held) {
    Log().Error("UpdateIsAllRead err:{}", held.error().message());
    return;
  }
  Log().Error("UpdateIsAllRead getCount:{}", held->size());
  if (held->empty()) return;
  // Entries are added to the main list before they are removed from the held-back one. A failure
  // in between leaves them in both, and the next call moves them again without duplicates. The
  // JSON stays put, as both lists share one hash.
  if (auto r = db->ZAdd(config::MsgListIndexKey, *held); !r) {
    Log().Error("UpdateIsAllRead err:{}", r.error().message());
    return;
  }
  std::vector<std::string> members;
  members.reserve(held->size());
  for (const auto& p : *held) {
    Log().Info("消息转移----sorce：{}", p.Score);
    members.push_back(p.Member);
  }
  (void)db->ZRem(config::MsgNeedListIndexKey, members);
}

void ClientMsgLog::ClearIsAllRead() {
  ::utils::MutexLock lock(lockAddMsgToLocalDb);
  isAllRead = false;
}

bool ClientMsgLog::IsAllRead() {
  ::utils::MutexLock lock(lockAddMsgToLocalDb);
  // A snapshot: another thread may change the flag as soon as the lock is released.
  return isAllRead;
}

ClientMsgLog& MsgLog() {
  static auto* const log = new ClientMsgLog([] { return utils::LocalDb(); });  // lives for the process
  return *log;
}

int64_t getMsgNextKey() { return MsgLog().NextKey(); }
void AddMsgToLocalDb(const utils::CHMsg& ch, int64_t index) { MsgLog().Add(ch, index); }
void UpdateIsAllRead(bool read, std::span<const std::string> method) { MsgLog().UpdateIsAllRead(read, method); }

}  // namespace zelbsdk::module::base
