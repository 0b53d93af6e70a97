/*
 * Turns a stream's settings and creation time into one JSON object, returned as a string.
 * EncodeStreamMeta writes the keys in a fixed order and hands mirror and source entries to Source,
 * while times go through Rfc3339. Some fields appear only when set, non-zero or non-empty; others,
 * such as max_msgs or sealed, are written whatever their value. All output goes through a single
 * writer, so each key must be followed by its value before the next key.
 */
#include "utils/json_writer.h"
#include "zelbim/filestore/config.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

namespace zelbim::filestore {

namespace meta_internal {

// The instant is shifted by its offset first, so the date and clock fields show local time and the
// suffix tells how far that lies from UTC.
std::string Rfc3339(const CreatedTime& t) {
  using namespace std::chrono;
  const std::int64_t local_ns = t.unix_nanos + std::int64_t{t.utc_offset_seconds} * 1'000'000'000;
  std::int64_t secs = local_ns / 1'000'000'000;
  std::int64_t frac = local_ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ns,
  // secs 0 and frac -1 become -1 and 999999999, which prints as 1969-12-31T23:59:59.999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const sys_seconds tp{seconds{secs}};
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 50000000 gives "050000000", then ".05". The loop
    // ends because frac is not zero.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (t.utc_offset_seconds == 0) return out + "Z";
  // The sign is printed separately, so the division works on the magnitude: -19800 gives "-05:30".
  // Leftover seconds are dropped.
  const int off = std::abs(t.utc_offset_seconds);
  return out + fmt::format("{}{:02}:{:02}", t.utc_offset_seconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
}

void Source(utils::JsonWriter& w, const StreamSource& s) {
  w.BeginObject().Key("name").String(s.Name);
  if (s.OptStartSeq != 0) w.Key("opt_start_seq").Uint(s.OptStartSeq);
  // Offset 0 makes this time end in "Z".
  if (s.OptStartTime) w.Key("opt_start_time").String(Rfc3339({*s.OptStartTime, 0}));
  if (!s.FilterSubject.empty()) w.Key("filter_subject").String(s.FilterSubject);
  w.EndObject();
}

}  // namespace meta_internal

std::string EncodeStreamMeta(const FileStreamInfo& info) {
  namespace mi = meta_internal;
  const StreamConfig& c = info.Config;
  utils::JsonWriter w;
  w.BeginObject();
  w.Key("Created").String(mi::Rfc3339(info.Created));
  w.Key("name").String(c.Name);
  if (!c.Description.empty()) w.Key("description").String(c.Description);
  if (!c.Subjects.empty()) {
    w.Key("subjects").BeginArray();
    for (const auto& s : c.Subjects) w.String(s);
    w.EndArray();
  }
  // Enums are stored as their integer values, so renumbering an enumerator changes the meaning of
  // metadata already written.
  w.Key("retention").Int(static_cast<int>(c.Retention));
  w.Key("max_consumers").Int(c.MaxConsumers);
  w.Key("max_msgs").Int(c.MaxMsgs);
  w.Key("max_bytes").Int(c.MaxBytes);
  w.Key("max_age").Int(c.MaxAge.count());
  w.Key("max_msgs_per_subject").Int(c.MaxMsgsPer);
  if (c.MaxMsgSize != 0) w.Key("max_msg_size").Int(c.MaxMsgSize);
  w.Key("discard").Int(static_cast<int>(c.Discard));
  w.Key("storage").Int(static_cast<int>(c.Storage));
  w.Key("num_replicas").Int(c.Replicas);
  if (c.NoAck) w.Key("no_ack").Bool(true);
  if (!c.Template.empty()) w.Key("template_owner").String(c.Template);
  if (c.Duplicates.count() != 0) w.Key("duplicate_window").Int(c.Duplicates.count());
  if (c.Mirror) {
    w.Key("mirror");
    mi::Source(w, *c.Mirror);
  }
  if (!c.Sources.empty()) {
    w.Key("sources").BeginArray();
    for (const auto& s : c.Sources) mi::Source(w, s);
    w.EndArray();
  }
  if (c.FirstSeq != 0) w.Key("first_seq").Uint(c.FirstSeq);
  w.Key("allow_direct").Bool(c.AllowDirect);
  w.Key("mirror_direct").Bool(c.MirrorDirect);
  if (c.DiscardNewPer) w.Key("discard_new_per_subject").Bool(true);
  w.Key("sealed").Bool(c.Sealed);
  w.Key("deny_delete").Bool(c.DenyDelete);
  w.Key("deny_purge").Bool(c.DenyPurge);
  w.Key("allow_rollup_hdrs").Bool(c.AllowRollup);
  w.Key("allow_msg_ttl").Bool(c.AllowMsgTTL);
  if (c.SubjectDeleteMarkerTTL.count() != 0) w.Key("subject_delete_marker_ttl").Int(c.SubjectDeleteMarkerTTL.count());
  if (!c.Metadata.empty()) {
    w.Key("metadata").BeginObject();
    for (const auto& [k, v] : c.Metadata) w.Key(k).String(v);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace zelbim::filestore
