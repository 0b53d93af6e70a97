/*
 * Runs the log against a real store in a temporary directory and reads the sorted sets and the
 * hash back directly, since the log has no way to read items. A second log object over the same
 * store plays the part of a restart, because the counter and the read flag in memory start afresh
 * with each object. The last two tests leave the fixture: one has no store at all, the other uses
 * the process's own log.
 */
#include "zelbsdk/module/base/msg_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "utils/testing/temp_dir.h"
#include "zelbsdk/config/config.h"
#include "zelbsdk/utils/local_store.h"

namespace zelbsdk::module::base {
namespace {

using ::utils::ledis::DB;
using ::utils::testutil::TempDir;

class MsgLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ::utils::ledis::CreateLedisDB(dir_.Sub("ledissdk"));
    // A fatal failure here keeps the test body from running, so no test meets a null store.
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
  }
  DB* db() { return store_->GetDB(); }
  // The log is built in place at the caller, with no copy or move. It reaches the store through
  // this fixture and must not outlive it.
  ClientMsgLog NewLog() {
    return ClientMsgLog([this] { return db(); });
  }
  // Lists the members in ascending order of score, which puts 2 before 10, where sorting them as
  // text would not.
  std::vector<std::string> Members(std::string_view key) {
    std::vector<std::string> out;
    auto r = db()->ZRangeByScore(key, INT64_MIN, INT64_MAX, 0, -1);
    EXPECT_TRUE(r);
    if (r)
      for (auto& p : *r) {
        EXPECT_EQ(std::to_string(p.Score), p.Member) << "score is the index";
        out.push_back(p.Member);
      }
    return out;
  }
  // A failed read and an absent field both come back as no value, so a test expecting content
  // fails on either.
  std::optional<std::string> Content(std::string_view field) {
    auto r = db()->HGet(config::MsgListContentKey, field);
    return r ? *r : std::nullopt;
  }

  // Declared before the store, so it is destroyed after it: the store is closed by the time its
  // directory goes.
  TempDir dir_{"sdkmsglog"};
  std::unique_ptr<::utils::ledis::LedisDB> store_;
};

TEST_F(MsgLogTest, NextKeyStartsPastTheFixedSlots) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;
    int64_t first;
  };
  // A stored 12 was already handed out, so 13 is next. Anything up to 10 lies within the fixed
  // slots and gives 11, as do a missing counter and one that is not a number.
  const Row rows[] = {
      {"fresh store", std::nullopt, 11}, {"restart after 12", "12", 13}, {"below the slots", "3", 11},
      {"unreadable", "abc", 11},         {"at the last slot", "10", 11}, {"negative", "-7", 11},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one store, so the counter left by the row before has to go.
    ASSERT_TRUE(db()->Del(config::MsgNextScoreKey));
    if (r.stored) {
      ASSERT_TRUE(db()->Set(config::MsgNextScoreKey, *r.stored));
    }
    auto log = NewLog();
    EXPECT_EQ(log.NextKey(), r.first);
    // The second index comes from the counter in memory, without reading the store again.
    EXPECT_EQ(log.NextKey(), r.first + 1);
    auto got = db()->Get(config::MsgNextScoreKey);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, std::to_string(r.first + 1)) << "the last index handed out is stored";
  }
}

TEST_F(MsgLogTest, RestartContinuesFromTheStoredCounter) {
  {
    auto log = NewLog();
    EXPECT_EQ(log.NextKey(), 11);
    EXPECT_EQ(log.NextKey(), 12);
  }
  // This object has handed out nothing yet, so it has to read the 12 left in the store.
  auto restarted = NewLog();
  EXPECT_EQ(restarted.NextKey(), 13);
}

TEST_F(MsgLogTest, AFixedSlotIsOverwrittenAndKeptOnce) {
  auto log = NewLog();
  log.Add(utils::NewChMsgWithMsgType(config::ChMsgPush, "first", config::MsgTypeNormal), 2);
  auto second = utils::NewChMsgWithMsgType(config::ChMsgPush, "second", config::MsgTypeNormal);
  log.Add(second, 2);
  EXPECT_EQ(Members(config::MsgListIndexKey), std::vector<std::string>{"2"});
  EXPECT_EQ(Content("2"), second.Json());
  // The read itself succeeds and finds no value: a given index does not touch the counter.
  EXPECT_FALSE(db()->Get(config::MsgNextScoreKey).value()) << "a fixed slot leaves the counter alone";
}

TEST_F(MsgLogTest, IndexZeroTakesTheNextIndex) {
  auto log = NewLog();
  auto ch = utils::NewChMsgWithMsgType(config::ChMsgSin, "x", config::MsgTypeCollect);
  log.Add(ch, 0);
  // The same item added twice gets two entries, as nothing compares contents.
  log.Add(ch, 0);
  EXPECT_EQ(Members(config::MsgListIndexKey), (std::vector<std::string>{"11", "12"}));
  EXPECT_EQ(Content("11"), ch.Json());
  EXPECT_EQ(Content("12"), ch.Json());
}

TEST_F(MsgLogTest, UnreadCollectAndChamberItemsAreHeldBackUntilRead) {
  auto log = NewLog();
  // A new log counts as read, so without this call none of the rows would be held back.
  log.ClearIsAllRead();
  struct Row {
    int64_t index;
    int64_t msgType;
    bool held;
  };
  const Row rows[] = {
      {11, config::MsgTypeCollect, true},
      {12, config::MsgTypeSetChamberData, true},
      {13, config::MsgTypeNormal, false},
      {2, config::MsgTypeCollect, false},  // fixed slots are never held
      {10, config::MsgTypeSetChamberData, false},
  };
  for (const auto& r : rows) log.Add(utils::NewChMsgWithMsgType(config::ChMsgPush, "m", r.msgType), r.index);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.index);
    std::string m = std::to_string(r.index);
    auto held = db()->ZScore(config::MsgNeedListIndexKey, m);
    auto listed = db()->ZScore(config::MsgListIndexKey, m);
    ASSERT_TRUE(held && listed);
    EXPECT_EQ(held->has_value(), r.held);
    // An item is in exactly one of the two lists.
    EXPECT_EQ(listed->has_value(), !r.held);
    EXPECT_TRUE(Content(m)) << "the content is written either way";
  }

  const std::vector<std::string> method{"loadInit cmd=2"};
  // Passes false on purpose, to show that the held-back items move all the same.
  log.UpdateIsAllRead(false, method);
  EXPECT_TRUE(Members(config::MsgNeedListIndexKey).empty());
  // The moved 11 and 12 take their places by score between the entries already there.
  EXPECT_EQ(Members(config::MsgListIndexKey), (std::vector<std::string>{"2", "10", "11", "12", "13"}));

  // An item of a type held back earlier now goes straight to the main list.
  log.Add(utils::NewChMsgWithMsgType(config::ChMsgPush, "m", config::MsgTypeCollect), 14);
  EXPECT_TRUE(Members(config::MsgNeedListIndexKey).empty()) << "the flag is set whatever read says";
}

TEST(MsgLogWithoutStore, WritesNothing) {
  ClientMsgLog log([] { return static_cast<DB*>(nullptr); });
  // Index 1 is given, so no index is drawn from the counter, and the first one handed out below is
  // still 11.
  log.Add(utils::NewChMsg(config::ChMsgSin, "m"), 1);
  log.UpdateIsAllRead(true, {});
  EXPECT_EQ(log.NextKey(), 11);
}

TEST(MsgLogProcess, WritesToTheSdkStore) {
  TempDir dir("sdkmsglog");
  // The process's log asks for the SDK's store on each call, so the store has to be open before
  // the first item is added.
  zelbsdk::utils::Init(dir.path());
  auto ch = utils::NewChMsgWithMsgType(config::ChMsgPush, "page", config::MsgTypeNormal);
  AddMsgToLocalDb(ch, 1);
  UpdateIsAllRead(true);
  auto got = zelbsdk::utils::LocalDb()->HGet(config::MsgListContentKey, "1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, ch.Json());
}

}  // namespace
}  // namespace zelbsdk::module::base
