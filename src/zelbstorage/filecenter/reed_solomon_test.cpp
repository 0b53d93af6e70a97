/*
 * Pins the code's parity rows to known values, checks which shard counts are refused, and rebuilds
 * shards from each possible set of survivors. The pinned values catch a change of field or matrix
 * that a round trip would miss, because a code that encodes and decodes with the same altered
 * matrix still agrees with itself. Test data comes from a deterministic generator, so a failure
 * repeats.
 */
#include "zelbstorage/filecenter/reed_solomon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/hash.h"
#include "utils/hex.h"
#include "zelbstorage/filecenter/testing/test_files.h"

namespace zelbstorage::filecenter {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  return utils::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// reed_solomon_vectors.py ("pinned rows" and the rows' SHA3-256).
TEST(FileReedSolomon, PinnedParityRows) {
  struct Case {
    int d, p;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {2, 1, {"0302"}},
      {3, 2, {"010101", "0f0806"}},
      {4, 2, {"1b1c1214", "1c1b1412"}},
  };
  // A failure prints the code and the row, for example "3+2 row 1".
  for (const auto& c : cases) {
    auto rs = FileReedSolomon::New(c.d, c.p);
    ASSERT_TRUE(rs);
    for (int i = 0; i < c.p; ++i) EXPECT_EQ(Hex(rs->ParityRow(i)), c.rows[i]) << c.d << "+" << c.p << " row " << i;
  }
  // 154+102 makes exactly 256 shards, the limit, so every point of the field is used. Its 102 *
  // 154 = 15708 coefficients are pinned by one digest.
  auto m = ParityMatrix(154, 102);
  EXPECT_EQ(testing::Sha3Hex(std::string_view(reinterpret_cast<const char*>(m.data()), m.size())),
            "cb53ecdc108e9fbdff23f8f632b8e942d33b9d404fa19741336ce80cc08cfc31");
  // One data shard and no parity is a valid code.
  EXPECT_TRUE(FileReedSolomon::New(1, 0));
}

TEST(FileReedSolomon, ShardCountsRefused) {
  struct Case {
    int d, p;
    const utils::Error* want;
  };
  // The pairs sit on both checks of New: 0 data shards and negative parity fail the first, while
  // 155+102 = 257 is one above the total allowed.
  const Case cases[] = {
      {0, 0, &kErrInvShardNum}, {1, -1, &kErrInvShardNum}, {155, 102, &kErrMaxShardNum},
      {155, 103, &kErrMaxShardNum}, {256, 1, &kErrMaxShardNum},
  };
  for (const auto& c : cases) {
    auto rs = FileReedSolomon::New(c.d, c.p);
    ASSERT_FALSE(rs) << c.d << "+" << c.p;
    EXPECT_EQ(rs.error(), *c.want) << c.d << "+" << c.p;
  }
  EXPECT_TRUE(FileReedSolomon::New(154, 102));
}

// Every choice of D shards of D+P gives back all the others, for codes up
// to 10 + 6 (8008 choices), on a length that is not a multiple of ISA-L's
// vector width.
TEST(FileReedSolomon, RebuildFromEveryChoiceOfDataShards) {
  for (auto [d, p] : std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {3, 2}, {4, 2}, {10, 6}}) {
    auto rs = FileReedSolomon::New(d, p);
    ASSERT_TRUE(rs);
    const size_t len = 333;
    const int n = d + p;
    std::vector<std::string> want(n);
    for (int i = 0; i < d; ++i) want[i] = testing::Shake128("shard " + std::to_string(i), len);
    // Parity strings get their full length before pointers to them are taken; resizing them later
    // could move the bytes.
    for (int i = d; i < n; ++i) want[i].assign(len, '\0');
    std::vector<const uint8_t*> in(d);
    std::vector<uint8_t*> out(p);
    for (int i = 0; i < d; ++i) in[i] = reinterpret_cast<const uint8_t*>(want[i].data());
    for (int i = 0; i < p; ++i) out[i] = reinterpret_cast<uint8_t*>(want[d + i].data());
    rs->Encode(len, in.data(), out.data());

    int choices = 0;
    // Bit i of mask says that shard i survives. Masks without exactly d bits are skipped, which
    // for 10+6 leaves 8008 of 65536.
    for (uint32_t mask = 0; mask < (1u << n); ++mask) {
      if (__builtin_popcount(mask) != d) continue;
      ++choices;
      std::vector<std::string> got(n);
      std::vector<uint8_t*> ptr(n);
      std::vector<char> present(n);
      for (int i = 0; i < n; ++i) {
        present[i] = (mask >> i) & 1;
        // Lost buffers hold a filler byte, so a rebuild that leaves one untouched fails the
        // comparison.
        got[i] = present[i] ? want[i] : std::string(len, '\x5a');
        ptr[i] = reinterpret_cast<uint8_t*>(got[i].data());
      }
      // A plain bool array, because std::vector<bool> packs its bits and cannot be viewed as a
      // span of bool.
      std::unique_ptr<bool[]> flags(new bool[n]);
      for (int i = 0; i < n; ++i) flags[i] = present[i];
      auto st = rs->Reconstruct(len, ptr, std::span<const bool>(flags.get(), n));
      ASSERT_TRUE(st) << st.error();
      for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], want[i]) << d << "+" << p << " mask " << mask << " shard " << i;
    }
    EXPECT_GT(choices, 0);

    if (p > 0) {
      // One shard short of D.
      std::vector<uint8_t*> ptr(n);
      // The buffers of want can be passed directly: the call is refused before it writes to any of
      // them.
      for (int i = 0; i < n; ++i) ptr[i] = reinterpret_cast<uint8_t*>(want[i].data());
      // The trailing () sets all flags to false; the loop then marks d - 1 of them.
      std::unique_ptr<bool[]> flags(new bool[n]());
      for (int i = 0; i < d - 1; ++i) flags[i] = true;
      auto st = rs->Reconstruct(len, ptr, std::span<const bool>(flags.get(), n));
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), kErrTooFewShards);
    }
  }
}

}  // namespace
}  // namespace zelbstorage::filecenter
