/*
 * Pins the key codec to fixed bytes and checks its limits from both sides. Tables of cases run
 * through the builders, the parser and the range-end function, with results compared in hex where
 * the exact layout matters. Failures must come back as the matching error constant, and the
 * functions that return views must point into the memory they were given.
 */
#include "utils/leveldb_key.h"

#include <gtest/gtest.h>

#include "utils/hex.h"

#include <functional>
#include <string>

namespace utils {
namespace {


TEST(LeveldbKeyTest, LayoutsMatchIndependentVectors) {
  // Expected bytes from leveldb_key_vectors.py.
  struct Case {
    const char* label;
    std::function<Result<std::string>()> build;
    const char* want_hex;
  };
  // The map row reads as 0003 616263, then 02, then 0002 6b31: length and name, type byte, length
  // and member. The list element uses a position of eight different bytes, so a wrong byte order
  // cannot go unnoticed.
  const Case cases[] = {
      {"plain", [] { return LeveldbPlainKey("abc"); }, "0003616263"},
      {"map", [] { return LeveldbMapKey("abc", "k1"); }, "00036162630200026b31"},
      {"map_prefix", [] { return LeveldbMapPrefix("abc"); }, "000361626302"},
      {"list_counter", [] { return LeveldbListCounterKey("abc"); }, "000361626301"},
      {"list_element", [] { return LeveldbListKey("abc", 0x0102030405060708); }, "0003616263030102030405060708"},
      {"list_prefix", [] { return LeveldbListPrefix("abc"); }, "000361626303"},
      {"map_in_list_counter", [] { return LeveldbMapInListCounterKey("abc", "k1"); }, "00036162630100026b31"},
      {"map_in_list_element", [] { return LeveldbMapInListKey("abc", "k1", 1); }, "00036162630300026b310000000000000001"},
      {"map_in_list_prefix", [] { return LeveldbMapInListPrefix("abc", "k1"); }, "00036162630300026b31"},
      {"map_in_map", [] { return LeveldbMapInMapKey("abc", "out", "in"); }, "000361626300036f75740002696e"},
      {"map_in_map_prefix", [] { return LeveldbMapInMapPrefix("abc", "out"); }, "000361626300036f7574"},
  };
  for (const auto& c : cases) {
    auto got = c.build();
    ASSERT_TRUE(got) << c.label;
    EXPECT_EQ(HexEncode(*got), c.want_hex) << c.label;
  }
}

TEST(LeveldbKeyTest, BuildKeySizeLimits) {
  struct Case {
    std::size_t size;
    bool ok;
  };
  // Sizes sit on both sides of each edge: 255 and 256, where the high length byte comes into use,
  // and 65535 and 65536, where two bytes no longer suffice.
  const Case cases[] = {{0, false}, {1, true}, {255, true}, {256, true}, {65535, true}, {65536, false}};
  for (const auto& c : cases) {
    const std::string key(c.size, 'k');
    auto got = LeveldbBuildKey(key);
    if (!c.ok) {
      ASSERT_FALSE(got) << c.size;
      EXPECT_EQ(got.error(), kErrInvalidKeySize) << c.size;
      continue;
    }
    ASSERT_TRUE(got) << c.size;
    ASSERT_EQ(got->size(), c.size + 2);
    // For 256 the two bytes are 1 and 0, for 65535 both are 255.
    EXPECT_EQ(static_cast<uint8_t>((*got)[0]), c.size >> 8) << c.size;
    EXPECT_EQ(static_cast<uint8_t>((*got)[1]), c.size & 0xFF) << c.size;
    EXPECT_EQ(got->substr(2), key);
  }
  EXPECT_EQ(HexEncode(*LeveldbBuildKey("abc")), "0003616263");
}

TEST(LeveldbKeyTest, PlainKeyInBufferMatchesTheBuiltKeyOrAsksForMoreRoom) {
  struct Case {
    std::size_t id_size;
    std::size_t room;
    bool error;
    bool fits;
  };
  // An id needs two bytes more than its own size: 254 just fits into 256, while 255 would need
  // 257. The size of the id is checked before the room, so 0 and 65536 are errors even though the
  // buffer is large enough.
  const Case cases[] = {
      {3, 5, false, true},   {3, 256, false, true},  {4, 5, false, false},      {254, 256, false, true},
      {255, 256, false, false}, {0, 256, true, false}, {65535, 65537, false, true}, {65536, 65538, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id_size << " in " << c.room);
    const std::string id(c.id_size, 'k');
    std::string room(c.room, '\0');
    auto got = LeveldbPlainKeyIn(id, room);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), kErrInvalidKeySize);
      continue;
    }
    ASSERT_TRUE(got);
    // Too little room is no error: the result is a success with an empty view, which no valid key
    // can produce.
    if (!c.fits) {
      EXPECT_TRUE(got->empty());
      continue;
    }
    // The view has to start at the caller's own buffer, which shows that the key was built in
    // place.
    EXPECT_EQ(got->data(), room.data());
    EXPECT_EQ(*got, *LeveldbPlainKey(id));
  }
  std::string room(8, '\0');
  EXPECT_EQ(HexEncode(*LeveldbPlainKeyIn("abc", room)), "0003616263");
}

TEST(LeveldbKeyTest, EveryLayoutChecksEveryPart) {
  const std::string big(65536, 'x');
  // Each entry has one bad part, empty or one byte too long, in varying positions, so a layout
  // that skipped the check for a later part would be found. The lambdas hold big by reference, so
  // it has to outlive them.
  const std::function<Result<std::string>()> builders[] = {
      [] { return LeveldbPlainKey(""); },
      [&] { return LeveldbMapKey(big, "m"); },
      [] { return LeveldbMapKey("n", ""); },
      [] { return LeveldbMapPrefix(""); },
      [] { return LeveldbListCounterKey(""); },
      [] { return LeveldbListKey("", 1); },
      [] { return LeveldbListPrefix(""); },
      [] { return LeveldbMapInListCounterKey("n", ""); },
      [&] { return LeveldbMapInListKey("n", big, 1); },
      [] { return LeveldbMapInListPrefix("", "m"); },
      [] { return LeveldbMapInMapKey("n", "o", ""); },
      [] { return LeveldbMapInMapKey("n", "", "i"); },
      [] { return LeveldbMapInMapPrefix("n", ""); },
  };
  int i = 0;
  for (const auto& build : builders) {
    auto got = build();
    ASSERT_FALSE(got) << i;
    EXPECT_EQ(got.error(), kErrInvalidKeySize) << i;
    ++i;
  }
}

TEST(LeveldbKeyTest, ParseKey) {
  struct Case {
    std::string input;
    bool ok;
    uint16_t length;
    std::string key;
  };
  const std::string long_key(65535, 'z');
  // Some literals are split, as in "\x00\x05" "ab", because a and b are hex digits and would
  // otherwise join the escape before them. The long cases test the edge: ff ff with 65534 bytes is
  // one short and fails, while ff fe with 65535 bytes leaves one over, which is ignored.
  const Case cases[] = {
      {"", false, 0, ""},
      {std::string("\x00", 1), false, 0, ""},
      {std::string("\x00\x05" "ab", 4), false, 0, ""},
      {std::string("\x00\x01" "ab", 4), true, 1, "a"},
      {std::string("\x00\x00", 2), true, 0, ""},
      {std::string("\xff\xff", 2) + long_key.substr(1), false, 0, ""},
      {std::string("\xff\xff", 2) + long_key, true, 65535, long_key},
      {std::string("\xff\xfe", 2) + long_key, true, 65534, long_key.substr(1)},
  };
  for (const auto& c : cases) {
    auto got = LeveldbParseKey(c.input);
    if (!c.ok) {
      ASSERT_FALSE(got) << HexEncode(c.input.substr(0, 4));
      EXPECT_EQ(got.error(), kErrInvalidKeySize);
      continue;
    }
    ASSERT_TRUE(got) << HexEncode(c.input.substr(0, 4));
    EXPECT_EQ(got->length, c.length);
    EXPECT_EQ(got->key, c.key);
    if (!c.key.empty()) {
      EXPECT_EQ(got->key.data(), c.input.data() + 2) << "a view, not a copy";
    }
  }
}

// The length leads the stored bytes, so 00 01 ff sorts before 00 02 00 00. Between keys of equal
// length their own bytes decide.
TEST(LeveldbKeyTest, BuiltKeysSortShorterFirst) {
  // One-byte keys sort before two-byte keys whatever their bytes.
  EXPECT_LT(*LeveldbBuildKey("\xff"), *LeveldbBuildKey(std::string("\x00\x00", 2)));
  EXPECT_LT(*LeveldbBuildKey("ab"), *LeveldbBuildKey("ac"));
}

TEST(LeveldbKeyTest, PrefixEnd) {
  struct Case {
    std::string prefix;
    std::string want;
  };
  // Trailing 0xff bytes fall away before a byte is raised, so 61 62 ff gives 61 63. With nothing
  // left to raise the result is empty, which means no upper end.
  const Case cases[] = {
      {"abc", "abd"},
      {std::string("ab\xff", 3), "ac"},
      {std::string("a\xff\xff", 3), "b"},
      {std::string("\x00\x03", 2), std::string("\x00\x04", 2)},
      {std::string("\xff\xff", 2), ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(LeveldbPrefixEnd(c.prefix)), HexEncode(c.want)) << HexEncode(c.prefix);
}

TEST(LeveldbKeyTest, Positions) {
  EXPECT_EQ(HexEncode(LeveldbEncodePosition(1)), "0000000000000001");
  // Eight different bytes make the round trip sensitive to their order.
  EXPECT_EQ(LeveldbDecodePosition(LeveldbEncodePosition(0x0102030405060708)), 0x0102030405060708u);
  EXPECT_EQ(LeveldbDecodePosition("\x01\x02\x03"), 0u) << "shorter than 8 bytes counts as 0";
  // The encoded position is followed by four more bytes, which must not change the number.
  EXPECT_EQ(LeveldbDecodePosition(LeveldbEncodePosition(7) + "tail"), 7u);
}

TEST(LeveldbKeyTest, ValueSizeLimit) {
  // The limit is inclusive, so an empty value passes even a limit of 0, and 4 bytes pass a limit
  // of 4 where 5 do not.
  EXPECT_TRUE(LeveldbCheckValueSize("", 0));
  EXPECT_TRUE(LeveldbCheckValueSize("1234", 4));
  auto over = LeveldbCheckValueSize("12345", 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kErrInvalidValueSize);
  EXPECT_EQ(MaxValueSize, 1073741824u);
}

}  // namespace
}  // namespace utils
