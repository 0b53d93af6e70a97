#include "protort/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace protort {
namespace {

TEST(Wire, VarintSize) {
  struct Case {
    uint64_t v;
    size_t want;
  } cases[] = {{0, 1}, {127, 1}, {128, 2}, {300, 2}, {16383, 2}, {16384, 3}, {UINT64_MAX, 10}, {1ULL << 63, 10},
               {(1ULL << 56) - 1, 8}, {1ULL << 56, 9}, {(1ULL << 63) - 1, 9}, {(1ULL << 35) - 1, 5}, {1ULL << 35, 6}};
  for (const auto& c : cases) EXPECT_EQ(VarintSize(c.v), c.want) << c.v;
}

// The writers that go backwards store exactly their own bytes: a varint of
// each length from 1 to 10 bytes (both ends of each length) against the
// plain byte loop, and strings of 0 to 40 bytes, inside a buffer whose other
// bytes must stay as they were.
TEST(Wire, BackwardWritersStoreExactlyTheirBytes) {
  std::vector<uint64_t> values = {0, UINT64_MAX};
  for (int bits = 1; bits < 64; ++bits) {
    values.push_back((1ULL << bits) - 1);
    values.push_back(1ULL << bits);
    values.push_back((1ULL << bits) | 0x5555555555555555ULL >> (64 - bits));
  }
  for (uint64_t v : values) {
    std::string want;
    for (uint64_t x = v; ; x >>= 7) {
      if (x < 0x80) {
        want += static_cast<char>(x);
        break;
      }
      want += static_cast<char>(x | 0x80);
    }
    std::string buf(32, '\xee');
    char* end = buf.data() + 20;
    char* start = PutVarintBack(end, v);
    ASSERT_EQ(static_cast<size_t>(end - start), want.size()) << v;
    EXPECT_EQ(std::string(start, end), want) << v;
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(start - buf.data())), std::string(static_cast<size_t>(start - buf.data()), '\xee')) << v;
    EXPECT_EQ(buf.substr(20), std::string(12, '\xee')) << v;
  }
  for (size_t n = 0; n <= 40; ++n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    std::string buf(64, '\xee');
    char* end = buf.data() + 50;
    char* start = PutBytesBack(end, s);
    ASSERT_EQ(static_cast<size_t>(end - start), n);
    EXPECT_EQ(std::string(start, end), s) << n;
    EXPECT_EQ(buf.substr(0, 50 - n), std::string(50 - n, '\xee')) << n;
    EXPECT_EQ(buf.substr(50), std::string(14, '\xee')) << n;
  }
}

// Every varint read alone (its bytes end the input) and with ten bytes of
// room behind it (the path without per-byte end checks): same value, same
// position, same failure.
TEST(Wire, ReadVarintWithAndWithoutRoom) {
  struct Case {
    std::string bytes;
    WireFail want;
    uint64_t value;
  } cases[] = {
      {"\x05", WireFail::kNone, 5},
      {"\xac\x02", WireFail::kNone, 300},
      {"\x80\x80\x80\x80\x80\x01", WireFail::kNone, 1ULL << 35},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", WireFail::kNone, UINT64_MAX},
      // Bits beyond the 64th are dropped.
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", WireFail::kNone, UINT64_MAX},
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80", WireFail::kOverflow, 0},
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", WireFail::kOverflow, 0},
  };
  for (const auto& c : cases) {
    for (const std::string& room : {std::string(), std::string(10, '\x80')}) {
      const std::string in = c.bytes + room;
      size_t pos = 0;
      uint64_t v = 0;
      const WireFail f = ReadVarint(reinterpret_cast<const uint8_t*>(in.data()), in.size(), pos, v);
      ASSERT_EQ(f, c.want) << c.value << " room " << room.size();
      if (f == WireFail::kNone) {
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(pos, c.bytes.size());
      } else {
        EXPECT_EQ(pos, 0U);
      }
    }
  }
  // Cut short: the end comes before the last byte.
  const std::string cut = "\x80\x80\x80";
  size_t pos = 0;
  uint64_t v = 0;
  EXPECT_EQ(ReadVarint(reinterpret_cast<const uint8_t*>(cut.data()), cut.size(), pos, v), WireFail::kEof);
}

}  // namespace
}  // namespace protort
