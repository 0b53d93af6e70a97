/*
 * Checks the hash table through both its calls and its file bytes. Tests put key and value pairs,
 * read them back with Get or GetPartition, and look into the mapped buffer to pin the layout: a
 * bucket is a 10-byte link to the next bucket followed by 21-byte entries of one validity byte, a
 * 10-byte key and a 10-byte value. Numbers are zigzag varints. Some tests edit the buffer by hand
 * to build chains that Put would not leave, then check where a walk ends.
 */
#include "docstore/data/hash_table.h"

#include <gtest/gtest.h>

#include "docstore/testing/helpers.h"
#include "utils/testing/temp_dir.h"

namespace docstore::data {
namespace {

using docstore::testing::Hex;
using docstore::testing::LogCapture;
using docstore::testing::SmallConfig;

class HashTableTest : public ::testing::Test {
 protected:
  std::unique_ptr<HashTable> Open(const Config& cfg, const std::string& name = "ht") {
    auto h = OpenHashTable(cfg, dir_.Sub(name));
    // The message is built only when the check fails, so error() is not called on a table that
    // opened. Opening the same name again within a test finds the same files, which the reopening
    // tests rely on.
    EXPECT_TRUE(h.has_value()) << h.error();
    return h ? std::move(*h) : nullptr;
  }
  utils::testutil::TempDir dir_{"docstore"};
};

TEST_F(HashTableTest, FreshTableHoldsItsHomeBuckets) {
  Config cfg = SmallConfig(2, 2, 4096);  // BucketSize 52
  auto h = Open(cfg);
  EXPECT_EQ(h->numBuckets, 4);
  // Two bits of hash give 4 home buckets, each 10 + 2 * 21 = 52 bytes. They count as used from the
  // start, before any Put.
  EXPECT_EQ(h->file->Used, 4 * 52);
  EXPECT_EQ(h->file->Size, 4096);
  EXPECT_TRUE(h->Get(5, 0).empty());
}

TEST_F(HashTableTest, FreshTableAtTheDefaults) {
  auto h = Open(DefaultConfig());
  EXPECT_EQ(h->numBuckets, 65536);
  EXPECT_EQ(h->file->Used, 65536 * (16 * 21 + 10));
  EXPECT_EQ(h->file->Size, HT_FILE_GROWTH);
  ASSERT_TRUE(h->Put(1, 2).has_value());
  EXPECT_EQ(h->Get(1, 0), std::vector<int64_t>{2});
}

TEST_F(HashTableTest, OverflowBucketKeepsPutOrder) {
  Config cfg = SmallConfig(2, 2, 4096);
  {
    auto h = Open(cfg);
    // With two entries per bucket, the third Put of one key finds the home bucket full and appends
    // bucket 4.
    for (int64_t v = 1; v <= 3; ++v) ASSERT_TRUE(h->Put(7, v * 10).has_value());
    EXPECT_EQ(h->numBuckets, 5);
    EXPECT_EQ(h->file->Used, 5 * 52);
    int64_t home = cfg.HashKey(7);
    // The home bucket links to bucket 4 (zigzag 8); its two entries are full.
    EXPECT_EQ(Hex(h->file->buf() + home * 52, 10), "08000000000000000000");
    // Key 7 is zigzag 14 (0e) and value 10 is zigzag 20 (14). Each number has a fixed 10-byte
    // field, so the bytes after a short varint are zero here.
    EXPECT_EQ(Hex(h->file->buf() + home * 52 + 10, 21), "01" "0e000000000000000000" "14000000000000000000");
    EXPECT_EQ(Hex(h->file->buf() + 4 * 52 + 10, 3), "010e00");
    // A limit of 0 means no limit; other limits cut the result in chain order.
    EXPECT_EQ(h->Get(7, 0), (std::vector<int64_t>{10, 20, 30}));
    EXPECT_EQ(h->Get(7, 1), std::vector<int64_t>{10});
    EXPECT_EQ(h->Get(7, 2), (std::vector<int64_t>{10, 20}));
  }
  // Found again from the chains.
  auto h = Open(cfg);
  EXPECT_EQ(h->numBuckets, 5);
  EXPECT_EQ(h->Get(7, 0), (std::vector<int64_t>{10, 20, 30}));
}

TEST_F(HashTableTest, RemoveAndReuse) {
  Config cfg = SmallConfig(2, 3, 4096);
  auto h = Open(cfg);
  ASSERT_TRUE(h->Put(7, 1).has_value());
  ASSERT_TRUE(h->Put(7, 2).has_value());
  ASSERT_TRUE(h->Put(7, 3).has_value());
  std::string before(reinterpret_cast<char*>(h->file->buf()), h->file->Used);
  h->Remove(7, 99);  // not present
  h->Remove(8, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h->file->buf()), h->file->Used), before);
  h->Remove(7, 2);
  // Offset of the second entry in the home bucket: past the 10-byte link and one 21-byte entry.
  // The value field starts 11 bytes into it, after the validity byte and the key.
  int64_t entry1 = cfg.HashKey(7) * cfg.BucketSize + 10 + 21;
  // Validity 0, key and value kept.
  EXPECT_EQ(Hex(h->file->buf() + entry1, 2), "000e");
  EXPECT_EQ(Hex(h->file->buf() + entry1 + 11, 1), "04");
  // A removed entry is passed over, not an end.
  EXPECT_EQ(h->Get(7, 0), (std::vector<int64_t>{1, 3}));
  // Put reuses it before the never-used entries further on, leaving the
  // rest of the old value's field as it was.
  ASSERT_TRUE(h->Put(7, 300).has_value());
  // 300 shows up between 1 and 3 because results follow the entry's place in the chain, not the
  // time of the Put.
  EXPECT_EQ(h->Get(7, 0), (std::vector<int64_t>{1, 300, 3}));
  EXPECT_EQ(h->numBuckets, 4);
}

TEST_F(HashTableTest, NeverUsedEntryEndsTheWalk) {
  Config cfg = SmallConfig(0, 3, 4096);  // one home bucket
  auto h = Open(cfg);
  ASSERT_TRUE(h->Put(1, 1).has_value());
  // An entry in use behind a never-used one is not reached.
  uint8_t* e2 = h->file->buf() + 10 + 2 * 21;
  // Written by hand into the third entry while the second is still unused. Put would have filled
  // the second one first.
  e2[0] = 1;
  PutVarint(e2 + 1, 1);
  PutVarint(e2 + 11, 5);
  EXPECT_EQ(h->Get(1, 0), std::vector<int64_t>{1});
  auto [keys, vals] = h->GetPartition(0, 1);
  EXPECT_EQ(keys, std::vector<int64_t>{1});
}

TEST_F(HashTableTest, DownwardLinkIsLoggedOnceAndEndsTheChain) {
  Config cfg = SmallConfig(1, 1, 4096);  // BucketSize 31
  auto h = Open(cfg);
  int64_t home = cfg.HashKey(3);
  // One entry per bucket makes the second and third Put each append a bucket after the two home
  // buckets.
  for (int64_t v : {1, 2, 3}) ASSERT_TRUE(h->Put(3, v).has_value());
  ASSERT_EQ(h->numBuckets, 4);  // home, then 2, then 3
  ASSERT_EQ(h->Get(3, 0), (std::vector<int64_t>{1, 2, 3}));
  // Bucket 2's link to 3 now points down to 1.
  PutVarint(h->file->buf() + 2 * 31, 1);
  LogCapture log;
  // Links must lead to higher bucket numbers. The walk still returns what it gathered before the
  // bad link, the entries of the home bucket and of bucket 2.
  EXPECT_EQ(h->Get(3, 0), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(h->Get(3, 0), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(log.Count("Bad hash table - repair ASAP " + h->file->Path), 1);
  EXPECT_EQ(log.lines().size(), 1u);
  (void)home;
}

TEST_F(HashTableTest, PartitionsCollectEveryHomeBucketOfTheirRange) {
  Config cfg = SmallConfig(3, 2, 4096);  // 8 home buckets
  auto h = Open(cfg);
  std::vector<int64_t> all;
  // 40 keys against 8 * 2 = 16 home entries force overflow buckets, so a partition must also
  // follow the chains that start in its range.
  for (int64_t k = 0; k < 40; ++k) ASSERT_TRUE(h->Put(k, k + 100).has_value());
  size_t total = 0;
  for (int64_t p = 0; p < 3; ++p) {
    auto [keys, vals] = h->GetPartition(p, 3);
    ASSERT_EQ(keys.size(), vals.size());
    auto [start, end] = cfg.GetPartitionRange(p, 3);
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(vals[i], keys[i] + 100);
      // The range is half open, so neighbouring partitions share no home bucket and the sizes can
      // add up to exactly 40.
      EXPECT_GE(cfg.HashKey(keys[i]), start);
      EXPECT_LT(cfg.HashKey(keys[i]), end);
    }
    EXPECT_EQ(h->GetPartitionIds(p, 3), keys);
    total += keys.size();
  }
  EXPECT_EQ(total, 40u);
  ASSERT_TRUE(h->Clear().has_value());
  // Clear drops the overflow buckets and goes back to the 8 home buckets.
  EXPECT_EQ(h->numBuckets, 8);
  EXPECT_TRUE(h->GetPartitionIds(0, 1).empty());
}

}  // namespace
}  // namespace docstore::data
