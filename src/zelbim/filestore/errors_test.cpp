/*
 * Pins down what callers of the error values and helpers rely on: exact byte texts, a complete
 * table, comparison by address rather than by content, and unsigned ordering.
 */
#include "zelbim/filestore/errors.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zelbim::filestore {
namespace {

TEST(FriendlyBytes, Table) {
  // Picked around the edges: 1023 and 1024 straddle the first unit, negatives take the plain
  // number path, 1048575 rounds up without changing unit, and the largest value reaches the last
  // unit.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {-2000000, "-2e+06 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {8388608, "8.00 MB"},
      {1073741824, "1.00 GB"},
      {std::int64_t{1} << 50, "1.00 PB"},
      {std::numeric_limits<std::int64_t>::max(), "8.00 EB"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(friendlyBytes(n), want) << n;
}

TEST(ApiErrors, TableAndIdentity) {
  // Plain numbers instead of the named constants, so changing a constant's value fails here.
  const ErrorIdentifier codes[] = {10006, 10007, 10009, 10013, 10023, 10028,
                                   10047, 10058, 10059, 10074, 10076, 10165};
  for (auto c : codes) {
    auto it = ApiErrors().find(c);
    // ASSERT, not EXPECT: the next line must not dereference end().
    ASSERT_NE(it, ApiErrors().end()) << c;
    EXPECT_EQ(it->second->ErrCode, c);
  }
  // With every listed code found, equal sizes prove the table holds nothing else.
  EXPECT_EQ(ApiErrors().size(), std::size(codes));
  EXPECT_EQ(ApiErrors().count(10008), 0u);
  EXPECT_EQ(ErrLogStreamStreamNotFound, ApiErrors().at(10059));
  EXPECT_EQ(ErrLogStreamStreamNotFound->Error(), "stream not found (10059)");
  EXPECT_EQ(ErrLogStreamStreamNotFound->Code, 404);
  EXPECT_EQ(ErrLogStreamNotEnabled->Code, 503);
}

TEST(StoreErrors, ComparedByIdentity) {
  EXPECT_EQ(ErrStoreEOF, ErrStoreEOF);
  EXPECT_FALSE(ErrStoreEOF == ErrStoreMsgNotFound);
  const utils::Error same_text("no message found");
  EXPECT_FALSE(same_text == ErrStoreMsgNotFound);
  EXPECT_TRUE(same_text.SameText(ErrStoreMsgNotFound));
  EXPECT_EQ(ErrMsgTooLarge.message(), "message to large");
}

TEST(SortSeqs, Unsigned) {
  // Read as signed, the two largest values would be negative and sort before 0.
  std::vector<std::uint64_t> v{5, 1ull << 63, 3, ~0ull, 0};
  SortSeqs(v);
  EXPECT_EQ(v, (std::vector<std::uint64_t>{0, 3, 5, 1ull << 63, ~0ull}));
  std::vector<std::uint64_t> empty;
  SortSeqs(empty);
  EXPECT_TRUE(empty.empty());
  // Equal values must all survive the sort; none is dropped as a duplicate.
  std::vector<std::uint64_t> same(10000, 7);
  SortSeqs(same);
  EXPECT_EQ(same, std::vector<std::uint64_t>(10000, 7));
}

}  // namespace
}  // namespace zelbim::filestore
