/*
 * Checks the receipt records and their store from JSON text up to concurrent updates. Most store
 * tests write a record straight into a temporary database, call the store, and compare the stored
 * or returned JSON byte for byte, so key order and null lists matter as much as the ranges.
 * Because the store caches what it loads, the table tests make a new store for each row, while the
 * fake clock drives expiry without waiting. The remaining tests replace the database source to
 * imitate a missing database or a refused write.
 */
#include "zelbim/imdb/rec_stat.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "protort/json_read.h"
#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/testing/fault_env.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/imdb/rec_stat_store.h"

namespace zelbim::imdb {
namespace {

using utils::testutil::TempDir;

// The stores of one test with a fresh receipt store in front.
class RecStatFixture : public ::testing::Test {
 protected:
  RecStatFixture() : registry_(Settings()), store_(StoreOptions()) {}

  db::Settings Settings() {
    db::Settings s;
    s.root = dir_.Sub("imdb");
    return s;
  }
  // Stores built from these options share the registry, lock and clock but have caches of their
  // own, so a new one sees what Put wrote earlier. The lambda keeps this, so such a store must not
  // outlive the fixture.
  RecStatStore::Options StoreOptions() {
    RecStatStore::Options o;
    o.db = [this](std::string_view addr) { return registry_.GetDB(addr); };
    o.lock = &lock_;
    o.clock = &clock_;
    return o;
  }
  // Reads the database directly, past the store's cache, and so shows what was really written. The
  // marker tells a missing record from an empty text.
  std::string Stored(const std::string& user, const std::string& key) {
    return registry_.GetDB(user)->Get(key).value().value_or("<absent>");
  }
  // Writes past the store's cache. A store that has already loaded the key goes on serving its old
  // record until the entry expires, so call this before the first load.
  void Put(const std::string& user, const std::string& key, const std::string& json) {
    ASSERT_TRUE(registry_.GetDB(user)->Set(key, json));
  }

  // The order of these members matters: registry_ needs the directory, and store_ is built with
  // pointers to the lock and the clock. Members are destroyed in reverse, so the store goes first
  // and the directory last.
  TempDir dir_;
  db::Registry registry_;
  utils::KeyLocker lock_{1000};
  rive2duraz::engine::testing::FakeClock clock_;
  RecStatStore store_;
};

constexpr const char* kUser = "5Ht7RQwUser";
constexpr const char* kConv = "3FriendConv";
constexpr const char* kStatMid = "machine-1";

std::string CmnKey() { return BuildChatCmnRecStatKey(kUser, kConv); }
std::string DevKey() { return BuildChatRecStatKey(kUser, kConv, kStatMid); }

// A conversation record with the given lists (JSON texts, "null" for none).
std::string Cmn(const std::string& s, const std::string& r = "null", const std::string& self = "null",
                const std::string& rt = "null", const std::string& st = "null") {
  // The keys stand in the order in which Json() writes them, because the tests compare whole
  // texts.
  return std::string(R"({"userid":")") + kUser + R"(","objid":")" + kConv + R"(","s_recs":)" + s +
         R"(,"r_recs":)" + r + R"(,"self_recs":)" + self + R"(,"rt_recs":)" + rt + R"(,"st_recs":)" + st + "}";
}

// The device counterpart: it has friendid in place of objid, adds mid, and has no time lists.
std::string Dev(const std::string& s, const std::string& r = "null", const std::string& self = "null") {
  return std::string(R"({"userid":")") + kUser + R"(","friendid":")" + kConv + R"(","mid":")" + kStatMid +
         R"(","s_recs":)" + s + R"(,"r_recs":)" + r + R"(,"self_recs":)" + self + "}";
}

TEST(RecStatJsonTest, KeysInOrderNullListsAndEveryRangeKey) {
  ChatCmnRecStat c;
  c.UserID = "u";
  c.ObjID = "o<&>";
  c.SendRecs = {{5, 9, 0}};
  EXPECT_EQ(c.Json(),
            R"({"userid":"u","objid":"o\u003c\u0026\u003e","s_recs":[{"min":5,"max":9,"t":0}],"r_recs":null,)"
            R"("self_recs":null,"rt_recs":null,"st_recs":null})");
  EXPECT_EQ(ChatCmnRecStat::Parse(c.Json()).value(), c);

  ChatRecStat d;
  EXPECT_EQ(d.Json(), R"({"userid":"","friendid":"","mid":"","s_recs":null,"r_recs":null,"self_recs":null})");
  // A negative bound and a non-zero time must survive the round trip too.
  d.ReadRecs = {{-3, 4, 7}, {10, 12, 0}};
  EXPECT_EQ(ChatRecStat::Parse(d.Json()).value(), d);
}

TEST(RecStatJsonTest, ReadingIsLenient) {
  // Letter case, unknown keys, nulls and empty lists.
  auto c = ChatCmnRecStat::Parse(R"({"UserID":"u","OBJID":null,"x":1,"s_recs":[],"R_RECS":[{"MIN":1,"Max":2,"T":3}]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->UserID, "u");
  EXPECT_EQ(c->ObjID, "");
  EXPECT_TRUE(c->SendRecs.empty());
  EXPECT_EQ(c->ReadRecs, (RecStats{{1, 2, 3}}));
  // An empty list read as [] is written back as null, so reading and writing a record can change
  // its bytes.
  EXPECT_EQ(c->Json(),
            R"({"userid":"u","objid":"","s_recs":null,"r_recs":[{"min":1,"max":2,"t":3}],"self_recs":null,)"
            R"("rt_recs":null,"st_recs":null})");

  // Each text has either broken syntax or a value of the wrong type, which is an error even though
  // unknown keys and nulls are accepted.
  for (const char* bad : {"{", "[]", R"({"s_recs":5})", R"({"s_recs":[1]})", R"({"r_recs":[{"min":"1"}]})",
                          R"({"userid":5})", R"({"mid":true})"}) {
    // A row passes as soon as one of the two parsers refuses it. The last row needs this: mid is a
    // key of the device record, and the conversation record skips it as unknown.
    EXPECT_FALSE(ChatCmnRecStat::Parse(bad) && ChatRecStat::Parse(bad)) << bad;
  }
  EXPECT_EQ(ChatRecStat::Parse("{").error(), protort::kErrJsonSyntax);
}

// Receipt range merges, each stored and compared byte for byte.
TEST_F(RecStatFixture, ReceiptRangeMergeRows) {
  struct Row {
    const char* name;
    const char* before;  // s_recs stored before, or null for no record
    int64_t min, max;
    const char* after;
  };
  // Ranges are inclusive whole numbers, so [6,9] touches both [1,5] and [10,15] and all three
  // become [1,15], while [7,8] leaves 6 and 9 uncovered and stays apart. The last row ends at the
  // largest int64_t, where adding one to max to look for a neighbour would overflow.
  const Row rows[] = {
      {"first update", nullptr, 5, 9, R"([{"min":5,"max":9,"t":0}])"},
      {"fills the gap", R"([{"min":1,"max":5,"t":0},{"min":10,"max":15,"t":0}])", 6, 9,
       R"([{"min":1,"max":15,"t":0}])"},
      {"inside the gap", R"([{"min":1,"max":5,"t":0},{"min":10,"max":15,"t":0}])", 7, 8,
       R"([{"min":1,"max":5,"t":0},{"min":7,"max":8,"t":0},{"min":10,"max":15,"t":0}])"},
      {"touching joins", R"([{"min":1,"max":5,"t":0}])", 6, 6, R"([{"min":1,"max":6,"t":0}])"},
      {"spans three", R"([{"min":1,"max":5,"t":0},{"min":10,"max":15,"t":0},{"min":20,"max":25,"t":0}])", 4, 21,
       R"([{"min":1,"max":25,"t":0}])"},
      {"unsorted stored list", R"([{"min":20,"max":25,"t":0},{"min":1,"max":5,"t":0}])", 30, 31,
       R"([{"min":1,"max":5,"t":0},{"min":20,"max":25,"t":0},{"min":30,"max":31,"t":0}])"},
      {"below all", R"([{"min":10,"max":15,"t":0}])", 1, 3, R"([{"min":1,"max":3,"t":0},{"min":10,"max":15,"t":0}])"},
      {"covers all", R"([{"min":10,"max":15,"t":0}])", 1, 30, R"([{"min":1,"max":30,"t":0}])"},
      {"at the top of the range", R"([{"min":1,"max":9223372036854775806,"t":0}])", 9223372036854775807,
       9223372036854775807, R"([{"min":1,"max":9223372036854775807,"t":0}])"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RecStatStore store(StoreOptions());
    // The rows share one database, so each takes a user of its own. Otherwise the row without a
    // stored record would depend on its place in the table.
    const std::string user = std::string(kUser) + r.name;
    const std::string key = BuildChatCmnRecStatKey(user, kConv);
    if (r.before) {
      Put(user, key,
          std::string(R"({"userid":")") + user + R"(","objid":")" + kConv + R"(","s_recs":)" + r.before +
              R"(,"r_recs":null,"self_recs":null,"rt_recs":null,"st_recs":null})");
    }
    ASSERT_TRUE(store.UpdateChatCmnRecStat(user, kConv, r.min, r.max, 0, CHAT_REC_STAT_SEND));
    // Comparing the whole record also shows that a send update leaves the other four lists null.
    EXPECT_EQ(Stored(user, key), std::string(R"({"userid":")") + user + R"(","objid":")" + kConv +
                                     R"(","s_recs":)" + r.after +
                                     R"(,"r_recs":null,"self_recs":null,"rt_recs":null,"st_recs":null})");
  }
}

// Read-time merges on read (2) and self (3) receipts.
TEST_F(RecStatFixture, TimeRangeMergeRows) {
  struct Row {
    const char* name;
    int8_t kind;
    // Stored as rt_recs for kind 2 and as st_recs for kind 3.
    const char* times;  // the time list stored before
    int64_t min, max, t;
    const char* after;
    int64_t recsMax;  // the receipts [1,10] become [1,recsMax]
  };
  // Where two times compete for a version, the earlier one wins in these rows. [5,15] at 200 over
  // [1,10] at 100 gets just [11,15]. In "between two", [5,14] at 200 loses 5 to 10 to the time 100
  // but takes 12 to 14 from the time 300, which keeps 15 alone.
  const Row rows[] = {
      {"new time after", 2, R"([{"min":1,"max":10,"t":100}])", 5, 15, 200,
       R"([{"min":1,"max":10,"t":100},{"min":11,"max":15,"t":200}])", 15},
      {"inside keeps its time", 2, R"([{"min":1,"max":10,"t":100}])", 5, 8, 200, R"([{"min":1,"max":10,"t":100}])",
       10},
      {"around splits", 2, R"([{"min":5,"max":10,"t":100}])", 1, 20, 200,
       R"([{"min":1,"max":4,"t":200},{"min":5,"max":10,"t":100},{"min":11,"max":20,"t":200}])", 20},
      {"same time widens", 2, R"([{"min":1,"max":10,"t":100}])", 3, 20, 100, R"([{"min":1,"max":20,"t":100}])", 20},
      {"between two", 2, R"([{"min":1,"max":10,"t":100},{"min":12,"max":15,"t":300}])", 5, 14, 200,
       R"([{"min":1,"max":10,"t":100},{"min":11,"max":14,"t":200},{"min":15,"max":15,"t":300}])", 14},
      {"self times", 3, R"([{"min":1,"max":10,"t":100}])", 5, 15, 200,
       R"([{"min":1,"max":10,"t":100},{"min":11,"max":15,"t":200}])", 15},
      {"first time", 3, "null", 5, 15, 200, R"([{"min":5,"max":15,"t":200}])", 15},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RecStatStore store(StoreOptions());
    const std::string user = std::string(kUser) + r.name;
    const std::string key = BuildChatCmnRecStatKey(user, kConv);
    const bool read = r.kind == CHAT_REC_STAT_READ;
    const std::string recs = R"([{"min":1,"max":10,"t":0}])";
    // Puts the two lists into the read or the self fields according to the row's kind and leaves
    // the other pair null, so a merge into the wrong pair shows up in the comparison.
    auto record = [&](const std::string& list, const std::string& times) {
      return std::string(R"({"userid":")") + user + R"(","objid":")" + kConv + R"(","s_recs":null,"r_recs":)" +
             (read ? list : "null") + R"(,"self_recs":)" + (read ? "null" : list) + R"(,"rt_recs":)" +
             (read ? times : "null") + R"(,"st_recs":)" + (read ? "null" : times) + "}";
    };
    Put(user, key, record(recs, r.times));
    ASSERT_TRUE(store.UpdateChatCmnRecStat(user, kConv, r.min, r.max, r.t, r.kind));
    // The receipts merge on their own, without times. In "between two" they end at 14 although the
    // time list reaches 15.
    const std::string merged = R"([{"min":1,"max":)" + std::to_string(r.recsMax) + R"(,"t":0}])";
    EXPECT_EQ(Stored(user, key), record(merged, r.after));
  }
}

TEST_F(RecStatFixture, ReadReceiptWithoutTimeChangesOnlyTheReceipts) {
  ASSERT_TRUE(store_.UpdateChatCmnRecStat(kUser, kConv, 3, 4, 0, CHAT_REC_STAT_READ));
  // A negative time is treated as no time and the update still succeeds, unlike a direct call to
  // updateChatCmnReadTime, which refuses a time of 0.
  ASSERT_TRUE(store_.UpdateChatCmnRecStat(kUser, kConv, 7, 7, -5, CHAT_REC_STAT_SELF));
  EXPECT_EQ(Stored(kUser, CmnKey()), Cmn("null", R"([{"min":3,"max":4,"t":0}])", R"([{"min":7,"max":7,"t":0}])"));
  // A send receipt never labels times.
  ASSERT_TRUE(store_.UpdateChatCmnRecStat(kUser, kConv, 1, 2, 99, CHAT_REC_STAT_SEND));
  EXPECT_EQ(Stored(kUser, CmnKey()), Cmn(R"([{"min":1,"max":2,"t":0}])", R"([{"min":3,"max":4,"t":0}])",
                                         R"([{"min":7,"max":7,"t":0}])"));
}

// Calls the merge function directly, because the store checks the range and the time first and so
// cannot bring about these errors.
TEST(RecStatTimeTest, TimeMergeChecks) {
  EXPECT_EQ(updateChatCmnReadTime(nullptr, 1, 2, 3, 2).error(), Err_PUSH_DATA_MSG_PUSH_REC_EMPTY);
  ChatCmnRecStat c;
  EXPECT_EQ(updateChatCmnReadTime(&c, 2, 1, 3, 2).error(), Err_PUSH_DATA_PARAM_ERR);
  EXPECT_EQ(updateChatCmnReadTime(&c, 1, 2, 0, 2).error(), Err_PUSH_DATA_PARAM_ERR);
  // The refused calls must leave the record as it was.
  EXPECT_TRUE(c.ReadTimeRecs.empty());
  // The same range goes in once for each kind with different times, to show that the two time
  // lists do not affect each other.
  ASSERT_TRUE(updateChatCmnReadTime(&c, 1, 2, 3, 2));
  ASSERT_TRUE(updateChatCmnReadTime(&c, 1, 2, 4, 3));
  EXPECT_EQ(c.ReadTimeRecs, (RecStats{{1, 2, 3}}));
  EXPECT_EQ(c.SelfTimeRecs, (RecStats{{1, 2, 4}}));
}

TEST_F(RecStatFixture, ParameterErrorsTouchNothing) {
  struct Row {
    const char* user;
    const char* conv;
    int64_t min, max;
    int8_t kind;
  };
  // The kinds 0, 4 and -1 lie just outside the valid 1 to 3. Each row has one wrong value, so no
  // other check can be the one that refuses it.
  for (const Row& r : {Row{"", kConv, 1, 2, 1}, Row{kUser, "", 1, 2, 1}, Row{kUser, kConv, 3, 2, 1},
                       Row{kUser, kConv, 1, 2, 0}, Row{kUser, kConv, 1, 2, 4}, Row{kUser, kConv, 1, 2, -1}}) {
    EXPECT_EQ(store_.UpdateChatCmnRecStat(r.user, r.conv, r.min, r.max, 5, r.kind).error(), Err_PUSH_DATA_PARAM_ERR);
  }
  for (const Row& r : {Row{"", kConv, 1, 2, 1}, Row{kUser, "", 1, 2, 1}, Row{kUser, kConv, 3, 2, 1},
                       Row{kUser, kConv, 1, 2, 0}, Row{kUser, kConv, 1, 2, 4}}) {
    EXPECT_EQ(store_.UpdateChatRecStat(r.user, r.conv, kStatMid, r.min, r.max, r.kind).error(), Err_PUSH_DATA_PARAM_ERR);
  }
  EXPECT_EQ(store_.UpdateChatRecStat(kUser, kConv, "", 1, 2, 1).error(), Err_PUSH_DATA_PARAM_ERR);
  EXPECT_EQ(store_.GetChatRecStat("", kConv, kStatMid).error(), Err_PUSH_DATA_PARAM_ERR);
  EXPECT_EQ(store_.GetChatRecStat(kUser, "", kStatMid).error(), Err_PUSH_DATA_PARAM_ERR);
  EXPECT_EQ(store_.GetChatRecStat(kUser, kConv, "").error(), Err_PUSH_DATA_PARAM_ERR);
  EXPECT_EQ(store_.getChatCmnRecStat(kUser, "").error(), Err_PUSH_DATA_PARAM_ERR);
  // Read from the database after all the refused calls: none of them may have created a record,
  // not even an empty one.
  EXPECT_EQ(Stored(kUser, CmnKey()), "<absent>");
  EXPECT_EQ(Stored(kUser, DevKey()), "<absent>");
}

TEST_F(RecStatFixture, EmptyRecordIsCachedAndFilledInPlace) {
  // Keeps the cached object itself. Using it without the stripe works here because the test has a
  // single thread.
  auto first = store_.getChatCmnRecStat(kUser, kConv).value();
  EXPECT_EQ(*first, ChatCmnRecStat{});
  // Looking up a missing record caches an empty one but writes nothing.
  EXPECT_EQ(Stored(kUser, CmnKey()), "<absent>");
  ASSERT_TRUE(store_.UpdateChatCmnRecStat(kUser, kConv, 5, 9, 0, CHAT_REC_STAT_SEND));
  // The pointer was taken before the update, so this holds only if the update assigns into the
  // cached object instead of replacing it.
  EXPECT_EQ(first->SendRecs, (RecStats{{5, 9, 0}}));
  EXPECT_EQ(first->UserID, kUser);
  // Compares pointers, not contents: the cache must still hold the same object.
  EXPECT_EQ(store_.getChatCmnRecStat(kUser, kConv).value(), first);
}

TEST_F(RecStatFixture, CacheLivesADayFromInsertion) {
  ASSERT_TRUE(store_.UpdateChatCmnRecStat(kUser, kConv, 5, 9, 0, CHAT_REC_STAT_SEND));
  // Written behind the cache's back: unseen until the entry expires.
  Put(kUser, CmnKey(), Cmn(R"([{"min":1,"max":2,"t":0}])"));
  // One second before the end of the 24 hours the old record is still served. The read below must
  // not extend its life, since two seconds later the entry has to be gone.
  clock_.Advance(std::chrono::hours(24) - std::chrono::seconds(1));
  EXPECT_EQ(store_.getChatCmnRecStat(kUser, kConv).value()->SendRecs, (RecStats{{5, 9, 0}}));
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(store_.getChatCmnRecStat(kUser, kConv).value()->SendRecs, (RecStats{{1, 2, 0}}));
}

TEST_F(RecStatFixture, UndecodableRecordIsReturnedAndNotCached) {
  Put(kUser, CmnKey(), "{not json");
  // The update must fail rather than start from an empty record, which would overwrite the stored
  // text.
  EXPECT_EQ(store_.UpdateChatCmnRecStat(kUser, kConv, 1, 2, 0, 1).error(), protort::kErrJsonSyntax);
  EXPECT_EQ(Stored(kUser, CmnKey()), "{not json");
  // The repaired text is picked up at once by the same store, which shows that the failed load
  // left nothing in the cache.
  Put(kUser, CmnKey(), Cmn(R"([{"min":5,"max":9,"t":0}])"));
  ASSERT_TRUE(store_.UpdateChatCmnRecStat(kUser, kConv, 1, 2, 0, 1));
  EXPECT_EQ(Stored(kUser, CmnKey()), Cmn(R"([{"min":1,"max":2,"t":0},{"min":5,"max":9,"t":0}])"));

  // Valid JSON with a list of the wrong type. The conversation record is sound by now, so the
  // failure comes from the device record.
  Put(kUser, DevKey(), R"({"s_recs":"x"})");
  EXPECT_FALSE(store_.GetChatRecStat(kUser, kConv, kStatMid));
  EXPECT_FALSE(store_.UpdateChatRecStat(kUser, kConv, kStatMid, 1, 2, 1));
}

TEST(RecStatStoreTest, WithoutDatabaseNothingChanges) {
  RecStatStore::Options o;
  // The source itself is set, so the store does not fall back to the registry. It is the returned
  // pointer that is null.
  o.db = [](std::string_view) { return std::shared_ptr<db::IDB>(); };
  RecStatStore store(o);
  EXPECT_EQ(store.UpdateChatCmnRecStat(kUser, kConv, 1, 2, 0, 1).error(), db::kErrNoStore);
  EXPECT_EQ(store.UpdateChatRecStat(kUser, kConv, kStatMid, 1, 2, 1).error(), db::kErrNoStore);
  EXPECT_EQ(store.GetChatRecStat(kUser, kConv, kStatMid).error(), db::kErrNoStore);
  EXPECT_EQ(store.getChatCmnRecStat(kUser, kConv).error(), db::kErrNoStore);
}

// A refused write leaves the cached record as the database holds it.
TEST(RecStatStoreTest, FailedWriteLeavesTheCacheAsStored) {
  TempDir dir;
  // Declared before the database store, which keeps a pointer to it and has to be destroyed first.
  utils::testutil::FaultEnv env;
  utils::ledis::StoreOptions so;
  so.env = &env;
  std::shared_ptr<utils::ledis::Store> s(utils::ledis::Store::Open(dir.Sub("s"), so).value());
  auto handle = std::make_shared<db::NewDB>(kUser, 1, s, s->Select(0).value());
  RecStatStore::Options o;
  o.db = [&](std::string_view) { return handle; };
  utils::KeyLocker lock(1000);
  o.lock = &lock;
  RecStatStore store(o);
  rive2duraz::engine::testing::LogCapture logs;

  // These writes succeed and fill both caches, so the failing calls below start from known
  // records.
  ASSERT_TRUE(store.UpdateChatCmnRecStat(kUser, kConv, 1, 5, 0, CHAT_REC_STAT_SEND));
  ASSERT_TRUE(store.UpdateChatRecStat(kUser, kConv, kStatMid, 1, 2, CHAT_REC_STAT_SEND));
  // From here on writes fail. The checks at the end still work because both records are served
  // from the cache.
  env.fail_writes = true;
  EXPECT_FALSE(store.UpdateChatCmnRecStat(kUser, kConv, 6, 9, 0, CHAT_REC_STAT_SEND));
  EXPECT_FALSE(store.UpdateChatRecStat(kUser, kConv, kStatMid, 3, 5, CHAT_REC_STAT_SEND));
  // Each failed write is logged once, under the text of its own update method.
  EXPECT_EQ(logs.Count("UpdateChatRecSendStat dbConn.Set err:"), 1);
  EXPECT_EQ(logs.Count("UpdateChatRecStat dbConn.Set err:"), 1);
  // Still [1,5]. If the refused range [6,9] had reached the cache, this would be [1,9].
  EXPECT_EQ(store.getChatCmnRecStat(kUser, kConv).value()->SendRecs, (RecStats{{1, 5, 0}}));
  // The conversation's [1,5] less the device's [1,2] leaves [3,5]. Had the refused device range
  // [3,5] been kept, nothing would be left.
  EXPECT_EQ(store.GetChatRecStat(kUser, kConv, kStatMid).value()->SendRecs, (RecStats{{3, 5, 0}}));
}

// What a device still lacks of the conversation's send receipts [1,100].
TEST_F(RecStatFixture, DifferenceRows) {
  struct Row {
    const char* name;
    const char* device;  // the device's s_recs
    const char* result;  // s_recs of the result
  };
  // The rest is listed from the highest range down: taking [40,60] out of [1,100] gives [61,100]
  // before [1,39]. Device ranges outside the conversation's, such as [200,300], have no effect.
  const Row rows[] = {
      {"device without ranges", "null", R"([{"min":1,"max":100,"t":0}])"},
      {"lower half told", R"([{"min":1,"max":50,"t":0}])", R"([{"min":51,"max":100,"t":0}])"},
      {"middle told", R"([{"min":40,"max":60,"t":0}])", R"([{"min":61,"max":100,"t":0},{"min":1,"max":39,"t":0}])"},
      {"all told", R"([{"min":1,"max":100,"t":0}])", "null"},
      {"three told", R"([{"min":10,"max":20,"t":0},{"min":40,"max":60,"t":0},{"min":90,"max":95,"t":0}])",
       R"([{"min":96,"max":100,"t":0},{"min":61,"max":89,"t":0},{"min":21,"max":39,"t":0},{"min":1,"max":9,"t":0}])"},
      {"beyond both ends", R"([{"min":200,"max":300,"t":0},{"min":-5,"max":0,"t":0}])",
       R"([{"min":1,"max":100,"t":0}])"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row uses the same two keys, so a store kept from the row before would answer from its
    // cache and miss the new texts.
    RecStatStore store(StoreOptions());
    Put(kUser, CmnKey(), Cmn(R"([{"min":1,"max":100,"t":0}])"));
    Put(kUser, DevKey(), Dev(r.device));
    auto got = store.GetChatRecStat(kUser, kConv, kStatMid);
    // Two checks in one: the call succeeded, and it returned a record. Even the "all told" row
    // must return one, with its lists empty.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->Json(), Dev(r.result));
  }
}

TEST_F(RecStatFixture, DifferenceHoldsTheFortyHighest) {
  std::string cmn = "[";
  // Makes 50 ranges, [1,5], [11,15] and so on up to [491,495]. The gaps of five versions keep them
  // from being joined.
  for (int i = 0; i < 50; ++i) {
    cmn += (i ? "," : "") + std::string(R"({"min":)") + std::to_string(i * 10 + 1) + R"(,"max":)" +
           std::to_string(i * 10 + 5) + R"(,"t":0})";
  }
  cmn += "]";
  Put(kUser, CmnKey(), Cmn(cmn));
  auto got = store_.GetChatRecStat(kUser, kConv, kStatMid).value();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->SendRecs.size(), 40u);
  // Counts down from the top: k = 0 expects [491,495] and k = 39 expects [101,105]. The ten lowest
  // ranges are left out.
  for (int k = 0; k < 40; ++k) EXPECT_EQ(got->SendRecs[k], (RecStat{(49 - k) * 10 + 1, (49 - k) * 10 + 5, 0}));
}

// Read ranges [1,10] split by read times.
TEST_F(RecStatFixture, TimeAssignmentRows) {
  struct Row {
    const char* name;
    const char* reads;
    const char* times;
    const char* result;
  };
  // A time labels just the versions that were read: [5,25] at 7 over [1,10] and [20,30] labels 5
  // to 10 and 20 to 25 and adds nothing for 11 to 19. Versions without a time keep 0. The labelled
  // lists run from the lowest range up, unlike the plain difference.
  const Row rows[] = {
      {"two times", R"([{"min":1,"max":10,"t":0}])", R"([{"min":6,"max":10,"t":200},{"min":1,"max":5,"t":100}])",
       R"([{"min":1,"max":5,"t":100},{"min":6,"max":10,"t":200}])"},
      {"time in the middle", R"([{"min":1,"max":10,"t":0}])", R"([{"min":4,"max":6,"t":100}])",
       R"([{"min":1,"max":3,"t":0},{"min":4,"max":6,"t":100},{"min":7,"max":10,"t":0}])"},
      {"time across two", R"([{"min":1,"max":10,"t":0},{"min":20,"max":30,"t":0}])", R"([{"min":5,"max":25,"t":7}])",
       R"([{"min":1,"max":4,"t":0},{"min":5,"max":10,"t":7},{"min":20,"max":25,"t":7},{"min":26,"max":30,"t":0}])"},
      {"no overlap", R"([{"min":1,"max":10,"t":0}])", R"([{"min":50,"max":60,"t":9}])",
       R"([{"min":1,"max":10,"t":0}])"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RecStatStore store(StoreOptions());
    // Self ranges go the same way with the self times.
    Put(kUser, CmnKey(), Cmn("null", r.reads, r.reads, r.times, r.times));
    // No device record is stored, so the device lacks every range and the whole list is labelled.
    auto got = store.GetChatRecStat(kUser, kConv, kStatMid);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->Json(), Dev("null", r.result, r.result));
  }
}

TEST_F(RecStatFixture, OnlySelfReceiptsGiveNothing) {
  Put(kUser, CmnKey(), Cmn("null", "null", R"([{"min":1,"max":10,"t":0}])"));
  auto got = store_.GetChatRecStat(kUser, kConv, kStatMid);
  ASSERT_TRUE(got);
  // The call succeeds but holds no record, which differs from a record with empty lists.
  EXPECT_FALSE(*got);
  // Nor without any record.
  EXPECT_FALSE(store_.GetChatRecStat(kUser, "other", kStatMid).value());
}

TEST_F(RecStatFixture, DeviceUpdateRows) {
  ASSERT_TRUE(store_.UpdateChatRecStat(kUser, kConv, kStatMid, 3, 4, CHAT_REC_STAT_READ));
  EXPECT_EQ(Stored(kUser, DevKey()), Dev("null", R"([{"min":3,"max":4,"t":0}])"));
  // [5,8] touches the stored [3,4], so the two become [3,8].
  ASSERT_TRUE(store_.UpdateChatRecStat(kUser, kConv, kStatMid, 5, 8, CHAT_REC_STAT_READ));
  ASSERT_TRUE(store_.UpdateChatRecStat(kUser, kConv, kStatMid, 1, 1, CHAT_REC_STAT_SELF));
  EXPECT_EQ(Stored(kUser, DevKey()), Dev("null", R"([{"min":3,"max":8,"t":0}])", R"([{"min":1,"max":1,"t":0}])"));

  // The device is then told only the rest.
  ASSERT_TRUE(store_.UpdateChatCmnRecStat(kUser, kConv, 1, 20, 0, CHAT_REC_STAT_READ));
  // [1,20] less [3,8] leaves [9,20] and [1,2]. The device's self range plays no part, since the
  // conversation has no self receipts. No read time was given, so the order stays highest first.
  EXPECT_EQ(store_.GetChatRecStat(kUser, kConv, kStatMid).value()->Json(),
            Dev("null", R"([{"min":9,"max":20,"t":0},{"min":1,"max":2,"t":0}])"));
}

// Updates and computations of one user never interleave.
TEST_F(RecStatFixture, ConcurrentUpdatesOfOneUserAllLand) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  // Holds the threads until all have started, so that their updates really overlap.
  std::barrier start(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        // Gives every pair of i and t its own version: i = 2 and t = 3 make 2 * 19 + 1 = 39, and
        // the 200 calls cover the odd numbers from 1 to 399.
        const int64_t v = 2 * (i * kThreads + t) + 1;  // odd versions only: nothing joins
        // The version also serves as the read time, so every time range differs from its
        // neighbours and can be checked on its own below.
        ASSERT_TRUE(store_.UpdateChatCmnRecStat(kUser, kConv, v, v, v, CHAT_REC_STAT_READ));
        ASSERT_TRUE(store_.UpdateChatRecStat(kUser, kConv, kStatMid, v, v, CHAT_REC_STAT_SEND));
        ASSERT_TRUE(store_.GetChatRecStat(kUser, kConv, kStatMid));
      }
    });
  }
  for (auto& t : ts) t.join();
  // Parsed from the database rather than taken from the cache, to show that every update was
  // written. An update lost between load and write would leave fewer than 200 ranges.
  auto stored = ChatCmnRecStat::Parse(Stored(kUser, CmnKey())).value();
  ASSERT_EQ(stored.ReadRecs.size(), size_t{kThreads * kEach});
  ASSERT_EQ(stored.ReadTimeRecs.size(), size_t{kThreads * kEach});
  // Whatever order the threads ran in, the merged lists are sorted, so entry k must be the version
  // 2k + 1.
  for (int k = 0; k < kThreads * kEach; ++k) {
    EXPECT_EQ(stored.ReadRecs[k], (RecStat{2 * k + 1, 2 * k + 1, 0}));
    EXPECT_EQ(stored.ReadTimeRecs[k], (RecStat{2 * k + 1, 2 * k + 1, 2 * k + 1}));
  }
  EXPECT_EQ(ChatRecStat::Parse(Stored(kUser, DevKey())).value().SendRecs.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace zelbim::imdb
