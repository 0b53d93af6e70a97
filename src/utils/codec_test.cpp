/*
 * Checks the codecs and string helpers in two ways: tables of literal bytes fix the layout and the
 * treatment of short or overlong input, and round trips cover the integer bounds. The literal
 * tables matter because a round trip alone would still pass if a writer and its reader agreed on
 * the wrong byte order. The tests share no state, so they can run in any order.
 */
#include "utils/codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace utils {
namespace {

using namespace std::string_literals;

// The s suffix keeps zero bytes: as a plain literal, the expected text for the int64 minimum would
// end at its first \0 and be empty.
TEST(CodecTest, Writers) {
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"Uint64ToBytes", Uint64ToBytes(0x0102030405060708), "\x08\x07\x06\x05\x04\x03\x02\x01"s},
      {"Uint64ToBytes 0", Uint64ToBytes(0), std::string(8, '\0')},
      {"Int64ToBytes -1", Int64ToBytes(-1), std::string(8, '\xff')},
      {"Int64ToBytes min", Int64ToBytes(std::numeric_limits<int64_t>::min()), "\0\0\0\0\0\0\0\x80"s},
      {"Uint32ToBytes", Uint32ToBytes(0x01020304), "\x04\x03\x02\x01"s},
      {"Uint16ToBytes", Uint16ToBytes(0x0102), "\x02\x01"s},
      {"Uint64ToBytesByBigEndian", Uint64ToBytesByBigEndian(0x0102030405060708),
       "\x01\x02\x03\x04\x05\x06\x07\x08"s},
      {"Uint16ToBytesByBigEndian", Uint16ToBytesByBigEndian(0xfe01), "\xfe\x01"s},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Results of every width are widened to uint64_t so that one table holds them. The signed ones
// need the cast, since braces refuse a narrowing conversion, and -1 then compares as 2^64-1.
TEST(CodecTest, Readers) {
  struct Case {
    const char* what;
    uint64_t got;
    uint64_t want;
  };
  // The ninth byte, 0xff, would show up in the value if a reader took more than its first eight
  // bytes or counted from the end.
  const std::string nine = "\x08\x07\x06\x05\x04\x03\x02\x01\xff"s;
  const Case cases[] = {
      {"BytesToUint64 of 8", BytesToUint64(nine.substr(0, 8)), 0x0102030405060708},
      {"BytesToUint64 reads the first 8 of 9", BytesToUint64(nine), 0x0102030405060708},
      {"BytesToUint64 of 7 is 0", BytesToUint64(nine.substr(0, 7)), 0},
      {"BytesToUint64 of nothing is 0", BytesToUint64(""), 0},
      {"BytesToInt64 all 0xff is -1", static_cast<uint64_t>(BytesToInt64(std::string(8, '\xff'))),
       static_cast<uint64_t>(int64_t{-1})},
      {"BytesToInt64 of 7 is 0", static_cast<uint64_t>(BytesToInt64(std::string(7, '\xff'))), 0},
      {"BytesToUint32 of 01 00 00 00", BytesToUint32("\x01\0\0\0"s), 1},
      {"BytesToUint32 of 5 bytes", BytesToUint32("\x01\x02\x03\x04\x05"s), 0x04030201},
      {"BytesToUint32 of 3 is 0", BytesToUint32("\x01\x02\x03"s), 0},
      {"BytesToUint64ByBigEndian", BytesToUint64ByBigEndian(nine), 0x0807060504030201},
      {"BytesToUint64ByBigEndian of 7 is 0", BytesToUint64ByBigEndian(nine.substr(0, 7)), 0},
      {"BytesToUint16ByBigEndian of 01 02", BytesToUint16ByBigEndian("\x01\x02"s), 258},
      {"BytesToUint16ByBigEndian of 3 bytes", BytesToUint16ByBigEndian("\xff\x01\x02"s), 0xff01},
      {"BytesToUint16ByBigEndian of 1 is 0", BytesToUint16ByBigEndian("\x01"s), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(CodecTest, RoundTripsAtTheBounds) {
  for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0}, int64_t{1},
                    std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(BytesToInt64(Int64ToBytes(v)), v);
    // The negative values also give the unsigned codecs inputs with the top bit set: -1 becomes
    // 2^64-1 and the minimum becomes 2^63.
    const auto u = static_cast<uint64_t>(v);
    EXPECT_EQ(BytesToUint64(Uint64ToBytes(u)), u);
    EXPECT_EQ(BytesToUint64ByBigEndian(Uint64ToBytesByBigEndian(u)), u);
  }
}

TEST(CodecTest, BigEndianKeysSortByValue) {
  // Database keys rely on byte order matching numeric order.
  EXPECT_LT(Uint64ToBytesByBigEndian(255), Uint64ToBytesByBigEndian(256));
  // Here 00 ff sorts before 01 00 at the first byte. Little-endian bytes would be ff 00 and 00 01,
  // the wrong way round.
  EXPECT_LT(Uint16ToBytesByBigEndian(0x00ff), Uint16ToBytesByBigEndian(0x0100));
}

TEST(CodecTest, FullHighPositionZero) {
  struct Case {
    std::size_t in_len;
    std::size_t bits;
    std::size_t want_len;
  };
  // The width is bits/8 rounded down: 255 bits give 31 bytes, so 30 bytes gain one zero, and 7
  // bits give none.
  const Case cases[] = {
      {30, 256, 32}, {33, 256, 33}, {32, 256, 32}, {0, 256, 32}, {30, 255, 31}, {5, 0, 5}, {0, 7, 0},
  };
  for (const Case& c : cases) {
    const std::string in(c.in_len, '\x5a');
    const std::string got = FullHighPositionZero(in, c.bits);
    // This stops the test on a wrong length, because substr(pad) below throws when pad is past the
    // end.
    ASSERT_EQ(got.size(), c.want_len) << c.in_len << " bytes, " << c.bits << " bits";
    // No row wants fewer bytes than it puts in, so this unsigned subtraction can't wrap.
    const std::size_t pad = c.want_len - c.in_len;
    EXPECT_EQ(got.substr(0, pad), std::string(pad, '\0'));
    EXPECT_EQ(got.substr(pad), in);
  }
}

TEST(CodecTest, Bytes2stringViewsTheSameBytes) {
  // The zero in the middle shows that the view's length comes from the span and not from a
  // terminator.
  const std::array<uint8_t, 3> b{'a', 0, 'c'};
  const std::string_view s = Bytes2string(b);
  EXPECT_EQ(s, "a\0c"s);
  // Equal addresses prove that nothing was copied. The casts give both pointers one type and keep
  // gtest from printing a char pointer as a C string.
  EXPECT_EQ(static_cast<const void*>(s.data()), static_cast<const void*>(b.data()));
}

TEST(CodecTest, DistinctString) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // The last row comes back unsorted, and the row with two empty texts shows that an empty text
  // counts like any other.
  const Case cases[] = {
      {{"a", "b", "a", "c", "b"}, {"a", "b", "c"}},
      {{}, {}},
      {{"", "", "x"}, {"", "x"}},
      {{"c", "b", "a"}, {"c", "b", "a"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> before = c.in;
    EXPECT_EQ(DistinctString(c.in), c.want);
    EXPECT_EQ(c.in, before);
  }
}

}  // namespace
}  // namespace utils
