/*
 * Works out which messages of one conversation a single device still lacks. A JSON record per
 * user, friend and machine, kept in the user's store, notes the version ranges already pushed.
 * GetChatNeedPushData loads it, cuts it back when it runs ahead of the conversation's index, and
 * hands it to getSingleChatPushMsgs, which reads the gaps between the ranges, newest first.
 * Neither of them marks the returned messages as pushed, so the same call repeated on an unchanged
 * record and conversation selects the same messages.
 */
#include "zelbim/imdb/push_data.h"

#include <algorithm>

#include <fmt/format.h>

#include "zelbim/imdb/json_object.h"
#include "rive2duraz/engine/log.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/json_writer.h"

namespace zelbim::imdb {

namespace log = rive2duraz::engine;

namespace {

using protort::Json;
using protort::JsonKeyIs;
using rive2duraz::nodestore::address::AddressFromB58String;

// A caller's source takes the place of the default store lookup. The result may be null, which
// both callers turn into kErrNoStore.
std::shared_ptr<db::IDB> Open(std::string_view addr, const DBSource& dbs) {
  return dbs ? dbs(addr) : db::GetDB(addr);
}

utils::Status ReadRanges(const Json& v, std::vector<MsgRangeRec>& out) {
  RecStats read;
  if (auto st = ReadRangeList(v, read, "MsgSingleChatPushRec.ranges", /*skipNull=*/true); !st) return st;
  // Cleared only once the whole list has been read, so a failed read leaves out as it was.
  out.clear();
  for (const RecStat& r : read) out.push_back({r.Min, r.Max});
  return {};
}

// The stored record; an empty one when nothing is stored or it cannot be
// read (logged).
utils::Result<MsgSingleChatPushRec> ReadRec(db::IDB& db, const std::string& key) {
  auto v = db.Get(key);
  if (!v) {
    log::Log().Error("GetChatNeedPushData dbConn.Get err:{}", v.error().message());
    // A failed read counts as nothing pushed yet, so the device is offered the newest batch again
    // rather than nothing.
    return MsgSingleChatPushRec{};
  }
  if (!*v || (*v)->empty()) return MsgSingleChatPushRec{};
  // Stored text that does not parse is passed on as an error, unlike a failed read.
  return MsgSingleChatPushRec::Parse(**v);
}

// Looks at the ranges alone, not at rec.Max; without ranges it gives 0, so such a record is never
// cut back.
int64_t HighestPushed(const MsgSingleChatPushRec& rec) {
  int64_t r = 0;
  for (const MsgRangeRec& x : rec.Ranges) r = std::max(r, x.Max);
  return r;
}

// Keeps what the conversation can hold: ranges up to cut = next - 201.
void CutBack(MsgSingleChatPushRec& rec, int64_t next) {
  // With next = 301 the cut is 100: ranges 1-50 and 80-150 become 1-50 and 80-100, Max becomes
  // 100, and versions 101 to 300 count as not pushed. With next = 150 the cut would be negative,
  // so all ranges go and Max is 0.
  int64_t cut = next - 201;
  if (cut <= 0) {
    rec.Ranges.clear();
    cut = 0;
  } else {
    std::sort(rec.Ranges.begin(), rec.Ranges.end(),
              [](const MsgRangeRec& a, const MsgRangeRec& b) { return a.Max < b.Max; });
    std::vector<MsgRangeRec> kept;
    for (MsgRangeRec r : rec.Ranges) {
      if (r.Min > cut) break;
      if (r.Max > cut) r.Max = cut;
      kept.push_back(r);
      if (r.Max >= cut) break;
    }
    rec.Ranges = std::move(kept);
  }
  rec.Max = cut;
  // A Min above the cut would leave Min greater than Max, so both return to 0.
  if (rec.Min > cut) {
    rec.Min = 0;
    rec.Max = 0;
  }
}

}  // namespace

std::string MsgSingleChatPushRec::Json() const {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("userid").String(UserID);
  w.Key("friendid").String(FriendID);
  w.Key("mid").String(Mid);
  w.Key("min").Int(Min);
  w.Key("max").Int(Max);
  w.Key("ranges");
  // No ranges are written as null, which Parse skips, so the record reads back with an empty list.
  if (Ranges.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const MsgRangeRec& r : Ranges) {
      w.BeginObject();
      w.Key("min").Int(r.Min);
      w.Key("max").Int(r.Max);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

utils::Result<MsgSingleChatPushRec> MsgSingleChatPushRec::Parse(std::string_view json) {
  auto j = ParseJsonObject(json, "MsgSingleChatPushRec");
  if (!j) return utils::Fail(j.error());
  MsgSingleChatPushRec r;
  for (const auto& [key, value] : j->items()) {
    // A null leaves the field at its default, and unknown keys are ignored; the first field of a
    // wrong type fails the whole record.
    if (value.is_null()) continue;
    utils::Status st;
    if (JsonKeyIs(key, "userid")) st = protort::JsonRead(value, r.UserID, "MsgSingleChatPushRec.userid");
    if (JsonKeyIs(key, "friendid")) st = protort::JsonRead(value, r.FriendID, "MsgSingleChatPushRec.friendid");
    if (JsonKeyIs(key, "mid")) st = protort::JsonRead(value, r.Mid, "MsgSingleChatPushRec.mid");
    if (JsonKeyIs(key, "min")) st = protort::JsonRead(value, r.Min, "MsgSingleChatPushRec.min");
    if (JsonKeyIs(key, "max")) st = protort::JsonRead(value, r.Max, "MsgSingleChatPushRec.max");
    if (JsonKeyIs(key, "ranges")) st = ReadRanges(value, r.Ranges);
    if (!st) return utils::Fail(st.error());
  }
  return r;
}

std::string BuildSingleChatPushRecKey(std::string_view userID, std::string_view friendID,
                                      std::string_view machineId) {
  return fmt::format("single_chat_{}_{}_{}", userID, friendID, machineId);
}

utils::Result<std::vector<MsgIndex>> GetChatNeedPushData(std::string_view userID, std::string_view friendID,
                                                         std::string_view machineId, const DBSource& dbs) {
  if (userID.empty() || friendID.empty() || machineId.empty()) return utils::Fail(Err_PUSH_DATA_PARAM_ERR);
  auto dbConn = Open(userID, dbs);
  if (!dbConn) return utils::Fail(db::kErrNoStore);
  const std::string key = BuildSingleChatPushRecKey(userID, friendID, machineId);
  auto rec = ReadRec(*dbConn, key);
  if (!rec) return utils::Fail(rec.error());

  // The record's key uses the text addresses, while the index and message reads take the raw ones.
  const std::string u = AddressFromB58String(userID);
  const std::string f = AddressFromB58String(friendID);
  const int64_t next = GetSingleMsgIndex(*dbConn, u, f);
  const int64_t pushMin = GetSingleMsgPushMinIndex(*dbConn, u, f, machineId);
  if (next <= 0) return std::vector<MsgIndex>{};
  // The index holds the next version to give out: 10002 means that the newest message may be
  // 10001.
  const int64_t latest = next - 1;

  // The record claims versions the index has not reached. The first read was made without the
  // lock, so the record is read and tested again under the user's stripe before it is rewritten;
  // otherwise a change made in between would be overwritten. The stripe comes back already locked,
  // hence adopt_lock.
  if (HighestPushed(*rec) > latest) {
    std::lock_guard stripe(PackageLock().Lock(userID), std::adopt_lock);
    rec = ReadRec(*dbConn, key);
    if (!rec) return utils::Fail(rec.error());
    if (HighestPushed(*rec) > latest) {
      CutBack(*rec, next);
      if (auto st = dbConn->Set(key, rec->Json()); !st) {
        log::Log().Error("GetChatNeedPushData dbConn.Set err:{}", st.error().message());
        return utils::Fail(st.error());
      }
    }
  }
  if (rec->Max < latest && pushMin <= latest) {
    return getSingleChatPushMsgs(&*rec, userID, friendID, machineId, pushMin, latest, dbs);
  }
  return std::vector<MsgIndex>{};
}

utils::Result<std::vector<MsgIndex>> getSingleChatPushMsgs(const MsgSingleChatPushRec* rec, std::string_view userID,
                                                           std::string_view friendID, std::string_view machineId,
                                                           int64_t pushMin, int64_t latest, const DBSource& dbs) {
  (void)machineId;
  const std::string u = AddressFromB58String(userID);
  const std::string f = AddressFromB58String(friendID);
  if (rec == nullptr || latest <= 0 || u.empty() || f.empty()) return utils::Fail(Err_PUSH_DATA_PARAM_ERR);
  // A version is the sender's stamp (its clock, nanoseconds), not a dense
  // counter: a span of versions says nothing of how many messages it holds.
  // So the batch and the push window count messages, newest first; on
  // versions 1, 2, 3 ... that is the same as counting versions.
  auto read = [&](int64_t start, int64_t end, int64_t count, int64_t offset = 0) {
    return GetChatMsgList(u, f, start, end, static_cast<int>(count), static_cast<int>(offset), dbs);
  };
  // Nothing pushed yet: one batch of the newest messages, not below pushMin. A read error is
  // returned here, whereas the gap reads further down only log it.
  if (rec->Ranges.empty()) return read(std::min(std::max<int64_t>(pushMin, 1), latest), latest, kPushDataBatch);

  std::vector<MsgIndex> out;
  // Appends up to count messages and returns how many came. A failed read counts as 0, so the walk
  // goes on to older gaps and the result may be partial.
  auto take = [&](int64_t start, int64_t end, int64_t count) -> int64_t {
    auto got = read(start, end, count);
    if (!got) {
      log::Log().Error("getSingleChatPushMsgs GetChatMsgList err:{}", got.error().message());
      return 0;
    }
    const auto n = static_cast<int64_t>(got->size());
    out.insert(out.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
    return n;
  };
  std::vector<MsgRangeRec> ranges = rec->Ranges;
  std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.Max > b.Max; });
  int64_t left = kPushDataBatch;
  // a is the highest version not yet dealt with, and it moves down past each range. With latest
  // 10, pushMin 1 and ranges 5-8 and 1-2, the walk reads 9-10, sets a to 4, reads 3-4 and ends
  // with a at 0.
  int64_t a = latest;
  for (const MsgRangeRec& r : ranges) {
    if (left <= 0 || a <= 0) break;
    if (a < pushMin) {
      left = 0;
      break;
    }
    // The range reaches a, so there is no gap above it to read.
    if (r.Max >= a) {
      a = r.Min - 1;
      continue;
    }
    // The gap between the range and a.
    left -= take(std::max(r.Max + 1, pushMin), a, left);
    // Below a gap that reached pushMin nothing more is wanted.
    if (r.Max + 1 <= pushMin) left = 0;
    a = r.Min - 1;
  }
  if (left > 0 && a >= pushMin) {
    // The push window: the newest kMsgPushWindow messages.
    int64_t low = 1;
    // Skipping kMsgPushWindow - 1 messages lands on the oldest one inside the window: for a window
    // of 3 over versions 10, 20, 30, 40 that is 20. With fewer messages, or a failed read, low
    // stays 1. The window limits only this stretch below the oldest range, not the gaps above.
    if (auto edge = read(1, latest, 1, kMsgPushWindow - 1); edge && !edge->empty()) low = edge->front().Score;
    low = std::max(low, pushMin);
    if (a >= low) (void)take(std::max<int64_t>(low, 1), a, left);
  }
  return out;
}

// Forgets what was pushed to this device, so the next GetChatNeedPushData starts from an empty
// record and offers the newest batch again.
utils::Status DelChatPushRec(std::string_view userID, std::string_view friendID, std::string_view machineId,
                             const DBSource& dbs) {
  if (userID.empty() || friendID.empty() || machineId.empty()) return utils::Fail(Err_PUSH_DATA_PARAM_ERR);
  auto dbConn = Open(userID, dbs);
  if (!dbConn) return utils::Fail(db::kErrNoStore);
  if (auto n = dbConn->Del(BuildSingleChatPushRecKey(userID, friendID, machineId)); !n) {
    log::Log().Error("GetChatNeedPushData dbConn.Get err:{}", n.error().message());
    return utils::Fail(n.error());
  }
  return {};
}

}  // namespace zelbim::imdb
