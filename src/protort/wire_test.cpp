#include "protort/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace protort {
namespace {

TEST(Wire, VarintSize) {
  struct Case {
    uint64_t v;
    size_t want;
  } cases[] = {{0, 1}, {127, 1}, {128, 2}, {300, 2}, {16383, 2}, {16384, 3}, {UINT64_MAX, 10}, {1ULL << 63, 10}};
  for (const auto& c : cases) EXPECT_EQ(VarintSize(c.v), c.want) << c.v;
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
