/*
 * Exercises the per-cluster append logs and the round-record store against real files in a
 * temporary folder. Appends go through MasterAddLog or MemberAddLog and come back through the read
 * calls, and some cases also open or write the underlying file store directly to check what is
 * really held. The open logs, the sequence list, the round store and the data folder are
 * process-wide, so the fixture resets them around each case. Calling ResetClusterLogs inside a
 * case plays a restart: what is known afterwards must come from disk.
 */
#include "zelbim/clustermgr/cluster_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/testing/temp_dir.h"

namespace zelbim::clustermgr {
namespace {

using rive2duraz::engine::testing::Eventually;

// A file that can't be opened yields an empty string rather than an error, so a search in the
// result then fails the expectation that uses it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Wall-clock milliseconds, the scale AppendedAt is compared on. Readings taken before and after an
// append bracket its stamp.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each case starts as a fresh process would: no open log, no known
// sequence, no round store, the logs under its own folder.
class ClusterLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetClusterLogs();
    SetGlobalFileStore(nullptr);
    SetLogDataDir(dir_.Sub("logData"));
  }
  void TearDown() override {
    ResetClusterLogs();
    // Stop fails only on a store the test already stopped.
    if (auto s = GlobalFileStore()) (void)s->Stop();
    // The store is stopped first and only then dropped from the global slot; afterwards
    // GlobalFileStore would no longer return it to stop.
    SetGlobalFileStore(nullptr);
    SetLogDataDir(std::string(kDefaultLogDataDir));
  }
  // gtest builds a new fixture for each case, so each gets its own folder. As a member it is
  // destroyed after TearDown has run, when the logs and the round store are already closed.
  utils::testutil::TempDir dir_{"cluster_log"};
};

TEST_F(ClusterLogTest, FirstAppendOpensTheClusterLogAndCachesTheEntry) {
  const int64_t before = NowMs();
  auto log = MasterAddLog(7, 706, "payload", 3);
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(log->MsgID, 706u);
  EXPECT_EQ(log->VirtualNode, 7);
  EXPECT_EQ(log->Index, 1u);
  EXPECT_EQ(log->Data, "payload");
  EXPECT_EQ(log->Round, 3);
  EXPECT_GE(log->AppendedAt, before);
  EXPECT_LE(log->AppendedAt, NowMs());
  // These exact bytes are the reference for the rest of the case: the cache, the read call and the
  // file on disk must each return them unchanged.
  const std::string encoded = log->Marshal();

  EXPECT_EQ(FileStoreDirOf(7), dir_.Sub("logData") + "/db-7");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Sub("logData/db-7")));
  EXPECT_EQ(VidSeq(7), 1u);  // slot 6
  // The neighbouring cluster's sequence must stay untouched; an off-by-one in the slot index would
  // show up here.
  EXPECT_EQ(VidSeq(8), 0u);
  // The cache is polled because the entry need not be visible the moment the append returns. Its
  // key is the cluster id and the index, here 7 and 1.
  ASSERT_TRUE(Eventually([&] { return LogDataCache().GetAs<std::string>("7-1") == encoded; }));
  auto got = GetLogWithFileStore(7, 1);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, encoded);

  // On disk: sequence 1 under "log.data", no headers, in stream "db-global".
  ResetClusterLogs();
  // The folder is opened again with a file store built here, bypassing the cluster log calls, so a
  // mistake shared by their write and read paths can't hide. The reset above has to come first, so
  // that the log isn't still open on the same folder.
  filestore::FileStoreConfig fcfg;
  fcfg.StoreDir = dir_.Sub("logData/db-7");
  filestore::StreamConfig cfg;
  cfg.Name = "db-global";
  auto fs = filestore::FileStore::NewFileStoreWithCreated(fcfg, cfg, {});
  ASSERT_TRUE(fs) << fs.error().message();
  auto sm = (*fs)->LoadMsg(1);
  ASSERT_TRUE(sm) << sm.error().message();
  EXPECT_EQ(sm->Subj, "log.data");
  EXPECT_EQ(sm->hdr, "");
  EXPECT_EQ(sm->Msg, encoded);
  EXPECT_TRUE((*fs)->Stop());
  EXPECT_NE(ReadFile(dir_.Sub("logData/db-7/meta.inf")).find("\"db-global\""), std::string::npos);
}

TEST_F(ClusterLogTest, AfterARestartTheNextIndexFollowsTheStore) {
  for (uint64_t i = 1; i <= 12; ++i) {
    auto log = MasterAddLog(7, 706, "entry " + std::to_string(i), 1);
    ASSERT_TRUE(log) << log.error().message();
    ASSERT_EQ(log->Index, i);
  }
  ResetClusterLogs();  // a new process: nothing open, the sequence list at 0
  // With the in-memory sequence back at 0, the 12 and 13 expected below can only come from the
  // stored entries.
  EXPECT_EQ(VidSeq(7), 0u);
  auto last = GetLastLogWithFileStore(7);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Index, 12u);
  EXPECT_EQ(last->Data, "entry 12");
  // The round changes from 1 to 2 here while the index simply continues: indexes count entries of
  // the cluster, not of a round.
  auto next = MasterAddLog(7, 706, "entry 13", 2);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Index, 13u);
  EXPECT_EQ(VidSeq(7), 13u);
}

TEST_F(ClusterLogTest, TheCommonPseudoClusterSharesClusterThousandsLog) {
  auto common = GetFileStoreDB(COMMON_TASK);
  auto thousand = GetFileStoreDB(1000);
  ASSERT_TRUE(common && thousand);
  // Pointer equality matters: two separate handles on one folder would each keep their own idea of
  // the last sequence.
  EXPECT_EQ(common->get(), thousand->get());
  EXPECT_EQ((*common)->virNodeId(), 1000);
  EXPECT_EQ(FileStoreDirOf(COMMON_TASK), dir_.Sub("logData") + "/db-1000");
  EXPECT_EQ(ClusterLockKey(COMMON_TASK), ClusterLockKey(1000));
  // The lock key is the id as eight bytes, lowest first. The explicit length 8 is needed because a
  // string built from the literal alone would stop at the first zero byte.
  EXPECT_EQ(ClusterLockKey(7), std::string("\x07\0\0\0\0\0\0\0", 8));

  // One append through each id: "a" through -1000 takes index 1, so "b" through 1000 must get 2,
  // and the last entry read through -1000 is "b".
  ASSERT_TRUE(MasterAddLog(COMMON_TASK, 1, "a", 1));
  auto second = MasterAddLog(1000, 2, "b", 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Index, 2u);
  EXPECT_EQ(VidSeq(COMMON_TASK), 2u);
  auto last = GetLastLogWithFileStore(COMMON_TASK);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Data, "b");
}

TEST_F(ClusterLogTest, IdsWithoutALogSlotAreRefused) {
  // Ids 1 to 1000 and COMMON_TASK (-1000) have a log. The list probes just outside those: 0 and
  // 1001 at the edges, and -999 next to the pseudo cluster, which must not be accepted merely for
  // being negative.
  for (int64_t vid : {int64_t{0}, int64_t{-1}, int64_t{1001}, int64_t{1024}, int64_t{-999}}) {
    auto log = MasterAddLog(vid, 1, "x", 1);
    ASSERT_FALSE(log) << vid;
    EXPECT_EQ(log.error(), kErrBadClusterId);
    EXPECT_FALSE(GetFileStoreDB(vid)) << vid;
    EXPECT_FALSE(GetLastLogWithFileStore(vid)) << vid;
    EXPECT_EQ(VidSeq(vid), 0u);
  }
  // Refusal has to come before any folder is created, otherwise a bad id would leave an empty log
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("logData")));
}

TEST_F(ClusterLogTest, ReadsOfMissingAndEmptyEntries) {
  EXPECT_FALSE(GetLastLogWithFileStore(9));  // an empty log has no last entry
  ASSERT_TRUE(MasterAddLog(9, 1, "one", 1));

  auto db = GetFileStoreDB(9);
  ASSERT_TRUE(db);
  // Asking the store itself for sequence 5 gives the error to compare with, so the case doesn't
  // depend on which error the store picks.
  auto direct = (*db)->fileStore()->LoadMsg(5);
  ASSERT_FALSE(direct);
  auto beyond = GetLogWithFileStore(9, 5);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), direct.error());  // the store's error, unchanged

  // Written straight into the store, past MasterAddLog, to get a message with no body. It follows
  // entry "one" and so sits at sequence 2.
  ASSERT_TRUE((*db)->fileStore()->StoreMsg(kLogSubject, "", "", 0));
  auto empty = GetLogWithFileStore(9, 2);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), kErrLogDataEmpty);
  EXPECT_EQ(empty.error().message(), "data is empty");
  // The last entry is the empty one: no entry to decode.
  EXPECT_FALSE(GetLastLogWithFileStore(9));
}

TEST_F(ClusterLogTest, ConcurrentAppendsOfOneClusterGetEveryIndexOnce) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<uint64_t> seen;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto log = MasterAddLog(11, 1, "x", 1);
        // A failed ASSERT in here only leaves this thread's lambda. The entries it didn't append
        // are then missing from the count checked after the join.
        ASSERT_TRUE(log);
        // The lock covers only the shared set. Taking it before MasterAddLog would serialise the
        // appends and leave nothing concurrent to test.
        std::lock_guard lock(mu);
        EXPECT_TRUE(seen.insert(log->Index).second) << log->Index;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  // 4 threads with 25 appends make 100. With indexes starting at 1, 100 distinct values whose
  // largest is 100 leave no gap and no repeat.
  EXPECT_EQ(*seen.rbegin(), static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ(VidSeq(11), static_cast<uint64_t>(kThreads * kEach));
}

TEST_F(ClusterLogTest, FirstUsesFromManyThreadsOpenTheLogOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<FileStoreDb*> got(8, nullptr);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      // Odd threads ask by COMMON_TASK and even ones by 1000. Both lead to the same log, so the
      // first-open race is also run across the two ids.
      auto db = i % 2 ? GetFileStoreDB(COMMON_TASK) : GetFileStoreDB(1000);
      ASSERT_TRUE(db);
      got[i] = db->get();
    });
  }
  for (auto& t : threads) t.join();
  // A thread whose open failed leaves its element null, which differs from the pointer the others
  // got.
  for (auto* db : got) EXPECT_EQ(db, got[0]);
}

TEST_F(ClusterLogTest, ACutLogTakesTheNextEntryAtTheCut) {
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(MasterAddLog(7, 1, "x", 1));
  rive2duraz::engine::testing::LogCapture logs;
  // Keeping every entry cuts from one past the last: refused by the store.
  auto all = RemoveLogV2(7, 7);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), filestore::ErrInvalidSequence);
  EXPECT_EQ(logs.Count("RemoveLogV2: RemoveLogFromSeq: 7 failed,err: invalid sequence"), 1) << logs.Text();
  // The second argument is the last index to keep: 1 to 5 stay, 6 and 7 go, and the sequence falls
  // back to 5 so that the next entry takes 6.
  ASSERT_TRUE(RemoveLogV2(7, 5));
  EXPECT_EQ(VidSeq(7), 5u);
  auto next = MasterAddLog(7, 1, "y", 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Index, 6u);
  auto got = GetLogWithFileStore(7, 6);
  ASSERT_TRUE(got) << got.error().message();
  // The old entry 7 must really be gone from the store; if only the counter had moved back, it
  // would still be readable here.
  EXPECT_FALSE(GetLogWithFileStore(7, 7));
}

// A message the sequence list does not know of puts the store one ahead:
// the entry built for index 2 lands at sequence 3. Either appender refuses
// it, takes it back out, and the next append follows the store.
TEST_F(ClusterLogTest, AnEntryTheStorePutsAtAnotherSequenceIsRefused) {
  struct Case {
    const char* name;
    std::function<utils::Status()> append;  // appends the entry of index 2
  };
  const Case cases[] = {
      {"master",
       [] {
         auto r = MasterAddLog(7, 1, "y", 1);
         if (!r) return utils::Status(utils::Fail(r.error()));
         return r->Index == 2 ? utils::Status{} : utils::Status(utils::Fail(utils::Error("not index 2")));
       }},
      {"member",
       [] {
         // A member doesn't choose the index: it takes the entry as the master built it, both as a
         // struct and as encoded bytes. The index 2 is therefore fixed here.
         go_protos::Log l;
         l.MsgID = 1;
         l.VirtualNode = 7;
         l.Index = 2;
         l.Data = "y";
         l.Round = 1;
         auto r = MemberAddLog(l, l.Marshal());
         if (!r) return utils::Status(utils::Fail(r.error()));
         return utils::Status{};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases start from an empty log. The reset precedes the removal so that no store is still
    // open on the folder being deleted.
    ResetClusterLogs();
    std::filesystem::remove_all(dir_.Sub("logData"));
    ASSERT_TRUE(MasterAddLog(7, 1, "x", 1));
    {
      auto db = GetFileStoreDB(7);
      ASSERT_TRUE(db) << db.error().message();
      // The stray message takes sequence 2 in the store while the sequence list still stands at 1.
      ASSERT_TRUE((*db)->fileStore()->StoreMsg(kLogSubject, "", "stray", 0));
    }
    auto st = c.append();
    ASSERT_FALSE(st) << "acknowledged an entry stored at another sequence";
    EXPECT_EQ(st.error(), kErrLogIndexMismatch);
    EXPECT_FALSE(GetLogWithFileStore(7, 3));
    auto next = MasterAddLog(7, 1, "z", 1);
    ASSERT_TRUE(next) << next.error().message();
    // The stray stays at 2 and the refused entry was removed from 3, so the next free sequence,
    // and with it the index, is 3.
    EXPECT_EQ(next->Index, 3u);
    auto got = GetLogWithFileStore(7, 3);
    ASSERT_TRUE(got) << got.error().message();
    // Decoding the stored bytes shows that the index written inside the entry equals the sequence
    // it is stored at, which is the rule the refusal protects.
    go_protos::Log held;
    ASSERT_TRUE(held.Unmarshal(*got));
    EXPECT_EQ(held.Index, 3u);
    EXPECT_EQ(held.Data, "z");
  }
}

TEST_F(ClusterLogTest, RoundRecordsNeedTheRoundStore) {
  auto round = GetClusterRoundWithFileStore(3);
  ASSERT_FALSE(round);
  EXPECT_EQ(round.error(), GLOBAL_FILE_STORE_IS_NIL);
  EXPECT_EQ(round.error().message(), "globalFileStore is nil");
  // This getter has no error to return: a missing store and a missing record both come back as an
  // empty string.
  EXPECT_EQ(GetClusterRoundMasterWithFileStore(3, 1), "");
  EXPECT_EQ(SaveClusterRoundWithFileStore(3, "").error(), GLOBAL_FILE_STORE_IS_NIL);
  EXPECT_EQ(SaveClusterRoundMasterWithFileStore(3, 1, "m").error(), GLOBAL_FILE_STORE_IS_NIL);
}

TEST_F(ClusterLogTest, TheNewestRoundRecordWinsAcrossReopening) {
  auto opened = OpenRoundStore();
  ASSERT_TRUE(opened) << opened.error().message();
  SetGlobalFileStore(*opened);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Sub("logData/round")));
  EXPECT_NE(ReadFile(dir_.Sub("logData/round/meta.inf")).find("\"db-round\""), std::string::npos);

  auto none = GetClusterRoundWithFileStore(3);
  ASSERT_FALSE(none);
  // An open store without the record gives a different error from no store at all, so callers can
  // tell the two apart.
  EXPECT_EQ(none.error(), filestore::ErrStoreMsgNotFound);
  EXPECT_EQ(GetClusterRoundMasterWithFileStore(3, 1), "");

  EXPECT_EQ(FileStore_ClusterRoundKey(3), "master.round.3");
  EXPECT_EQ(FileStore_ClusterRoundMasterKey(3, 2), "master.round.master.3.2");
  go_protos::ClusterRoundInfo first, second, other;
  first.Round = 1, first.Master = "A";
  second.Round = 2, second.Master = "B";
  other.Round = 9, other.Master = "Z";
  ASSERT_TRUE(SaveClusterRoundWithFileStore(3, first.Marshal()));
  ASSERT_TRUE(SaveClusterRoundWithFileStore(3, second.Marshal()));
  // The key for cluster 30 begins with the whole key for cluster 3. Saved after both records of 3,
  // it would be returned with round 9 if the lookup matched by prefix.
  ASSERT_TRUE(SaveClusterRoundWithFileStore(30, other.Marshal()));
  ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(3, 2, "B"));
  ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(3, 2, "C"));
  // Round 1 is saved after round 2, so the newest record overall is not the answer for round 2:
  // newest counts per key.
  ASSERT_TRUE(SaveClusterRoundMasterWithFileStore(3, 1, "A"));

  // The first pass reads the store that took the writes, the second one a store opened from its
  // files.
  for (int pass = 0; pass < 2; ++pass) {
    auto got = GetClusterRoundWithFileStore(3);
    ASSERT_TRUE(got) << pass << " " << got.error().message();
    EXPECT_EQ(got->Round, 2) << pass;
    EXPECT_EQ(got->Master, "B") << pass;
    EXPECT_EQ(GetClusterRoundMasterWithFileStore(3, 2), "C") << pass;
    EXPECT_EQ(GetClusterRoundMasterWithFileStore(3, 1), "A") << pass;
    EXPECT_EQ(GetClusterRoundMasterWithFileStore(3, 3), "") << pass;
    // Reopened, the store answers the same.
    EXPECT_TRUE(GlobalFileStore()->Stop());
    auto again = OpenRoundStore();
    ASSERT_TRUE(again) << again.error().message();
    SetGlobalFileStore(*again);
  }

  // A body that is not a round record.
  ASSERT_TRUE(SaveClusterRoundWithFileStore(4, "\xff"));
  auto bad = GetClusterRoundWithFileStore(4);
  ASSERT_FALSE(bad);
  // An empty body is reported with its own error instead of being decoded into a record of zero
  // values.
  ASSERT_TRUE(SaveClusterRoundWithFileStore(5, ""));
  EXPECT_EQ(GetClusterRoundWithFileStore(5).error(), FILE_STORE_DATA_IS_EMPTY);
}

}  // namespace
}  // namespace zelbim::clustermgr
