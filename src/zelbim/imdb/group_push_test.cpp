/*
 * Checks push records against a database filled with known sequences: which batch is offered next,
 * how a record that claims too much is cut back, which input is refused, and how answered batches
 * change the record. A Group fills both streams of a new group with 1..n; a test then stores a
 * starting record, runs the call under test and compares the offered sequences or the record read
 * back. Put and Stored work on one fixed device, so the new group address is what keeps the cases
 * apart.
 */
#include "zelbim/imdb/group_push.h"

#include <gtest/gtest.h>

#include "utils/codec.h"
#include "zelbim/imdb/testing/faulty_db.h"

namespace zelbim::imdb {
namespace {

using rive2duraz::nodestore::address::B58String;
using testing::NewTestAddr;

using Seqs = std::vector<int64_t>;

// Both ends are included, and lo above hi gives an empty list.
Seqs Range(int64_t lo, int64_t hi) {
  Seqs s;
  for (int64_t i = lo; i <= hi; ++i) s.push_back(i);
  return s;
}
// Appends without sorting, so an expected batch keeps the order in which its gaps are offered.
Seqs Join(Seqs a, const Seqs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A group whose two streams hold sequences 1..n.
struct Group {
  // text is built from addr, so addr has to stay declared before it.
  AddressNet addr = NewTestAddr();
  std::string text = B58String(addr);
  IDBPtr dbConn;

  // gtest's ASSERT macros return from the function and cannot be used in a constructor, so the
  // setup checks with EXPECT and goes on after a failure.
  explicit Group(int64_t n) {
    testing::UseTestRegistry();
    dbConn = db::GetDB(text);
    for (bool sys : {false, true}) {
      std::vector<ScorePair> idx;
      std::vector<db::FVPair> data;
      for (int64_t s = 1; s <= n; ++s) {
        idx.push_back({s, std::to_string(s)});
        bean::UserMessage m;
        m.Content = "m";
        data.push_back({std::to_string(s), *m.Proto()});
      }
      // With n at 0 neither index nor data is written; the stream then has only its highest
      // sequence, stored as 0.
      if (n > 0) {
        EXPECT_TRUE(dbConn->ZAdd(StreamKey(addr, sys ? sysMsgOrderDbKet : msgOrderDbKet), idx));
        EXPECT_TRUE(dbConn->HMset(StreamKey(addr, sys ? sysMsgDbKet : msgDbKet), data));
      }
      EXPECT_TRUE(dbConn->Set(StreamKey(addr, sys ? sysMsgMaxSeqKey : msgMaxSeqKey), utils::Int64ToBytes(n)));
    }
  }
  void Put(const MsgPushRec& rec, bool sys) {
    // A failed ASSERT leaves only Put; the calling test runs on.
    ASSERT_TRUE(dbConn->Set(GroupPushRecKey(text, "member", "mid", sys), MsgPushRecJson(rec)));
  }
  MsgPushRec Stored(bool sys) {
    auto v = dbConn->Get(GroupPushRecKey(text, "member", "mid", sys));
    // An absent record is read as an empty JSON object, so a test that must tell absence apart
    // asks the database directly. The parse result is used unchecked, so the stored text has to be
    // a valid record.
    return *ParseMsgPushRec(v.value().value_or("{}"));
  }
};

// Ranges left out stay null, which does not compare equal to an empty list.
MsgPushRec Rec(int64_t pmin, int64_t max = 0, std::optional<std::vector<MsgRangeRec>> ranges = std::nullopt) {
  MsgPushRec r;
  r.PushMin = pmin;
  r.Max = max;
  r.Ranges = std::move(ranges);
  return r;
}

TEST(GroupPush, Selection) {
  struct Case {
    const char* name;
    int64_t n;
    bool sys;
    MsgPushRec rec;
    Seqs want;
  };
  // With no ranges and 100 messages, the newest 40 are offered, 61..100. With {1,50} and {61,90}
  // delivered, the missing 91..100 come first, then 51..60: the newest gap leads, and sequences
  // ascend inside each gap. Raising pmin to 55 shortens the second gap to 55..60. On the system
  // stream max 10 leads to 11..50, while a pmin of 95 moves the start up to 95.
  const Case cases[] = {
      {"no ranges, newest 40", 100, false, Rec(1), Range(61, 100)},
      {"no ranges, fewer than 40", 30, false, Rec(1), Range(1, 30)},
      {"no ranges, from pmin", 30, false, Rec(25), Range(25, 30)},
      {"pmin above the latest", 30, false, Rec(31), {}},
      {"everything delivered", 30, false, Rec(1, 30), {}},
      {"newest gap first, then the next", 100, false, Rec(1, 0, std::vector<MsgRangeRec>{{1, 50}, {61, 90}}),
       Join(Range(91, 100), Range(51, 60))},
      {"gaps cut at pmin", 100, false, Rec(55, 0, std::vector<MsgRangeRec>{{1, 50}, {61, 90}}),
       Join(Range(91, 100), Range(55, 60))},
      {"older gap filled after the ranges", 100, false, Rec(1, 0, std::vector<MsgRangeRec>{{71, 100}}),
       Range(31, 70)},
      {"system stream oldest first", 100, true, Rec(1, 10), Range(11, 50)},
      {"system stream from pmin", 100, true, Rec(95, 10), Range(95, 100)},
      {"system stream delivered", 100, true, Rec(1, 100), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group g(c.n);
    g.Put(c.rec, c.sys);
    auto got = GetNeedPushData(g.text, "member", "mid", c.sys);
    ASSERT_TRUE(got) << got.error();
    Seqs seqs;
    for (const auto& m : *got) seqs.push_back(m.Score);
    EXPECT_EQ(seqs, c.want);
  }
}

TEST(GroupPush, CorrectionCutsBack) {
  struct Case {
    int64_t n;
    std::vector<MsgRangeRec> ranges_after;
    int64_t max_after;
    Seqs want;
  };
  // The claimed 500 is more than either group holds, so the record is cut 200 below the latest
  // sequence. For 300 that is 100: {1,500} shrinks to {1,100}, and of the missing 101..300 the
  // newest 40 are offered. For 150 it would be -50, so no range is left and max becomes 0.
  const Case cases[] = {
      {300, {{1, 100}}, 100, Range(261, 300)},
      {150, {}, 0, Range(111, 150)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Group g(c.n);
    g.Put(Rec(1, 0, std::vector<MsgRangeRec>{{1, 500}}), false);
    auto got = GetNeedPushData(g.text, "member", "mid", false);
    ASSERT_TRUE(got);
    Seqs seqs;
    for (const auto& m : *got) seqs.push_back(m.Score);
    EXPECT_EQ(seqs, c.want);
    const MsgPushRec saved = g.Stored(false);
    // The record must hold a set list even when that list is empty; null would not compare equal.
    EXPECT_EQ(saved.Ranges, std::optional(c.ranges_after));
    EXPECT_EQ(saved.Max, c.max_after);
  }
  // Ranges kept below the cut, the one across it lowered, those above dropped.
  Group g(300);
  // 600 is above 300, so the cut is again at 100. {150,400} begins above it and goes, as does
  // {500,600}. Max is the cut itself, 100, although the last range kept ends at 60.
  g.Put(Rec(1, 0, std::vector<MsgRangeRec>{{150, 400}, {1, 20}, {40, 60}, {500, 600}}), false);
  ASSERT_TRUE(GetNeedPushData(g.text, "member", "mid", false));
  EXPECT_EQ(g.Stored(false).Ranges, std::optional(std::vector<MsgRangeRec>{{1, 20}, {40, 60}}));
  EXPECT_EQ(g.Stored(false).Max, 100);
  // With the switch on, nothing is cut.
  Group h(300);
  h.Put(Rec(1, 0, std::vector<MsgRangeRec>{{1, 500}}), false);
  TestSwitcher = true;
  ASSERT_TRUE(GetNeedPushData(h.text, "member", "mid", false));
  TestSwitcher = false;
  EXPECT_EQ(h.Stored(false).Ranges, std::optional(std::vector<MsgRangeRec>{{1, 500}}));
}

TEST(GroupPush, ErrorsAndEmptyGroups) {
  Group empty(0);
  auto none = GetNeedPushData(empty.text, "member", "mid", false);
  ASSERT_TRUE(none);  // no messages, no record: nothing and no error
  EXPECT_TRUE(none->empty());

  Group g(10);
  // Here the missing record is an error, because the group has messages.
  auto missing = GetNeedPushData(g.text, "member", "mid", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Err_PUSH_DATA_MSG_PUSH_REC_EMPTY);
  EXPECT_EQ(Err_PUSH_DATA_MSG_PUSH_REC_EMPTY.message(), "msg push rec is empty");
  struct Case {
    std::string group, member, mid;
  };
  // Each case leaves one id empty, which is enough for the parameter error in both calls.
  for (const Case& c : {Case{"", "m", "d"}, Case{g.text, "", "d"}, Case{g.text, "m", ""}}) {
    EXPECT_EQ(GetNeedPushData(c.group, c.member, c.mid, false).error(), Err_PUSH_DATA_PARAM_ERR);
    EXPECT_EQ(SetGroupPushDataMinValue(c.group, c.member, c.mid, 1, false, true).error(), Err_PUSH_DATA_PARAM_ERR);
  }
  EXPECT_EQ(SetGroupPushDataMinValue(g.text, "member", "mid", 0, false, true).error(),
            Err_PUSH_DATA_MIN_VERSION_ERR);
  // Neither the failed read nor the refused minimum of 0 left a record behind.
  EXPECT_EQ(g.dbConn->Get(GroupPushRecKey(g.text, "member", "mid", false)).value(), std::nullopt);
  ASSERT_TRUE(g.dbConn->Set(GroupPushRecKey(g.text, "member", "mid", true), "{bad"));
  EXPECT_FALSE(GetNeedPushData(g.text, "member", "mid", true));
  EXPECT_FALSE(SetGroupPushDataMinValue(g.text, "member", "mid", 3, true, false));
}

TEST(GroupPush, MinValueRecords) {
  Group g(10);
  ASSERT_TRUE(SetGroupPushDataMinValue(g.text, "member", "mid", 5, false, true));
  auto raw = g.dbConn->Get(GroupPushRecKey(g.text, "member", "mid", false));
  // Pins the stored text: the order of the fields, and null rather than an empty list for ranges
  // never set.
  EXPECT_EQ(raw.value().value_or(""),
            R"({"gid":"","addr":"","mid":"","pmin":5,"min":0,"max":0,"ranges":null})");
  auto got = GetNeedPushData(g.text, "member", "mid", false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 6u);  // 5..10

  // An existing record keeps its other fields; the streams are apart.
  MsgPushRec rec = Rec(1, 7, std::vector<MsgRangeRec>{{1, 7}});
  rec.GroupID = "g";
  g.Put(rec, true);
  ASSERT_TRUE(SetGroupPushDataMinValue(g.text, "member", "mid", 3, true, false));
  rec.PushMin = 3;
  // Comparing the whole record shows that only pmin changed.
  EXPECT_EQ(g.Stored(true), rec);
  EXPECT_EQ(g.Stored(false).PushMin, 5);
  EXPECT_EQ(GroupPushRecKey("G", "M", "D", false), "g_chat_G_M_D");
  EXPECT_EQ(GroupPushRecKey("G", "M", "D", true), "g_sys_G_M_D");
}

TEST(GroupPush, DeliveredBatchesAreNotOfferedAgain) {
  using Ranges = std::vector<MsgRangeRec>;
  struct Case {
    const char* name;
    bool sys;
    MsgPushRec rec;
    Seqs delivered;
    int64_t max_after;
    std::optional<Ranges> ranges_after;
  };
  // On the system stream max moves over consecutive sequences only: from 10, {11,13,14} reaches 11
  // because 12 is missing. With pmin 20 and max 0 the run begins at 20, so {21,20} gives 21,
  // whatever the order of the input. On the normal stream {5,8} with 3, 4, 5, 9 and 12 becomes
  // {3,9} and {12,12}, and max stays as it was.
  const Case cases[] = {
      {"system: a batch after max", true, Rec(1, 10), Range(11, 15), 15, std::nullopt},
      {"system: a gap holds max back", true, Rec(1, 10), {11, 13, 14}, 11, std::nullopt},
      {"system: nothing next to max", true, Rec(1, 10), {12, 13}, 10, std::nullopt},
      {"system: the stream starts at pmin", true, Rec(20), {21, 20}, 21, std::nullopt},
      {"system: repeats change nothing", true, Rec(1, 10), {3, 10}, 10, std::nullopt},
      {"normal: first ranges", false, Rec(1), {2, 1, 5}, 0, Ranges{{1, 2}, {5, 5}}},
      {"normal: joins and fills gaps", false, Rec(1, 0, Ranges{{1, 10}, {20, 30}}), Range(11, 19), 0,
       Ranges{{1, 30}}},
      {"normal: overlaps merge", false, Rec(1, 0, Ranges{{5, 8}}), {3, 4, 5, 9, 12}, 0, Ranges{{3, 9}, {12, 12}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group g(50);
    g.Put(c.rec, c.sys);
    ASSERT_TRUE(MarkGroupPushDelivered(g.text, "member", "mid", c.sys, c.delivered));
    const MsgPushRec saved = g.Stored(c.sys);
    EXPECT_EQ(saved.Max, c.max_after);
    EXPECT_EQ(saved.Ranges, c.ranges_after);
    EXPECT_EQ(saved.PushMin, c.rec.PushMin);
  }

  // A pusher's passes: each batch answered, then nothing is left to offer.
  for (bool sys : {true, false}) {
    SCOPED_TRACE(sys);
    Group g(90);
    ASSERT_TRUE(SetGroupPushDataMinValue(g.text, "member", "mid", 1, sys, true));
    Seqs all;
    // 90 messages at 40 a batch take passes of 40, 40 and 10. The fourth is offered nothing, and
    // marking its empty list must still succeed.
    for (int pass = 0; pass < 4; ++pass) {
      auto got = GetNeedPushData(g.text, "member", "mid", sys);
      ASSERT_TRUE(got) << got.error();
      Seqs seqs;
      for (const auto& m : *got) seqs.push_back(m.Score);
      all.insert(all.end(), seqs.begin(), seqs.end());
      ASSERT_TRUE(MarkGroupPushDelivered(g.text, "member", "mid", sys, seqs));
    }
    // The normal stream offers the newest first, so the batches are sorted before comparing. A
    // sequence offered twice would remain as a duplicate and fail the check.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, Range(1, 90));
  }

  // A device without a record gets one from its first delivery.
  Group g(5);
  ASSERT_TRUE(MarkGroupPushDelivered(g.text, "member", "mid", true, {4, 5}));
  // pmin becomes the lowest sequence delivered, so the absent 1..3 do not hold max back from 5.
  EXPECT_EQ(g.Stored(true).PushMin, 4);
  EXPECT_EQ(g.Stored(true).Max, 5);
  EXPECT_EQ(MarkGroupPushDelivered("", "member", "mid", true, {1}).error(), Err_PUSH_DATA_PARAM_ERR);
  // An empty delivery succeeds without creating a record.
  EXPECT_TRUE(MarkGroupPushDelivered(g.text, "member", "mid", false, {}));
  EXPECT_EQ(g.dbConn->Get(GroupPushRecKey(g.text, "member", "mid", false)).value(), std::nullopt);
}

}  // namespace
}  // namespace zelbim::imdb
