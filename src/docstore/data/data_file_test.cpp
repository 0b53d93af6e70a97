/*
 * Tests the varint coding, the constants and hashing of Config, and the life of a DataFile from
 * creation through growth and clearing to a failed growth. The file tests run in a temporary
 * directory and use growth steps of 1000 or 4096 bytes, so that step limits are reached with
 * little data. Several of them set Used, Fh or bytes of the view directly to bring about the state
 * they need.
 */
#include "docstore/data/data_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "docstore/data/config.h"
#include "docstore/testing/helpers.h"
#include "utils/testing/temp_dir.h"

namespace docstore::data {
namespace {

using docstore::testing::Hex;

// Vectors from data_vectors.py.
TEST(Varint, EncodingsAndReadsWithJunkAfter) {
  // Zigzag doubles a non-negative number and maps a negative v to -2v - 1, so 300 becomes 600: its
  // low seven bits 0x58 with the continuation bit give d8, and the remaining 4 gives 04. The pairs
  // 63 and 64, and -64, sit at the limit of one byte.
  struct Case {
    int64_t n;
    const char* hex;
  } cases[] = {
      {0LL, "00"},
      {-1LL, "01"},
      {1LL, "02"},
      {63LL, "7e"},
      {-64LL, "7f"},
      {64LL, "8001"},
      {20LL, "28"},
      {40LL, "50"},
      {300LL, "d804"},
      {INT64_MIN, "ffffffffffffffffff01"},
      {9223372036854775807LL, "feffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    uint8_t field[10];
    std::fill(std::begin(field), std::end(field), 0xAB);  // junk a reused field may keep
    int n = PutVarint(field, c.n);
    EXPECT_EQ(Hex(field, n), c.hex) << c.n;
    // The junk byte 0xAB has its continuation bit set, so a reader that ran past the last byte of
    // the varint would return a wrong value.
    auto r = GetVarint(field, 10);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, c.n);
  }
  uint8_t zeros[10] = {};
  EXPECT_EQ(GetVarint(zeros, 10).value, 0);
  EXPECT_TRUE(GetVarint(zeros, 10).ok);
  // A tenth byte above 1 overflows; a field of continuation bytes holds none.
  uint8_t over[10] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02};
  EXPECT_FALSE(GetVarint(over, 10).ok);
  uint8_t cont[10] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  EXPECT_FALSE(GetVarint(cont, 10).ok);
}

TEST(Config, DerivedConstantsAndRanges) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.InitialBuckets, 65536);
  EXPECT_EQ(c.BucketSize, 16 * 21 + 10);
  EXPECT_EQ(c.LenPadding, 128);
  EXPECT_EQ(c.Padding, std::string(128, ' '));
  EXPECT_EQ(c.GetPartitionRange(0, 24), std::make_pair(int64_t{0}, int64_t{2731}));
  EXPECT_EQ(c.GetPartitionRange(23, 24).second, 65536);
  int64_t next = 0;
  for (int64_t i = 0; i < 24; ++i) {
    auto [start, end] = c.GetPartitionRange(i, 24);
    // Each range must start where the previous one ended; together with the final check on next,
    // this shows that no bucket is left out or covered twice.
    EXPECT_EQ(start, next);
    EXPECT_EQ(end - start, i < 16 ? 2731 : 2730) << i;
    next = end;
  }
  EXPECT_EQ(next, 65536);
  Config one = docstore::testing::SmallConfig(0);
  EXPECT_EQ(one.InitialBuckets, 1);
  EXPECT_EQ(one.GetPartitionRange(0, 1), std::make_pair(int64_t{0}, int64_t{1}));
}

// Vectors from data_vectors.py.
TEST(Config, HashKeyWrapsAndShiftsArithmetically) {
  // For key 0 the sum is 0xdeadbeef; shifted right by 11 it ends in 0xd5b7, and 0xbeef ^ 0xd5b7 is
  // 0x6b58, or 27480. Key -1 gives the same bucket, because -1 ^ (-1 >> 4) is also 0.
  struct Case {
    int64_t key;
    uint64_t bits;
    int64_t want;
  } cases[] = {
      {0LL, 16, 27480},  {1LL, 16, 27321},
      {-1LL, 16, 27480}, {12345678901234LL, 16, 672},
      {INT64_MIN, 16, 27480}, {9223372036854775807LL, 16, 27480},
      {42LL, 4, 15},     {7LL, 2, 3},
  };
  for (const auto& c : cases) {
    Config cfg = docstore::testing::SmallConfig(c.bits);
    EXPECT_EQ(cfg.HashKey(c.key), c.want) << c.key;
  }
}

class DataFileTest : public ::testing::Test {
 protected:
  utils::testutil::TempDir dir_{"docstore"};
};

TEST_F(DataFileTest, NewFileIsOneGrowthOfZerosOwnerOnly) {
  std::string path = dir_.Sub("f");
  auto f = OpenDataFile(path, 4096);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ((*f)->Size, 4096);
  EXPECT_EQ((*f)->Used, 0);
  EXPECT_EQ(Hex((*f)->buf(), 4096), std::string(8192, '0'));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4096);
}

TEST_F(DataFileTest, UsedFoundByBisection) {
  // Every end of the used bytes, also the file's last byte, and the
  // mid - 1 rule at the start.
  for (int64_t used : {0, 1, 2, 3, 100, 1023, 1024, 1025, 2047, 2048, 4095, 4096}) {
    // A path of its own for each case, since bytes left by an earlier one would change the result.
    std::string path = dir_.Sub(fmt::format("u{}", used));
    {
      auto f = OpenDataFile(path, 4096);
      ASSERT_TRUE(f.has_value());
      // Written through the view without touching Used; the destructor then unmaps and closes the
      // file at the end of the block, so the second opening has only the bytes to go by.
      for (int64_t i = 0; i < used; ++i) (*f)->buf()[i] = 0x20;
    }
    auto f = OpenDataFile(path, 4096);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ((*f)->Used, used) << used;
  }
}

TEST_F(DataFileTest, GrowsInWholeStepsAndClears) {
  auto f = OpenDataFile(dir_.Sub("g"), 1000);
  ASSERT_TRUE(f.has_value());
  DataFile& d = **f;
  d.Used = 900;
  d.buf()[899] = 7;
  // 900 + 100 just fits into 1000, so no step is added.
  ASSERT_TRUE(d.EnsureSize(100).has_value());
  EXPECT_EQ(d.Size, 1000);
  // 900 + 2101 needs 3001 bytes, which takes three more steps.
  ASSERT_TRUE(d.EnsureSize(2101).has_value());
  EXPECT_EQ(d.Size, 4000);
  // buf() is called afresh because growth has replaced the view.
  EXPECT_EQ(d.buf()[899], 7);
  EXPECT_EQ(d.buf()[3999], 0);
  ASSERT_TRUE(d.Clear().has_value());
  EXPECT_EQ(d.Size, 1000);
  EXPECT_EQ(d.Used, 0);
  EXPECT_EQ(d.buf()[899], 0);
  ASSERT_TRUE(d.Close().has_value());
  // Closed: no view, no handle.
  EXPECT_EQ(d.Close().error(), kErrNotOpen);
  // Size is still 1000 after Close, so no growth is tried and the refusal comes from the missing
  // view.
  EXPECT_EQ(d.EnsureSize(1).error(), kErrNoView);
}

TEST_F(DataFileTest, FailedGrowthLeavesNoViewAndRefusesLaterCalls) {
  auto f = OpenDataFile(dir_.Sub("h"), 1000);
  ASSERT_TRUE(f.has_value());
  DataFile& d = **f;
  // With the file full, a single further byte forces a growth.
  d.Used = 1000;
  // A handle that cannot be written: the zero-fill fails after the unmap.
  int ro = ::open(d.Path.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  ::close(d.Fh);
  // The DataFile now owns ro and closes it in its destructor.
  d.Fh = ro;
  EXPECT_FALSE(d.EnsureSize(1).has_value());
  EXPECT_FALSE(d.HasView());
  // Zero more bytes would need no growth, so this shows that the refusal outlasts the failed call.
  EXPECT_EQ(d.EnsureSize(0).error(), kErrNoView);
  EXPECT_EQ(d.Clear().error(), kErrNoView);
}

}  // namespace
}  // namespace docstore::data
