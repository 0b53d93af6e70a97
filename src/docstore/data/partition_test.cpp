/*
 * Exercises a partition over real files in a temporary directory: documents by id as they grow and
 * move, estimated counts, walks by range, update locks and error reports. Tests reach into the
 * collection and the id table to check that both agree after a change. Those that touch documents
 * hold DataLock exclusively for the whole test, as the partition itself does not take it.
 */
#include "docstore/data/partition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "docstore/dberr/dberr.h"
#include "docstore/testing/helpers.h"
#include "utils/testing/temp_dir.h"

namespace docstore::data {
namespace {

using docstore::testing::LogCapture;
using docstore::testing::SmallConfig;

class PartitionTest : public ::testing::Test {
 protected:
  std::unique_ptr<Partition> Open(const Config& cfg) {
    // Collection and id table lie side by side in the test's directory. The error text is read
    // only if opening failed.
    auto p = OpenPartition(cfg, dir_.Sub("dat_0"), dir_.Sub("id_0"));
    EXPECT_TRUE(p.has_value()) << p.error();
    return p ? std::move(*p) : nullptr;
  }
  utils::testutil::TempDir dir_{"docstore"};
};

TEST_F(PartitionTest, DocumentsByIdThroughMoves) {
  auto p = Open(SmallConfig());
  // Alone on the partition: its lock is free, taken as callers do.
  utils::WriterLock lock(p->DataLock);
  EXPECT_EQ(*p->Insert(1001, "abc"), 0);
  // The first record fills bytes 0 to 16: a room of 6 for the 3-byte document, twice its length,
  // and 11 bytes besides. The next record therefore starts at 17.
  EXPECT_EQ(*p->Insert(1002, "xyz"), 17);
  EXPECT_EQ(*p->Read(1001), "abc   ");
  ASSERT_TRUE(p->Update(1001, "ab").has_value());
  // Two bytes fit the room of 6, so the record stays at 0 and its entry is unchanged.
  EXPECT_EQ(p->lookup->Get(1001, 0), std::vector<int64_t>{0});
  ASSERT_TRUE(p->Update(1001, "abcdefg").has_value());  // moves to 34
  // Seven bytes don't fit the room of 6. The new record goes behind the two of 17 bytes, at 34,
  // and exactly one entry is left, so the old one was removed.
  EXPECT_EQ(p->lookup->Get(1001, 0), std::vector<int64_t>{34});
  EXPECT_FALSE(p->col->Read(0).has_value());
  // The new room is 14 bytes, again twice the document, filled up with 7 spaces.
  EXPECT_EQ(*p->Read(1001), "abcdefg" + std::string(7, ' '));
  ASSERT_TRUE(p->Delete(1001).has_value());
  EXPECT_TRUE(p->lookup->Get(1001, 0).empty());
  EXPECT_FALSE(p->col->Read(34).has_value());
  // After the delete, all three calls must fail alike, with the id in the message and the same
  // error type.
  for (auto err : {p->Read(1001).error(), p->Update(1001, "a").error(), p->Delete(1001).error()}) {
    EXPECT_EQ(err.message(), "Document `1001` does not exist");
    EXPECT_EQ(dberr::Type(err), dberr::ErrorNoDoc.message());
  }
  // The neighbour's record is untouched by the moves and the delete.
  EXPECT_EQ(*p->Read(1002), "xyz   ");
}

TEST_F(PartitionTest, ApproxDocCountFromTheFirstRanges) {
  Config cfg = SmallConfig(5, 4);  // 32 home buckets; range 0 of 24 is [0, 2)
  auto p = Open(cfg);
  // Alone on the partition: its lock is free, taken as callers do.
  utils::WriterLock lock(p->DataLock);
  EXPECT_EQ(p->ApproxDocCount(), 0);
  int inFirst = 0, others = 0;
  // Picks ids by their home bucket until exactly 5 lie in the first range and 20 outside it. Ids
  // for a side that is already full are skipped.
  for (int64_t id = 1; inFirst < 5 || others < 20; ++id) {
    int64_t home = cfg.HashKey(id);
    if (home < 2 && inFirst < 5) {
      ++inFirst;
    } else if (home >= 2 && others < 20) {
      ++others;
    } else {
      continue;
    }
    ASSERT_TRUE(p->Insert(id, "{}").has_value());
  }
  // 5 ids in the first of 24 ranges scale to 5 * 24 = 120, far from the 25 stored. The estimate
  // looks at that range alone.
  EXPECT_EQ(p->ApproxDocCount(), 120);
  EXPECT_EQ(p->GetIds(0, 1).size(), 25u);
}

TEST_F(PartitionTest, ApproxDocCountFallsBackToWiderRanges) {
  Config cfg = SmallConfig(5, 4);
  auto p = Open(cfg);
  // Alone on the partition: its lock is free, taken as callers do.
  utils::WriterLock lock(p->DataLock);
  // Two ids in [2, 3): range 0 of 12 but not of 24.
  int n = 0;
  for (int64_t id = 1; n < 2; ++id) {
    if (cfg.HashKey(id) == 2) {
      ASSERT_TRUE(p->Insert(id, "{}").has_value());
      ++n;
    }
  }
  // The first of 24 ranges is empty, so the first of 12 is used: 2 * 12 = 24.
  EXPECT_EQ(p->ApproxDocCount(), 24);
}

TEST_F(PartitionTest, WalkByRanges) {
  Config cfg = SmallConfig(3, 2);
  auto p = Open(cfg);
  // Alone on the partition: its lock is free, taken as callers do.
  utils::WriterLock lock(p->DataLock);
  for (int64_t id = 1; id <= 30; ++id) ASSERT_TRUE(p->Insert(id, std::to_string(id)).has_value());
  ASSERT_TRUE(p->Delete(5).has_value());
  std::set<int64_t> seen;
  for (int64_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(p->ForEachDoc(i, 4, [&](int64_t id, std::string_view doc) {
      // Only the start is compared, since padding spaces follow the document.
      EXPECT_EQ(doc.substr(0, std::to_string(id).size()), std::to_string(id));
      // An id seen twice makes the insert report false, which stops the walk and fails the check
      // around it. This shows that the four ranges don't overlap.
      return seen.insert(id).second;
    }));
  }
  EXPECT_EQ(seen.size(), 29u);
  EXPECT_FALSE(seen.contains(5));
  int calls = 0;
  // The callback refuses the first document, so the walk must return false after a single call.
  EXPECT_FALSE(p->ForEachDoc(0, 1, [&](int64_t, std::string_view) { return ++calls, false; }));
  EXPECT_EQ(calls, 1);
}

TEST_F(PartitionTest, SecondLockUpdateWaitsForTheFirst) {
  auto p = Open(SmallConfig());
  p->LockUpdate(7);
  // The test would hang here if locks were not kept per id.
  p->LockUpdate(8);  // another id does not wait
  std::atomic<bool> got{false};
  std::thread t([&] {
    p->LockUpdate(7);
    got = true;
    p->UnlockUpdate(7);
  });
  // Gives the thread time to reach its wait. A slow start can't fail the test, as got stays false
  // until the lock on 7 is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  p->UnlockUpdate(7);
  t.join();
  EXPECT_TRUE(got.load());
  p->UnlockUpdate(8);
  // Unlocking erases the ids, so the set does not grow with use.
  EXPECT_EQ(p->UpdateLocksHeld(), 0u);
}

TEST_F(PartitionTest, ClearAndCloseReportIOError) {
  auto p = Open(SmallConfig());
  // Alone on the partition: its lock is free, taken as callers do.
  utils::WriterLock lock(p->DataLock);
  ASSERT_TRUE(p->Insert(1, "abc").has_value());
  ASSERT_TRUE(p->Clear().has_value());
  EXPECT_FALSE(p->Read(1).has_value());
  // A cleared collection has no used bytes at all, unlike a cleared hash table, which keeps its
  // home buckets.
  EXPECT_EQ(p->col->file->Used, 0);
  ASSERT_TRUE(p->Close().has_value());
  LogCapture log;
  // Closing again fails for both files. One log line for each shows that the second is tried after
  // the first has failed.
  auto again = p->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "IO error has occured, see log for more details.");
  EXPECT_EQ(dberr::Type(again.error()), dberr::ErrorIO.message());
  EXPECT_EQ(log.Count("Failed to close " + p->col->file->Path + ": invalid argument"), 1);
  EXPECT_EQ(log.Count("Failed to close " + p->lookup->file->Path + ": invalid argument"), 1);
  LogCapture log2;
  EXPECT_EQ(p->Clear().error().message(), "IO error has occured, see log for more details.");
  EXPECT_EQ(log2.Count("Failed to clear " + p->col->file->Path), 1);
  EXPECT_EQ(log2.Count("Failed to clear " + p->lookup->file->Path), 1);
}

}  // namespace
}  // namespace docstore::data
