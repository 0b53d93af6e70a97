/*
 * Runs the local store against temporary directories: reopening and switching between them,
 * counting connection versions, and using one key for two kinds of value. The record of opened
 * stores outlives each test, so every test calls `Init` with its own directory first and then
 * works on the store that call selected.
 */
#include "zelbsdk/utils/local_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "utils/testing/temp_dir.h"
#include "zelbsdk/config/config.h"

namespace zelbsdk::utils {
namespace {

using ::utils::testutil::TempDir;

// Counts by path instead of taking the list's size, because stores opened by other tests stay in
// the list.
size_t OpenedAt(const std::string& path) {
  size_t n = 0;
  for (const auto& l : LocalDbList()) n += l.Path == path;
  return n;
}

TEST(LocalStore, InitOpensOnceAndReusesTheOpenStore) {
  TempDir a("sdkstore"), b("sdkstore");
  Init(a.path());
  const std::string pathA = a.Sub("ledissdk");
  EXPECT_TRUE(std::filesystem::is_directory(pathA));
  EXPECT_EQ(LocalDbDir(), pathA);
  auto* first = LocalDb();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->Set("k", "v"));

  Init(a.path());
  EXPECT_EQ(LocalDb(), first) << "same directory: the open store is reused";
  EXPECT_EQ(OpenedAt(pathA), 1u);

  // Store a stays open while b is current; the value set under "k" must still be there after
  // switching back.
  Init(b.path());
  EXPECT_NE(LocalDb(), first);
  EXPECT_EQ(LocalDbDir(), b.Sub("ledissdk"));
  Init(a.path());
  EXPECT_EQ(LocalDb(), first) << "back to the first directory";
  EXPECT_EQ(OpenedAt(pathA), 1u);
  auto got = LocalDb()->Get("k");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "v");
}

TEST(LocalStore, ConnectionVersionCountsUp) {
  TempDir dir("sdkstore");
  Init(dir.path());
  auto* db = LocalDb();
  ASSERT_NE(db, nullptr);
  const std::string key = "5Hxyaddr" "win0a1b" "version";

  struct Row {
    const char* name;
    std::optional<std::string> stored;
    int64_t want;
  };
  // "x1" and "7a" fail the full parse and count as 0, so 1 is handed out; "-5" parses, and adding
  // 1 gives -4.
  const Row rows[] = {
      {"absent", std::nullopt, 1},
      {"stored 41", "41", 42},
      {"unreadable", "x1", 1},
      {"trailing text", "7a", 1},
      {"negative", "-5", -4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // All rows share one key, and the row before left its last version there, so it is deleted
    // first.
    ASSERT_TRUE(db->Del(key));
    if (r.stored) {
      ASSERT_TRUE(db->Set(key, *r.stored));
    }
    EXPECT_EQ(GetConnVer(key), r.want);
    auto got = db->Get(key);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, std::to_string(r.want));
    EXPECT_EQ(GetConnVer(key), r.want + 1) << "each call hands out the next";
  }
  EXPECT_TRUE(SetConnVer(key, 9));
  EXPECT_EQ(GetConnVer(key), 10);
}

TEST(LocalStore, OneKeyIsAStringAndASortedSetAtOnce) {
  TempDir dir("sdkstore");
  Init(dir.path());
  auto* db = LocalDb();
  ASSERT_NE(db, nullptr);
  // The string "12" and the member "11" with score 11 differ, so a read of the wrong kind would
  // show.
  ASSERT_TRUE(db->Set(config::MsgListIndexKey, "12"));
  const ::utils::ledis::ScorePair p{11, "11"};
  ASSERT_TRUE(db->ZAdd(config::MsgListIndexKey, std::span(&p, 1)));
  auto s = db->Get(config::MsgListIndexKey);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ(**s, "12");
  auto z = db->ZScore(config::MsgListIndexKey, "11");
  ASSERT_TRUE(z && *z);
  EXPECT_EQ(**z, 11);
}

}  // namespace
}  // namespace zelbsdk::utils
