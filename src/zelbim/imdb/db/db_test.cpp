/*
 * Runs Registry::GetDB and the handles it returns against real LevelDB directories. The tests
 * build their own Registry on a fresh TempDir, so open counts start at zero and no store is shared
 * between tests. Together they pin how an address maps to a store, how concurrent and failed opens
 * behave, what the handle operations return, and how the registry lives with far more stores than
 * it may keep open. The helpers near the end read /proc to count threads and descriptors, so that
 * part needs Linux.
 */
#include "zelbim/imdb/db/db.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/resource.h>

#include <barrier>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>

#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/testing/temp_dir.h"
#include "zelbim/bean/virtual_cluster.h"

namespace zelbim::imdb::db {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using utils::testutil::TempDir;


Settings InDir(const TempDir& dir, std::size_t max_open = 64) {
  Settings s;
  s.root = dir.path() + "/imdb";
  s.limits.max_open = max_open;
  return s;
}

TEST(GetDBTest, AddressChoosesTheStore) {
  TempDir dir;
  Registry r(InDir(dir));
  struct Case {
    const char* addr;
    int64_t id;
  };
  for (const Case& c : {Case{"allNodes__", 353}, Case{"localNode__", 174}, Case{"", 0}, Case{"a", 98}}) {
    auto h = r.GetDB(c.addr);
    ASSERT_NE(h, nullptr) << c.addr;
    // The cast is needed because GetDB hands out the IDB interface, while the cluster id, address
    // and store are members of NewDB.
    auto* d = static_cast<NewDB*>(h.get());
    EXPECT_EQ(d->virNodeId(), c.id);
    EXPECT_EQ(d->addr(), c.addr);
    EXPECT_EQ(d->store()->path(), dir.path() + "/imdb/db-" + std::to_string(c.id));
    EXPECT_TRUE(fs::is_directory(d->store()->path())) << c.addr;
  }
  // The same text always gives the same store, one open per cluster.
  ASSERT_TRUE(r.GetDB("a")->Set("k", "v"));
  EXPECT_EQ(r.GetDB("a")->Get("k").value(), "v");
  // The four addresses map to four different ids, and the two later calls for "a" reuse store 98,
  // so the count stays at 4.
  EXPECT_EQ(r.Opens(), 4);
}

TEST(GetDBTest, RacingFirstCallsOpenOnce) {
  TempDir dir;
  Registry r(InDir(dir));
  // Releases the 32 threads together; without it the first could finish its open before the last
  // had started, and no race would be tested.
  std::barrier start(32);
  std::vector<std::thread> ts;
  std::vector<std::shared_ptr<IDB>> got(32);
  for (int i = 0; i < 32; ++i) {
    ts.emplace_back([&, i] {
      start.arrive_and_wait();
      // The vector already has 32 slots and each thread writes only its own, so no lock is needed;
      // the joins make the results visible to the main thread.
      got[i] = r.GetDB("allNodes__");
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& h : got) {
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(static_cast<NewDB*>(h.get())->store(), static_cast<NewDB*>(got[0].get())->store());
  }
  EXPECT_EQ(r.Opens(), 1);
}

TEST(GetDBTest, FailedOpenIsLoggedAndRetried) {
  TempDir dir;
  Registry r(InDir(dir));
  const std::string path = dir.path() + "/imdb/db-98";
  fs::create_directories(path);
  // A second LevelDB instance holds the directory that "a" maps to. LevelDB allows one opener per
  // directory, so the registry's own open fails on the LOCK file until the holder is deleted.
  leveldb::DB* holder = nullptr;
  leveldb::Options o;
  o.create_if_missing = true;
  ASSERT_TRUE(leveldb::DB::Open(o, path, &holder).ok());

  rive2duraz::engine::testing::LogCapture log;
  EXPECT_EQ(r.GetDB("a"), nullptr);
  EXPECT_EQ(r.GetDB("a"), nullptr);
  // Two calls leave two log lines, which shows that a failure is not remembered: the second call
  // tried to open again.
  EXPECT_EQ(log.Count("getDB failed, err: IO error: lock " + path + "/LOCK"), 2) << log.Text();
  EXPECT_EQ(r.Opens(), 0);

  delete holder;
  auto h = r.GetDB("a");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->Set("k", "v"));
  EXPECT_EQ(r.Opens(), 1);
}

TEST(GetDBTest, ZAddExt) {
  TempDir dir;
  Registry r(InDir(dir));
  auto d = r.GetDB("z");
  struct Case {
    const char* name;
    int64_t old_score, score;
    const char* member;
    std::optional<utils::Error> err;
    int64_t added;
    std::vector<ScorePair> left;
  };
  // Expected sets are in ascending score order, though the seed is given as 5 then 3. In the first
  // case the entry at old score 5 ("a") goes and "b" enters at 7, so one member is added; moving
  // "a" itself from 5 to 7 adds none. In the last case nothing is removed: "c" is already a
  // member, so it only moves from 3 to 9.
  const Case cases[] = {
      {"move to a new member", 5, 7, "b", std::nullopt, 1, {{3, "c"}, {7, "b"}}},
      {"move the same member", 5, 7, "a", std::nullopt, 0, {{3, "c"}, {7, "a"}}},
      {"equal score", 5, 5, "b", kErrOldScoreNotLower, 0, {{3, "c"}, {5, "a"}}},
      {"lower score", 5, 4, "b", kErrOldScoreNotLower, 0, {{3, "c"}, {5, "a"}}},
      {"nothing at the old score", 4, 9, "b", kErrOldScoreMissing, 0, {{3, "c"}, {5, "a"}}},
      {"old score 0 only adds", 0, 1, "n", std::nullopt, 1, {{1, "n"}, {3, "c"}, {5, "a"}}},
      {"negative old score only adds", -1, 9, "c", std::nullopt, 0, {{5, "a"}, {9, "c"}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(d->ZClear("z"));
    const std::vector<ScorePair> seed{{5, "a"}, {3, "c"}};
    ASSERT_EQ(d->ZAdd("z", seed).value(), 2);
    auto got = d->ZAddExt("z", c.old_score, c.score, c.member);
    if (c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.err) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.added) << c.name;
    }
    // Checked after failures too, since a refused move must leave both seed entries as they were.
    EXPECT_EQ(d->ZRangeByScore("z", 0, std::numeric_limits<int64_t>::max(), 0, -1).value(), c.left) << c.name;
  }
}

TEST(GetDBTest, HandleOperationsReachTheStore) {
  TempDir dir;
  Registry r(InDir(dir));
  auto d = r.GetDB("allNodes__");
  // A missing key is a successful read holding nullopt, not an error.
  EXPECT_EQ(d->Get("absent").value(), std::nullopt);
  EXPECT_EQ(d->HGet("absent", "f").value(), std::nullopt);
  EXPECT_EQ(d->HSet("h", "f", "v").value(), 1);
  EXPECT_EQ(d->HMclear("h").value(), 1);
  EXPECT_EQ(d->HMclear("h").value(), 0);
  EXPECT_EQ(d->LPush("l", Strings{"a", "b"}).value(), 2);
  EXPECT_EQ(d->SAdd("s", Strings{"x"}).value(), 1);
  EXPECT_EQ(d->SIsMember("s", "x").value(), 1);
  ASSERT_TRUE(d->Set("k", "v"));
  EXPECT_EQ(d->Expire("k", 60).value(), 1);
  EXPECT_EQ(d->Del("k").value(), 1);
}

int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The iterator's own descriptor on the directory is open during the count, so the result includes
// it.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Texts whose clusters are 0 to 1000, one each.
std::map<int64_t, std::string> OneTextPerCluster() {
  // The empty text takes cluster 0, and the first "user<i>" to reach another id keeps it. The loop
  // has no other bound than the map's size, so it relies on the ids covering 0 to 1000.
  std::map<int64_t, std::string> out{{0, ""}};
  for (int i = 0; out.size() < 1001; ++i) {
    const std::string t = "user" + std::to_string(i);
    out.try_emplace(bean::GetVirtualClusterIdByAddr(t), t);
  }
  return out;
}

// Every one of the 1001 stores is written and read back twice under a soft
// descriptor limit of 256, with 32 stores open at most; the thread count
// does not grow with the stores.
TEST(GetDBTest, AllStoresUnderALowDescriptorLimit) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Taking the minimum means the soft limit is only ever lowered, which needs no privilege.
  low.rlim_cur = std::min<rlim_t>(256, old.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  TempDir dir("imdb_test", fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  {
    Registry r(InDir(dir, 32));
    const auto texts = OneTextPerCluster();
    ASSERT_NE(r.GetDB(texts.at(0)), nullptr);
    ASSERT_TRUE(r.GetDB(texts.at(0))->HSet("h", "f", "0"));
    // Measured after one store has been opened and written, so threads started by that first use
    // are already in the baseline.
    const int threads = Threads();
    // The first pass writes and reads; the second only reads. With at most 32 stores open, at
    // least 969 of the 1001 must be reopened in the second pass, so their values come from disk.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [id, text] : texts) {
        auto d = r.GetDB(text);
        ASSERT_NE(d, nullptr) << id;
        if (pass == 0) {
          ASSERT_TRUE(d->HSet("h", "f", std::to_string(id))) << id;
          const std::vector<ScorePair> z{{id, text}};
          ASSERT_TRUE(d->ZAdd("z", z)) << id;
        }
        ASSERT_EQ(d->HGet("h", "f").value(), std::to_string(id)) << id;
        ASSERT_EQ(d->ZCard("z").value(), 1) << id;
        ASSERT_LE(r.OpenNow(), 32u);
      }
      EXPECT_LE(OpenDescriptors(), 200);
    }
    EXPECT_EQ(Threads(), threads);
    // Reopening a store that was closed to make room does not count: two passes still give one
    // open per cluster.
    EXPECT_EQ(r.Opens(), 1001);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
}

}  // namespace
}  // namespace zelbim::imdb::db
