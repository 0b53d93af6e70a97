#include "zelbim/imdb/cmn_rec_tool.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "utils/testing/temp_dir.h"

namespace zelbim::imdb {
namespace {

using utils::testutil::TempDir;

class CmnRecToolTest : public ::testing::Test {
 protected:
  CmnRecToolTest() : registry_(Settings()), db_(registry_.GetDB("allNodes__")) {}
  db::Settings Settings() {
    db::Settings s;
    s.root = dir_.Sub("imdb");
    return s;
  }
  void Put(const std::string& name, const std::string& field, const std::string& value) {
    ASSERT_TRUE(db_->HSet(name, field, value));
  }
  static std::vector<std::pair<std::string, std::string>> Plain(const std::vector<CmnKeyValue>& l) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& kv : l) out.emplace_back(kv.Key, *kv.Value);
    return out;
  }
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  TempDir dir_;
  db::Registry registry_;
  std::shared_ptr<db::IDB> db_;
};

TEST_F(CmnRecToolTest, KeyLengths) {
  CmnRecTool tool;
  const std::string key128(128, 'k');
  Put("cmn_prefix_" + key128, "f", "v");
  ASSERT_EQ(("cmn_prefix_" + key128).size(), 139u);
  struct Row {
    std::string key;
    bool ok;
  };
  for (const Row& r : {Row{"", false}, Row{std::string(129, 'k'), false}, Row{key128, true}}) {
    SCOPED_TRACE(r.key.size());
    auto got = tool.getCmnRecByKey(*db_, r.key);
    if (!r.ok) {
      EXPECT_EQ(got.error(), Err_Cmn_Key1_Invalid);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(Plain(*got), (Pairs{{"f", "v"}}));
  }
  // The key is opaque bytes.
  const std::string raw("UserAddrFriends\x00\xff\x01", 18);
  Put("cmn_prefix_" + raw, std::string("\x00\x01", 2), std::string("\xfe", 1));
  EXPECT_EQ(Plain(tool.getCmnRecByKey(*db_, raw).value()), (Pairs{{std::string("\x00\x01", 2), "\xfe"}}));
}

TEST_F(CmnRecToolTest, MissingKeyThenEmptyList) {
  CmnRecTool tool;
  EXPECT_EQ(tool.getCmnRecByKey(*db_, "nothing").error(), Err_Cmn_No_Rec);
  auto again = tool.getCmnRecByKey(*db_, "nothing");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // Written after the first read: unseen by this tool.
  Put("cmn_prefix_nothing", "f", "v");
  EXPECT_TRUE(tool.getCmnRecByKey(*db_, "nothing").value().empty());
  EXPECT_EQ(Plain(CmnRecTool().getCmnRecByKey(*db_, "nothing").value()), (Pairs{{"f", "v"}}));
}

TEST_F(CmnRecToolTest, EmptyValuesAreLeftOutOnEveryRead) {
  CmnRecTool tool;
  Put("cmn_prefix_k", "b", "value");
  Put("cmn_prefix_k", "a", "");
  Put("cmn_prefix_k", "c", "3");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Plain(tool.getCmnRecByKey(*db_, "k").value()), (Pairs{{"b", "value"}, {"c", "3"}}));
  // Every pair skipped: an empty list, not "no record".
  Put("cmn_prefix_e", "a", "");
  EXPECT_TRUE(tool.getCmnRecByKey(*db_, "e").value().empty());
  // Later reads share the cached bytes.
  EXPECT_EQ(tool.getCmnRecByKey(*db_, "k").value()[0].Value, tool.getCmnRecByKey(*db_, "k").value()[0].Value);
  EXPECT_EQ(tool.curCacheCnt(), 2);
  EXPECT_EQ(tool.curCacheSize(), 8);
}

TEST_F(CmnRecToolTest, BoundsKeepTheCacheSmall) {
  CmnRecTool tool({WithCmnMaxCnt(2), WithCmnMaxSize(0)});
  EXPECT_EQ(tool.maxCnt(), 2);
  EXPECT_EQ(tool.maxSize(), CMN_MAX_REC_SIZE);
  Put("cmn_prefix_a", "1", "x");
  Put("cmn_prefix_a", "2", "x");
  Put("cmn_prefix_b", "1", "y");
  ASSERT_EQ(tool.getCmnRecByKey(*db_, "a").value().size(), 2u);
  ASSERT_EQ(tool.getCmnRecByKey(*db_, "b").value().size(), 1u);
  // b did not fit: it is read from the database each time.
  Put("cmn_prefix_b", "2", "y");
  Put("cmn_prefix_a", "3", "x");
  EXPECT_EQ(tool.getCmnRecByKey(*db_, "b").value().size(), 2u);
  EXPECT_EQ(tool.getCmnRecByKey(*db_, "a").value().size(), 2u);
  EXPECT_EQ(tool.curCacheCnt(), 2);

  CmnRecTool small({WithCmnMaxSize(3)});
  EXPECT_EQ(small.maxCnt(), CMN_MAX_REC_CNT);
  EXPECT_EQ(small.getCmnRecByKey(*db_, "a").value().size(), 3u);
  EXPECT_EQ(small.curCacheSize(), 0);
}

TEST_F(CmnRecToolTest, WritesReachTheDatabaseAndTheCachedRecords) {
  CmnRecTool tool({WithCmnMaxCnt(3)});
  // Cached empty by a first read, then written: the write is seen.
  EXPECT_EQ(tool.getCmnRecByKey(*db_, "w").error(), Err_Cmn_No_Rec);
  ASSERT_TRUE(tool.setCmnRec(*db_, "w", "b", "1"));
  ASSERT_TRUE(tool.setCmnRec(*db_, "w", "a", "22"));
  ASSERT_TRUE(tool.setCmnRec(*db_, "w", "b", "333"));  // replaces
  EXPECT_EQ(Plain(tool.getCmnRecByKey(*db_, "w").value()), (Pairs{{"a", "22"}, {"b", "333"}}));
  EXPECT_EQ(Plain(CmnRecTool().getCmnRecByKey(*db_, "w").value()), (Pairs{{"a", "22"}, {"b", "333"}}));
  EXPECT_EQ(tool.curCacheCnt(), 2);
  EXPECT_EQ(tool.curCacheSize(), 7);
  // The cached value again writes nothing: a change made behind the tool's
  // back stays in the database.
  Put("cmn_prefix_w", "a", "behind");
  ASSERT_TRUE(tool.setCmnRec(*db_, "w", "a", "22"));
  EXPECT_EQ(db_->HGet("cmn_prefix_w", "a").value(), "behind");
  // Not cached yet: written to the database, loaded by the first read.
  ASSERT_TRUE(tool.setCmnRec(*db_, "u", "f", "v"));
  EXPECT_EQ(Plain(tool.getCmnRecByKey(*db_, "u").value()), (Pairs{{"f", "v"}}));
  EXPECT_EQ(tool.curCacheCnt(), 3);
  // Past the bounds: w leaves the cache and is read from the database.
  ASSERT_TRUE(tool.setCmnRec(*db_, "w", "c", "4"));
  EXPECT_EQ(tool.curCacheCnt(), 1);
  EXPECT_EQ(tool.curCacheSize(), 2);
  EXPECT_EQ(Plain(tool.getCmnRecByKey(*db_, "w").value()), (Pairs{{"a", "behind"}, {"b", "333"}, {"c", "4"}}));
  struct Row {
    std::string key, field, value;
    utils::Error want;
  };
  for (const Row& r : {Row{"", "f", "v", Err_Cmn_Key1_Invalid}, Row{std::string(129, 'k'), "f", "v", Err_Cmn_Key1_Invalid},
                       Row{"w", "", "v", Err_Cmn_Rec_Empty}, Row{"w", "f", "", Err_Cmn_Rec_Empty}}) {
    EXPECT_EQ(tool.setCmnRec(*db_, r.key, r.field, r.value).error(), r.want) << r.key.size() << r.field << r.value;
  }
}

TEST_F(CmnRecToolTest, ProcessToolIsMadeOnceUnderRacingCalls) {
  Put("cmn_prefix_race", "f", "v");
  std::barrier start(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      start.arrive_and_wait();
      InitCmnRecToolInfo({WithCmnMaxCnt(5)});
      auto got = GetCmnRecByKey(*db_, "race");
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), 1u);
    });
  }
  for (auto& t : ts) t.join();
  // Loaded once: a later change is not seen.
  Put("cmn_prefix_race", "g", "w");
  EXPECT_EQ(GetCmnRecByKey(*db_, "race").value().size(), 1u);
  InitCmnRecToolInfo({WithCmnMaxCnt(1)});  // does nothing now
  EXPECT_EQ(GetCmnRecByKey(*db_, "").error(), Err_Cmn_Key1_Invalid);
}

}  // namespace
}  // namespace zelbim::imdb
