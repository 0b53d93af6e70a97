#include "rive2duraz/message_center/security_signal/doubleratchet/keys_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace rive2duraz::message_center::security_signal::doubleratchet {
namespace {

Key K(uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

TEST(KeysStorageInMemory, PutGetDeleteAndCount) {
  KeysStorageInMemory s;
  EXPECT_EQ(*s.Get(K(1), 0), std::nullopt);  // empty store
  EXPECT_EQ(*s.Count(K(1)), 0u);
  ASSERT_TRUE(s.Put("s", K(1), 0, K(10), 0));
  ASSERT_TRUE(s.Put("s", K(1), 1, K(11), 1));
  ASSERT_TRUE(s.Put("s", K(2), 0, K(20), 2));
  EXPECT_EQ(*s.Get(K(1), 1), K(11));
  EXPECT_EQ(*s.Get(K(1), 2), std::nullopt);  // number absent
  EXPECT_EQ(*s.Get(K(3), 0), std::nullopt);  // header key absent
  EXPECT_EQ(*s.Count(K(1)), 2u);

  ASSERT_TRUE(s.Put("s", K(1), 1, K(12), 3));  // replaces
  EXPECT_EQ(*s.Get(K(1), 1), K(12));
  EXPECT_EQ(*s.Count(K(1)), 2u);

  ASSERT_TRUE(s.DeleteMk(K(1), 0));
  ASSERT_TRUE(s.DeleteMk(K(1), 7));  // absent: no effect
  ASSERT_TRUE(s.DeleteMk(K(9), 0));
  EXPECT_EQ(*s.Count(K(1)), 1u);
  ASSERT_TRUE(s.DeleteMk(K(1), 1));  // last one: the header key goes too
  auto all = *s.All();
  EXPECT_EQ(all, (SkippedKeys{{K(2), {{0, K(20)}}}}));
  EXPECT_EQ(*s.HeaderKeys(), std::vector<Key>{K(2)});
}

TEST(KeysStorageInMemory, AllIsACopy) {
  KeysStorageInMemory s;
  ASSERT_TRUE(s.Put("s", K(1), 4, K(10), 0));
  auto before = *s.All();
  ASSERT_TRUE(s.DeleteMk(K(1), 4));
  EXPECT_EQ(before.at(K(1)).at(4), K(10));
  EXPECT_TRUE(s.All()->empty());
}

TEST(KeysStorageInMemory, TruncateAndAgeBySequenceWithinTheSession) {
  struct Case {
    const char* name;
    std::optional<int64_t> truncateTo;
    std::optional<uint64_t> deleteUpTo;
    std::vector<uint64_t> kept;  // sequence numbers left of session "s"
  };
  // Session "s" holds sequence numbers 0..5 spread over two header keys;
  // session "t" holds one key that neither operation may touch.
  const Case cases[] = {
      {"under the limit", 6, {}, {0, 1, 2, 3, 4, 5}},
      {"newest four", 4, {}, {2, 3, 4, 5}},
      {"nothing", 0, {}, {}},
      {"negative keeps nothing", -1, {}, {}},
      {"age up to 2", {}, 2, {3, 4, 5}},
      {"age up to 0", {}, 0, {1, 2, 3, 4, 5}},
      {"both", 5, 2, {3, 4, 5}},
  };
  for (const auto& c : cases) {
    KeysStorageInMemory s;
    // Sequence numbers out of step with the message numbers.
    const uint64_t seqs[] = {3, 0, 5, 1, 4, 2};
    for (uint64_t i = 0; i < 6; ++i) {
      ASSERT_TRUE(s.Put("s", K(i % 2 ? 1 : 2), i, K(static_cast<uint8_t>(10 + i)), seqs[i]));
    }
    ASSERT_TRUE(s.Put("t", K(3), 0, K(30), 0));
    if (c.truncateTo) {
      ASSERT_TRUE(s.TruncateMks("s", *c.truncateTo));
    }
    if (c.deleteUpTo) {
      ASSERT_TRUE(s.DeleteOldMks("s", *c.deleteUpTo));
    }

    std::vector<uint64_t> kept;
    std::set<Key> live{K(3)};
    for (uint64_t i = 0; i < 6; ++i) {
      if (*s.Get(K(i % 2 ? 1 : 2), i)) {
        kept.push_back(seqs[i]);
        live.insert(K(i % 2 ? 1 : 2));
      }
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(*s.Get(K(3), 0), K(30)) << c.name;
    // Emptied header keys stay as empty maps but hold nothing to try.
    EXPECT_EQ(s.All()->size(), 3u) << c.name;
    EXPECT_EQ(*s.HeaderKeys(), std::vector<Key>(live.begin(), live.end())) << c.name;
  }
}

}  // namespace
}  // namespace rive2duraz::message_center::security_signal::doubleratchet
