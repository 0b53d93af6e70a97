#include "zelbim/imdb/rec_stat.h"

#include <algorithm>

#include "zelbim/imdb/json_object.h"

namespace zelbim::imdb {

namespace {

using protort::Json;
using protort::JsonKeyIs;

// a + 1 < b without overflow at the ends of the range.
bool GapBetween(int64_t a, int64_t b) { return static_cast<__int128>(a) + 1 < static_cast<__int128>(b); }

void SortByMaxAscending(RecStats& l) {
  std::sort(l.begin(), l.end(), [](const RecStat& a, const RecStat& b) { return a.Max < b.Max; });
}

void SortByMaxDescending(RecStats& l) {
  std::sort(l.begin(), l.end(), [](const RecStat& a, const RecStat& b) { return a.Max > b.Max; });
}

struct TextField {
  std::string_view key;
  std::string* out;
};
struct ListField {
  std::string_view key;
  RecStats* out;
};

template <size_t NT, size_t NL>
utils::Status ReadFields(std::string_view json, std::string_view what, const TextField (&texts)[NT],
                         const ListField (&lists)[NL]) {
  auto j = ParseJsonObject(json, what);
  if (!j) return utils::Fail(j.error());
  for (const auto& [key, value] : j->items()) {
    if (value.is_null()) continue;
    for (const TextField& f : texts) {
      if (!JsonKeyIs(key, f.key)) continue;
      if (auto st = protort::JsonRead(value, *f.out, std::string(what) + "." + std::string(f.key)); !st) return st;
    }
    for (const ListField& f : lists) {
      if (!JsonKeyIs(key, f.key)) continue;
      if (auto st = ReadRangeList(value, *f.out, std::string(what) + "." + std::string(f.key), /*skipNull=*/false); !st) return st;
    }
  }
  return {};
}

}  // namespace

utils::Status ReadRangeList(const Json& v, RecStats& out, std::string_view where, bool skipNull) {
  if (!v.is_array()) return utils::Fail(protort::JsonTypeError(v, where));
  RecStats list;
  list.reserve(v.size());
  for (const Json& e : v) {
    if (skipNull && e.is_null()) continue;
    if (!e.is_object()) return utils::Fail(protort::JsonTypeError(e, where));
    RecStat r;
    for (const auto& [key, value] : e.items()) {
      if (value.is_null()) continue;
      utils::Status st;
      if (JsonKeyIs(key, "min")) st = protort::JsonRead(value, r.Min, "RecStat.min");
      if (JsonKeyIs(key, "max")) st = protort::JsonRead(value, r.Max, "RecStat.max");
      if (JsonKeyIs(key, "t")) st = protort::JsonRead(value, r.Time, "RecStat.t");
      if (!st) return st;
    }
    list.push_back(r);
  }
  out = std::move(list);
  return {};
}

utils::Result<Json> ParseJsonObject(std::string_view text, std::string_view what) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return utils::Fail(protort::kErrJsonSyntax);
  if (!j.is_object()) return utils::Fail(protort::JsonTypeError(j, what));
  return j;
}

void WriteRecStats(utils::JsonWriter& w, const RecStats& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const RecStat& r : list) {
    w.BeginObject();
    w.Key("min").Int(r.Min);
    w.Key("max").Int(r.Max);
    w.Key("t").Int(r.Time);
    w.EndObject();
  }
  w.EndArray();
}

namespace {

void WriteReceiptLists(utils::JsonWriter& w, const RecStats& send, const RecStats& read, const RecStats& self) {
  w.Key("s_recs");
  WriteRecStats(w, send);
  w.Key("r_recs");
  WriteRecStats(w, read);
  w.Key("self_recs");
  WriteRecStats(w, self);
}

}  // namespace

std::string ChatCmnRecStat::Json() const {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("userid").String(UserID);
  w.Key("objid").String(ObjID);
  WriteReceiptLists(w, SendRecs, ReadRecs, SelfRecs);
  w.Key("rt_recs");
  WriteRecStats(w, ReadTimeRecs);
  w.Key("st_recs");
  WriteRecStats(w, SelfTimeRecs);
  w.EndObject();
  return w.Take();
}

utils::Result<ChatCmnRecStat> ChatCmnRecStat::Parse(std::string_view json) {
  ChatCmnRecStat r;
  const TextField texts[] = {{"userid", &r.UserID}, {"objid", &r.ObjID}};
  const ListField lists[] = {{"s_recs", &r.SendRecs},
                             {"r_recs", &r.ReadRecs},
                             {"self_recs", &r.SelfRecs},
                             {"rt_recs", &r.ReadTimeRecs},
                             {"st_recs", &r.SelfTimeRecs}};
  if (auto st = ReadFields(json, "ChatCmnRecStat", texts, lists); !st) return utils::Fail(st.error());
  return r;
}

std::string ChatRecStat::Json() const {
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("userid").String(UserID);
  w.Key("friendid").String(FriendID);
  w.Key("mid").String(Mid);
  WriteReceiptLists(w, SendRecs, ReadRecs, SelfRecs);
  w.EndObject();
  return w.Take();
}

utils::Result<ChatRecStat> ChatRecStat::Parse(std::string_view json) {
  ChatRecStat r;
  const TextField texts[] = {{"userid", &r.UserID}, {"friendid", &r.FriendID}, {"mid", &r.Mid}};
  const ListField lists[] = {{"s_recs", &r.SendRecs}, {"r_recs", &r.ReadRecs}, {"self_recs", &r.SelfRecs}};
  if (auto st = ReadFields(json, "ChatRecStat", texts, lists); !st) return utils::Fail(st.error());
  return r;
}

RecStats MergeRecStat(RecStats& l, int64_t min, int64_t max) {
  if (l.empty()) return {RecStat{min, max, 0}};
  SortByMaxAscending(l);
  RecStats n;
  n.reserve(l.size() + 1);
  bool placed = false;
  for (RecStat& r : l) {
    if (!placed) {
      if (max < r.Min) {
        n.push_back({min, max, 0});
        placed = true;
      } else if (r.Min <= max && max <= r.Max) {
        if (min < r.Min) r.Min = min;
        placed = true;
      } else if (r.Min <= min && min <= r.Max) {
        r.Max = max;
        placed = true;
      } else if (min < r.Min && r.Max < max) {
        r.Min = min;
        r.Max = max;
        placed = true;
      }
    }
    n.push_back(r);
  }
  if (!placed) n.push_back({min, max, 0});

  RecStats out;
  out.reserve(n.size());
  out.push_back(n.front());
  for (size_t i = 1; i < n.size(); ++i) {
    RecStat& p = out.back();
    const RecStat& q = n[i];
    if (GapBetween(p.Max, q.Min)) {
      out.push_back(q);
    } else {
      p.Min = std::min(p.Min, q.Min);
      p.Max = std::max(p.Max, q.Max);
    }
  }
  return out;
}

utils::Status updateChatCmnReadTime(ChatCmnRecStat* rec, int64_t min, int64_t max, int64_t readTime, int op) {
  if (rec == nullptr) return utils::Fail(Err_PUSH_DATA_MSG_PUSH_REC_EMPTY);
  if (max < min || readTime <= 0) return utils::Fail(Err_PUSH_DATA_PARAM_ERR);
  RecStats& t = op == CHAT_REC_STAT_READ ? rec->ReadTimeRecs : rec->SelfTimeRecs;
  if (t.empty()) {
    t = {RecStat{min, max, readTime}};
    return {};
  }
  SortByMaxAscending(t);
  RecStats n;
  n.reserve(t.size() + 3);
  bool placed = false;
  for (RecStat& r : t) {
    if (!placed) {
      if (max < r.Min) {
        n.push_back({min, max, readTime});
        placed = true;
      } else if (r.Min <= max && max <= r.Max) {
        if (r.Time == readTime) {
          if (min < r.Min) r.Min = min;
        } else if (min < r.Min) {
          n.push_back({min, r.Min - 1, readTime});
        }
        placed = true;
      } else if (r.Min <= min && min <= r.Max) {
        if (r.Time == readTime) {
          r.Max = max;
        } else {
          n.push_back(r);
          r = {r.Max + 1, max, readTime};
        }
        placed = true;
      } else if (min < r.Min && r.Max < max) {
        placed = true;
        if (r.Time == readTime) {
          r.Min = min;
          r.Max = max;
        } else {
          n.push_back({min, r.Min - 1, readTime});
          n.push_back(r);
          n.push_back({r.Max + 1, max, readTime});
          continue;
        }
      }
    }
    n.push_back(r);
  }
  if (!placed) n.push_back({min, max, readTime});

  RecStats out;
  out.reserve(n.size());
  out.push_back(n.front());
  for (size_t i = 1; i < n.size(); ++i) {
    RecStat& p = out.back();
    RecStat q = n[i];
    if (GapBetween(p.Max, q.Min)) {
      out.push_back(q);
    } else if (q.Time == p.Time) {
      p.Min = std::min(p.Min, q.Min);
      p.Max = std::max(p.Max, q.Max);
    } else if (q.Max > p.Max) {
      if (q.Min <= p.Max) q.Min = p.Max + 1;
      out.push_back(q);
    }
  }
  t = std::move(out);
  return {};
}

RecStats RecStatDifference(const RecStats& c, RecStats& d) {
  RecStats w = c;
  SortByMaxDescending(w);
  if (d.size() > 1) SortByMaxDescending(d);
  RecStats out;
  size_t i = 0;
  size_t j = 0;
  int left = MAX_REC_STAT_PUSH_CNT;
  while (i < w.size() && left > 0) {
    RecStat& x = w[i];
    if (j >= d.size()) {
      out.push_back(x);
      ++i;
      --left;
      continue;
    }
    const RecStat& y = d[j];
    if (y.Max < x.Min) {
      out.push_back(x);
      ++i;
      --left;
    } else if (x.Min <= y.Max && y.Max < x.Max) {
      if (x.Min < y.Min) {
        out.push_back({y.Max + 1, x.Max, x.Time});
        x.Max = y.Min - 1;
        ++j;
      } else {
        x.Min = y.Max + 1;
        out.push_back(x);
        ++i;
      }
      --left;
    } else if (x.Max < y.Min) {
      ++j;
    } else if (x.Min < y.Min) {
      x.Max = y.Min - 1;
    } else {
      ++i;
    }
  }
  return out;
}

RecStats AssignRecStatTimes(RecStats rs, RecStats& t) {
  SortByMaxAscending(rs);
  SortByMaxAscending(t);
  RecStats out;
  out.reserve(rs.size() + t.size());
  size_t ti = 0;
  size_t ri = 0;
  while (ti < t.size() && ri < rs.size()) {
    RecStat& r = rs[ri];
    const RecStat& x = t[ti];
    if (x.Max < r.Min) {
      ++ti;
    } else if (r.Max < x.Min) {
      out.push_back(r);
      ++ri;
    } else {
      if (x.Min > r.Min) {
        out.push_back({r.Min, x.Min - 1, 0});
        r.Min = x.Min;
      }
      r.Time = x.Time;
      if (x.Max >= r.Max) {
        out.push_back(r);
        if (x.Max == r.Max) ++ti;
        ++ri;
      } else {
        out.push_back({r.Min, x.Max, r.Time});
        r.Min = x.Max + 1;
        r.Time = 0;
        ++ti;
      }
    }
  }
  for (; ri < rs.size(); ++ri) out.push_back(rs[ri]);
  return out;
}

}  // namespace zelbim::imdb
