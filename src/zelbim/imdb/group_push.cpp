#include "zelbim/imdb/group_push.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "rive2duraz/engine/log.h"
#include "utils/json_writer.h"
#include "zelbim/imdb/internal/json_fields.h"

namespace zelbim::imdb {
namespace {

namespace log = rive2duraz::engine;
using rive2duraz::nodestore::address::AddressFromB58String;
using Msgs = std::vector<GroupNewUserMessage>;

const utils::Error& kErrPushRecJson = ::utils::ErrorConstant("invalid push record");

int64_t HighestRange(const MsgPushRec& r) {
  int64_t hi = 0;
  if (r.Ranges) {
    for (const auto& x : *r.Ranges) hi = std::max(hi, x.Max);
  }
  return hi;
}

// Cuts the record back to CORRECTION_PUSH_RANGE_VALUE below the latest n.
void Correct(MsgPushRec& rec, int64_t n) {
  int64_t c = n - CORRECTION_PUSH_RANGE_VALUE;
  std::vector<MsgRangeRec> kept;
  if (c <= 0) {
    c = 0;
  } else if (rec.Ranges) {
    std::vector<MsgRangeRec> sorted = *rec.Ranges;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.Max < b.Max; });
    for (auto r : sorted) {
      if (r.Min > c) break;
      if (r.Max > c) r.Max = c;
      kept.push_back(r);
      if (r.Max >= c) break;
    }
  }
  rec.Ranges = std::move(kept);
  rec.Max = c;
  if (rec.Min > c) rec.Min = rec.Max = 0;
}

void AppendRange(Msgs& out, GroupMsgModel& model, const AddressNet& group, int64_t lo, int64_t hi) {
  auto got = model.GetMsgListBySeq(group, lo, hi, false);
  if (!got) {
    log::Log().Error("getGroupChatPushMsgs NewGroupMsgModel(gid).GetMsgListBySeq err:{}", got.error().message());
    return;
  }
  out.insert(out.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
}

// Normal stream, newest first: the newest gaps below n, at most 40 messages.
utils::Result<Msgs> ChatSelection(const MsgPushRec& rec, int64_t n, GroupMsgModel& model, const AddressNet& group) {
  if (n <= 0) return utils::Fail(Err_PUSH_DATA_PARAM_ERR);
  const int64_t pmin = rec.PushMin;
  if (!rec.Ranges || rec.Ranges->empty()) {
    const SeqSpan s = NewestSpan(n, pmin, GROUP_MSG_MAX_SIGLE_PUSH_CNT);
    auto got = model.GetMsgListBySeq(group, s.Lo, s.Hi, false);
    if (!got) return std::unexpected(got.error());
    return std::move(*got);
  }
  Msgs out;
  for (const SeqSpan& s :
       GapSpans(*rec.Ranges, n, pmin, GROUP_MSG_MAX_SIGLE_PUSH_CNT, std::max<int64_t>(pmin, 1))) {
    AppendRange(out, model, group, s.Lo, s.Hi);
  }
  return out;
}

}  // namespace

utils::KeyLocker& PackageKeyLocker() {
  static auto* l = new utils::KeyLocker(1000);
  return *l;
}

std::string MsgPushRecJson(const MsgPushRec& rec) {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("gid").String(rec.GroupID);
  w.Key("addr").String(rec.Addr);
  w.Key("mid").String(rec.Mid);
  w.Key("pmin").Int(rec.PushMin);
  w.Key("min").Int(rec.Min);
  w.Key("max").Int(rec.Max);
  w.Key("ranges");
  if (!rec.Ranges) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : *rec.Ranges) w.BeginObject().Key("min").Int(r.Min).Key("max").Int(r.Max).EndObject();
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

utils::Result<MsgPushRec> ParseMsgPushRec(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return utils::Fail(kErrPushRecJson);
  MsgPushRec rec;
  using internal::ReadField;
  if (!ReadField(j, "gid", rec.GroupID) || !ReadField(j, "addr", rec.Addr) || !ReadField(j, "mid", rec.Mid) ||
      !ReadField(j, "pmin", rec.PushMin) || !ReadField(j, "min", rec.Min) || !ReadField(j, "max", rec.Max)) {
    return utils::Fail(kErrPushRecJson);
  }
  if (auto it = j.find("ranges"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return utils::Fail(kErrPushRecJson);
    std::vector<MsgRangeRec> ranges;
    for (const auto& e : *it) {
      MsgRangeRec r;
      if (!e.is_object() || !ReadField(e, "min", r.Min) || !ReadField(e, "max", r.Max)) return utils::Fail(kErrPushRecJson);
      ranges.push_back(r);
    }
    rec.Ranges = std::move(ranges);
  }
  return rec;
}

std::string GroupPushRecKey(std::string_view groupText, std::string_view memberText, std::string_view machineId,
                            bool sys) {
  return fmt::format("{}_{}_{}_{}", sys ? "g_sys" : "g_chat", groupText, memberText, machineId);
}

utils::Status SetGroupPushDataMinValue(std::string_view groupText, std::string_view memberText,
                                       std::string_view machineId, int64_t minSeq, bool sys, bool lock) {
  if (groupText.empty() || memberText.empty() || machineId.empty()) return utils::Fail(Err_PUSH_DATA_PARAM_ERR);
  if (minSeq <= 0) return utils::Fail(Err_PUSH_DATA_MIN_VERSION_ERR);
  const std::string key = GroupPushRecKey(groupText, memberText, machineId, sys);
  std::unique_lock<std::mutex> stripe;
  if (lock) stripe = std::unique_lock(PackageKeyLocker().Lock(groupText), std::adopt_lock);
  auto dbConn = db::GetDB(groupText);
  if (!dbConn) return utils::Fail(Err_Group_Mem_DB_Invalid);
  auto v = dbConn->Get(key);
  if (!v) {
    log::Log().Error("SetGroupPushDataMinValue dbConn.Get err:{}", v.error().message());
    return utils::Fail(Err_PUSH_DATA_MSG_PUSH_REC_EMPTY);
  }
  MsgPushRec rec;
  if (!*v || (*v)->empty()) {
    log::Log().Error("SetGroupPushDataMinValue dbConn.Get data is empty");
  } else {
    auto parsed = ParseMsgPushRec(**v);
    if (!parsed) return std::unexpected(parsed.error());
    rec = std::move(*parsed);
  }
  rec.PushMin = minSeq;
  if (auto st = dbConn->Set(key, MsgPushRecJson(rec)); !st) {
    log::Log().Error("SetGroupPushDataMinValue dbConn.Set err:{}", st.error().message());
    return st;
  }
  return {};
}

utils::Result<std::vector<GroupNewUserMessage>> GetNeedPushData(std::string_view groupText,
                                                                std::string_view memberText,
                                                                std::string_view machineId, bool sys) {
  if (groupText.empty() || memberText.empty() || machineId.empty()) return utils::Fail(Err_PUSH_DATA_PARAM_ERR);
  const AddressNet group = AddressFromB58String(groupText);
  auto model = NewGroupMsgModel(groupText);
  const int64_t n = sys ? model->GetGroupNewSysMsqSeq(group) : model->GetGroupNewMsqSeq(group);
  if (n == 0) return Msgs{};
  auto dbConn = db::GetDB(groupText);
  if (!dbConn) return utils::Fail(Err_Group_Mem_DB_Invalid);
  const std::string key = GroupPushRecKey(groupText, memberText, machineId, sys);

  // The record: read errors go on with what is at hand; empty is refused.
  auto read = [&](MsgPushRec& rec) -> utils::Status {
    auto v = dbConn->Get(key);
    if (!v) {
      log::Log().Error("GetNeedPushData dbConn.Get err:{}", v.error().message());
      return {};
    }
    if (!*v || (*v)->empty()) return utils::Fail(Err_PUSH_DATA_MSG_PUSH_REC_EMPTY);
    auto parsed = ParseMsgPushRec(**v);
    if (!parsed) return std::unexpected(parsed.error());
    rec = std::move(*parsed);
    return {};
  };
  MsgPushRec rec;
  if (auto st = read(rec); !st) return std::unexpected(st.error());
  if (rec.Max == n || rec.PushMin > n) return Msgs{};

  if (HighestRange(rec) > n && !TestSwitcher.load()) {
    std::lock_guard stripe(PackageKeyLocker().Lock(groupText), std::adopt_lock);
    if (auto st = read(rec); !st) return std::unexpected(st.error());
    if (HighestRange(rec) > n) {
      Correct(rec, n);
      if (auto st = dbConn->Set(key, MsgPushRecJson(rec)); !st) {
        log::Log().Error("GetChatNeedPushData dbConn.Set err:{}", st.error().message());
        return std::unexpected(st.error());
      }
    }
  }

  if (!sys) return ChatSelection(rec, n, *model, group);
  const int64_t lo = std::max(rec.Max + 1, rec.PushMin);
  const int64_t hi = n - lo + 1 <= GROUP_MSG_MAX_SIGLE_PUSH_CNT ? n : lo + GROUP_MSG_MAX_SIGLE_PUSH_CNT - 1;
  if (hi < lo) return Msgs{};
  return model->GetMsgListBySeq(group, lo, hi, true);
}

utils::Status MarkGroupPushDelivered(std::string_view groupText, std::string_view memberText,
                                     std::string_view machineId, bool sys, std::vector<int64_t> seqs) {
  if (groupText.empty() || memberText.empty() || machineId.empty()) return utils::Fail(Err_PUSH_DATA_PARAM_ERR);
  std::erase_if(seqs, [](int64_t s) { return s <= 0; });
  if (seqs.empty()) return {};
  std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  const std::string key = GroupPushRecKey(groupText, memberText, machineId, sys);
  std::lock_guard stripe(PackageKeyLocker().Lock(groupText), std::adopt_lock);
  auto dbConn = db::GetDB(groupText);
  if (!dbConn) return utils::Fail(Err_Group_Mem_DB_Invalid);
  auto v = dbConn->Get(key);
  if (!v) return std::unexpected(v.error());
  MsgPushRec rec;
  if (*v && !(*v)->empty()) {
    auto parsed = ParseMsgPushRec(**v);
    if (!parsed) return std::unexpected(parsed.error());
    rec = std::move(*parsed);
  } else {
    rec.PushMin = seqs.front();
  }
  const MsgPushRec before = rec;
  if (sys) {
    // A sequence past a gap waits until the gap is delivered.
    int64_t next = std::max(rec.Max, rec.PushMin - 1) + 1;
    for (int64_t s : seqs) {
      if (s < next) continue;
      if (s != next) break;
      rec.Max = s;
      ++next;
    }
  } else {
    std::vector<MsgRangeRec> ranges = rec.Ranges.value_or(std::vector<MsgRangeRec>{});
    for (size_t i = 0; i < seqs.size();) {
      size_t j = i;
      while (j + 1 < seqs.size() && seqs[j + 1] == seqs[j] + 1) ++j;
      ranges.push_back({seqs[i], seqs[j]});
      i = j + 1;
    }
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.Min < b.Min; });
    std::vector<MsgRangeRec> merged;
    for (const MsgRangeRec& r : ranges) {
      if (!merged.empty() && r.Min <= merged.back().Max + 1) {
        merged.back().Max = std::max(merged.back().Max, r.Max);
      } else {
        merged.push_back(r);
      }
    }
    rec.Ranges = std::move(merged);
  }
  if (rec == before) return {};
  if (auto st = dbConn->Set(key, MsgPushRecJson(rec)); !st) {
    log::Log().Error("MarkGroupPushDelivered dbConn.Set err:{}", st.error().message());
    return st;
  }
  return {};
}

}  // namespace zelbim::imdb
