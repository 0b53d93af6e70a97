#include "zelbim/imdb/push_data.h"

#include <gtest/gtest.h>

#include <optional>

#include <fmt/format.h>

#include "protort/json_read.h"
#include "rive2duraz/nodestore/address/address.h"
#include "utils/codec.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/bean/little_addr.h"

namespace zelbim::imdb {
namespace {

using utils::testutil::TempDir;
using rive2duraz::nodestore::address::B58String;

const std::string kU(32, '\x31');
const std::string kF(32, '\x32');
const std::string kUText = B58String(kU);
const std::string kFText = B58String(kF);
constexpr const char* kMid = "phone";

class PushDataTest : public ::testing::Test {
 protected:
  PushDataTest() : registry_(Settings()), db_(registry_.GetDB(kUText)) {}
  db::Settings Settings() {
    db::Settings s;
    s.root = dir_.Sub("imdb");
    return s;
  }
  DBSource Dbs() {
    return [this](std::string_view a) { return registry_.GetDB(a); };
  }
  void Save(int64_t from, int64_t to) { Save(*db_, from, to); }
  static void Save(db::IDB& db, int64_t from, int64_t to) {
    for (int64_t v = from; v <= to; ++v) {
      bean::UserMessage m;
      m.From = kU;
      m.To = kF;
      m.Version = static_cast<uint64_t>(v);
      m.Content = "message " + std::to_string(v);
      ASSERT_TRUE(SaveUserMsgNew(db, m));
    }
  }
  std::string Key() { return BuildSingleChatPushRecKey(kUText, kFText, kMid); }
  std::string Stored() { return db_->Get(Key()).value().value_or("<absent>"); }
  static std::string Rec(int64_t min, int64_t max, const std::string& ranges) {
    return R"({"userid":")" + kUText + R"(","friendid":")" + kFText + R"(","mid":"phone","min":)" +
           std::to_string(min) + R"(,"max":)" + std::to_string(max) + R"(,"ranges":)" + ranges + "}";
  }
  static std::vector<int64_t> Versions(const std::vector<MsgIndex>& l) {
    std::vector<int64_t> out;
    for (const auto& e : l) out.push_back(e.Score);
    return out;
  }
  static std::vector<int64_t> Down(int64_t hi, int64_t lo) {
    std::vector<int64_t> out;
    for (int64_t v = hi; v >= lo; --v) out.push_back(v);
    return out;
  }
  static std::vector<int64_t> Cat(std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  TempDir dir_;
  db::Registry registry_;
  std::shared_ptr<db::IDB> db_;
};

TEST(PushRecJsonTest, KeysInOrderAndNullRanges) {
  MsgSingleChatPushRec r{"u", "f", "m", 1, 2, {}};
  EXPECT_EQ(r.Json(), R"({"userid":"u","friendid":"f","mid":"m","min":1,"max":2,"ranges":null})");
  r.Ranges = {{1, 2}, {4, 5}};
  EXPECT_EQ(r.Json(),
            R"({"userid":"u","friendid":"f","mid":"m","min":1,"max":2,"ranges":[{"min":1,"max":2},{"min":4,"max":5}]})");
  EXPECT_EQ(MsgSingleChatPushRec::Parse(r.Json()).value(), r);
  auto lenient = MsgSingleChatPushRec::Parse(R"({"MAX":7,"ranges":[null,{"min":3}],"x":[]})").value();
  EXPECT_EQ(lenient.Max, 7);
  EXPECT_EQ(lenient.Ranges, (std::vector<MsgRangeRec>{{3, 0}}));
  EXPECT_EQ(MsgSingleChatPushRec::Parse("[").error(), protort::kErrJsonSyntax);
  EXPECT_FALSE(MsgSingleChatPushRec::Parse(R"({"ranges":{}})"));
}

// Each row: what is stored, what comes back, and the record afterwards.
TEST_F(PushDataTest, SelectionRows) {
  struct Row {
    const char* name;
    int64_t saveFrom, saveTo;      // messages stored
    std::optional<int64_t> pushMin;  // the device's push minimum, if set
    std::optional<std::string> rec;  // the stored push record
    std::vector<int64_t> want;
    std::optional<std::string> after;  // the record afterwards (unchanged when unset)
  };
  const Row rows[] = {
      {"no record: the 40 newest", 10001, 10100, std::nullopt, std::nullopt, Down(10100, 10061), std::nullopt},
      {"record max at latest: nothing", 10001, 10100, std::nullopt, Rec(10001, 10100, "null"), {}, std::nullopt},
      {"push minimum above latest: nothing", 10001, 10100, 10200, std::nullopt, {}, std::nullopt},
      {"push minimum inside the window", 10001, 10100, 10090, std::nullopt, Down(10100, 10090), std::nullopt},
      {"gaps below two ranges", 10001, 10120, 10001,
       Rec(10001, 10100, R"([{"min":10001,"max":10050},{"min":10060,"max":10100}])"),
       Cat(Down(10120, 10101), Down(10059, 10051)), std::nullopt},
      {"record beyond latest is cut back", 10001, 10300, std::nullopt,
       Rec(10001, 20000, R"([{"min":10001,"max":20000}])"), Down(10300, 10261),
       Rec(10001, 10100, R"([{"min":10001,"max":10100}])")},
      {"cut keeps ranges up to the cut", 10001, 10300, std::nullopt,
       Rec(10001, 20000, R"([{"min":10150,"max":20000},{"min":10001,"max":10020},{"min":10050,"max":10060}])"),
       Down(10300, 10261), Rec(10001, 10100, R"([{"min":10001,"max":10020},{"min":10050,"max":10060}])")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    db::Settings s;
    s.root = dir.Sub("imdb");
    db::Registry reg(s);
    auto db = reg.GetDB(kUText);
    DBSource dbs = [&](std::string_view a) { return reg.GetDB(a); };
    Save(*db, r.saveFrom, r.saveTo);
    if (r.pushMin) {
      ASSERT_TRUE(SetSingleMsgPushMinIndex(*db, kU, kF, *r.pushMin, kMid));
    }
    if (r.rec) {
      ASSERT_TRUE(db->Set(Key(), *r.rec));
    }
    auto got = GetChatNeedPushData(kUText, kFText, kMid, dbs);
    ASSERT_TRUE(got);
    EXPECT_EQ(Versions(*got), r.want);
    EXPECT_EQ(db->Get(Key()).value(), r.after ? r.after : r.rec);
  }
}

TEST_F(PushDataTest, RecordBeyondASmallConversationDropsEveryRange) {
  // A stored latest of -9,850 makes the next version 151 (latest 150).
  ASSERT_TRUE(SetSingleMsgIndex(*db_, kU, kF, -9850));
  ASSERT_EQ(GetSingleMsgIndex(*db_, kU, kF), 151);
  ASSERT_TRUE(db_->Set(Key(), Rec(5, 400, R"([{"min":5,"max":400}])")));
  ASSERT_TRUE(GetChatNeedPushData(kUText, kFText, kMid, Dbs()));
  EXPECT_EQ(Stored(), Rec(0, 0, "null"));
}

TEST_F(PushDataTest, CollectionRows) {
  Save(1, 30);
  MsgSingleChatPushRec none;
  // Without ranges, a conversation numbered from 1.
  EXPECT_EQ(Versions(getSingleChatPushMsgs(&none, kUText, kFText, kMid, 0, 30, Dbs()).value()), Down(30, 1));
  EXPECT_EQ(Versions(getSingleChatPushMsgs(&none, kUText, kFText, kMid, 25, 30, Dbs()).value()), Down(30, 25));
  // Ranges that cover the top: only what lies below them.
  MsgSingleChatPushRec top{"", "", "", 0, 30, {{20, 30}}};
  EXPECT_EQ(Versions(getSingleChatPushMsgs(&top, kUText, kFText, kMid, 0, 30, Dbs()).value()), Down(19, 1));
  MsgSingleChatPushRec holes{"", "", "", 0, 30, {{28, 30}, {10, 20}}};
  EXPECT_EQ(Versions(getSingleChatPushMsgs(&holes, kUText, kFText, kMid, 15, 30, Dbs()).value()), Down(27, 21));
  // Parameter errors.
  EXPECT_EQ(getSingleChatPushMsgs(nullptr, kUText, kFText, kMid, 0, 30, Dbs()).error(), Err_PUSH_DATA_PARAM_ERR);
  EXPECT_EQ(getSingleChatPushMsgs(&none, kUText, kFText, kMid, 0, 0, Dbs()).error(), Err_PUSH_DATA_PARAM_ERR);
  EXPECT_EQ(getSingleChatPushMsgs(&none, "0OIl", kFText, kMid, 0, 30, Dbs()).error(), Err_PUSH_DATA_PARAM_ERR);
}

// Senders stamp versions with their clock (nanoseconds): three texts a few
// milliseconds apart after an application message. Every one is offered,
// not only the newest (a span of 40 versions below the newest holds just
// that one).
TEST_F(PushDataTest, VersionsStampedByTheSendersClockAreCountedAsMessages) {
  constexpr int64_t t0 = 1765000000000000000;  // Unix nanoseconds
  const std::vector<int64_t> stamps = {t0, t0 + 3'141'593, t0 + 6'283'185, t0 + 9'424'778};
  for (int64_t v : stamps) {
    bean::UserMessage m;
    m.From = kU;
    m.To = kF;
    m.Version = static_cast<uint64_t>(v);
    m.Content = "stamped " + std::to_string(v);
    ASSERT_TRUE(SaveUserMsgNew(*db_, m));
  }
  const int64_t last = stamps.back();
  ASSERT_EQ(GetSingleMsgIndex(*db_, kU, kF), last + 1);
  const std::vector<int64_t> all(stamps.rbegin(), stamps.rend());
  struct Row {
    const char* name;
    std::optional<int64_t> pushMin;
    std::optional<std::string> rec;
    std::vector<int64_t> want;
  };
  const Row rows[] = {
      {"no record", std::nullopt, std::nullopt, all},
      {"a range holding the newest: the rest below it", std::nullopt,
       Rec(0, 0, fmt::format(R"([{{"min":{0},"max":{0}}}])", last)), {stamps[2], stamps[1], stamps[0]}},
      {"a range in the middle: above it, then below it", std::nullopt,
       Rec(0, 0, fmt::format(R"([{{"min":{},"max":{}}}])", stamps[1], stamps[2])), {stamps[3], stamps[0]}},
      // Last: a device's push minimum stays.
      {"push minimum at the second", stamps[1], std::nullopt, {stamps[3], stamps[2], stamps[1]}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(db_->Del(Key()));
    if (r.pushMin) ASSERT_TRUE(SetSingleMsgPushMinIndex(*db_, kU, kF, *r.pushMin, kMid));
    if (r.rec) ASSERT_TRUE(db_->Set(Key(), *r.rec));
    auto got = GetChatNeedPushData(kUText, kFText, kMid, Dbs());
    ASSERT_TRUE(got);
    EXPECT_EQ(Versions(*got), r.want);
  }
  // More than a batch: the 40 newest messages.
  for (int i = 1; i <= 45; ++i) {
    bean::UserMessage m;
    m.From = kU;
    m.To = kF;
    m.Version = static_cast<uint64_t>(last + i * 1'000'003);
    m.Content = "more " + std::to_string(i);
    ASSERT_TRUE(SaveUserMsgNew(*db_, m));
  }
  ASSERT_TRUE(db_->Del(Key()));
  auto got = GetChatNeedPushData(kUText, kFText, kMid, Dbs());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 40u);
  EXPECT_EQ(got->front().Score, last + 45 * 1'000'003);
  EXPECT_EQ(got->back().Score, last + 6 * 1'000'003);
}

// A conversation's texts reach the receiver's store in any order: its two
// parties stamp them with their own clocks, and a sender's texts are
// appended in the receiver's cluster after its own, by tasks that may
// overtake each other. Whatever the order of the saves, the next version
// follows the newest text, and a device coming online is offered all.
TEST_F(PushDataTest, TextsStoredOutOfVersionOrderAreAllOffered) {
  constexpr int64_t t0 = 1765000000000000000;  // Unix nanoseconds
  const int64_t a = t0, b = t0 + 40'000'000, c = t0 + 90'000'000;
  struct Row {
    const char* name;
    std::vector<std::pair<int64_t, bool>> saves;  // version, sent by the friend
  };
  const Row rows[] = {
      {"in order", {{a, false}, {b, false}, {c, false}}},
      {"the newest overtaken by the one before", {{a, false}, {c, false}, {b, false}}},
      {"the newest first", {{c, false}, {a, false}, {b, false}}},
      {"the friend's clock behind", {{a, false}, {c, false}, {b, true}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    db::Settings s;
    s.root = dir.Sub("imdb");
    db::Registry reg(s);
    auto db = reg.GetDB(kUText);
    DBSource dbs = [&](std::string_view addr) { return reg.GetDB(addr); };
    for (const auto& [v, byFriend] : r.saves) {
      bean::UserMessage m;
      m.From = byFriend ? kF : kU;
      m.To = byFriend ? kU : kF;
      m.Version = static_cast<uint64_t>(v);
      m.Content = "text " + std::to_string(v);
      ASSERT_TRUE(SaveUserMsgNew(*db, m));
    }
    EXPECT_EQ(GetSingleMsgIndex(*db, kU, kF), c + 1);
    auto got = GetChatNeedPushData(kUText, kFText, kMid, dbs);
    ASSERT_TRUE(got);
    EXPECT_EQ(Versions(*got), (std::vector<int64_t>{c, b, a}));
  }
}

TEST_F(PushDataTest, ErrorsAndDeletion) {
  for (auto [u, f, m] : {std::tuple{"", "f", "m"}, std::tuple{"u", "", "m"}, std::tuple{"u", "f", ""}}) {
    EXPECT_EQ(GetChatNeedPushData(u, f, m, Dbs()).error(), Err_PUSH_DATA_PARAM_ERR);
    EXPECT_EQ(DelChatPushRec(u, f, m, Dbs()).error(), Err_PUSH_DATA_PARAM_ERR);
  }
  ASSERT_TRUE(db_->Set(Key(), "{broken"));
  EXPECT_EQ(GetChatNeedPushData(kUText, kFText, kMid, Dbs()).error(), protort::kErrJsonSyntax);
  ASSERT_TRUE(DelChatPushRec(kUText, kFText, kMid, Dbs()));
  EXPECT_EQ(Stored(), "<absent>");
  EXPECT_TRUE(GetChatNeedPushData(kUText, kFText, kMid, Dbs()).value().empty());
  auto noDb = [](std::string_view) { return std::shared_ptr<db::IDB>(); };
  EXPECT_EQ(GetChatNeedPushData(kUText, kFText, kMid, noDb).error(), db::kErrNoStore);
  EXPECT_EQ(DelChatPushRec(kUText, kFText, kMid, noDb).error(), db::kErrNoStore);
}

}  // namespace
}  // namespace zelbim::imdb
