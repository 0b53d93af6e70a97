#include "zelbsdk/protos/go_proto/contact_keys.h"

#include <gtest/gtest.h>

#include <set>

namespace go_proto {
namespace {

// Checksums from python3's zlib.crc32: a e8b7be43, b 71beeff9; "buckeroo" and
// "plumless" both 4ddb0c25.
TEST(ContactPairKey, SmallerChecksumFirstInBothOrders) {
  struct Case {
    const char* x;
    const char* y;
    const char* key;
  } cases[] = {
      {"a", "b", "b_a"},
      {"1AbcD", "zQx9", "1AbcD_zQx9"},
      {"buckeroo", "plumless", "buckeroo_plumless"},  // equal checksums: byte order
      {"same", "same", "same_same"},
      {"", "a", "_a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ContactPairKey(c.x, c.y), c.key);
    EXPECT_EQ(ContactPairKey(c.y, c.x), c.key);
  }
}

TEST(NewBlockId, ThirtyTwoLowerHexDigitsEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = NewBlockId();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_EQ(id[12], '4') << id;  // version 4
    EXPECT_TRUE(seen.insert(id).second);
  }
}

}  // namespace
}  // namespace go_proto
