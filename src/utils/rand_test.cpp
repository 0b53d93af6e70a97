#include "utils/rand.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "utils/internal/uniform.h"

namespace utils {
namespace {

TEST(RandTest, GetRandNumDegenerateBounds) {
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(GetRandNum(1), 0);
    EXPECT_EQ(GetRandNum(0), 0);
    EXPECT_EQ(GetRandNum(-5), 0);
    EXPECT_EQ(GetRandNum(std::numeric_limits<int64_t>::min()), 0);
  }
}

TEST(RandTest, GetRandNumStaysInRangeAndReachesEveryValue) {
  std::array<int, 3> seen{};
  for (int i = 0; i < 600; ++i) {
    const int64_t v = GetRandNum(3);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 3);
    ++seen[static_cast<std::size_t>(v)];
  }
  for (int count : seen) EXPECT_GT(count, 0);  // misses with chance ~3 * (2/3)^600
  const int64_t big = std::numeric_limits<int64_t>::max();
  for (int i = 0; i < 20; ++i) {
    const int64_t v = GetRandNum(big);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, big);
  }
}

TEST(RandTest, UniformBelowRedrawsTheBiasedLowWords) {
  // For n = 3, 2^64 mod 3 = 1: the word 0 would make residue 0 more likely
  // than the others, so it must be drawn again.
  struct Case {
    uint64_t n;
    std::vector<uint64_t> words;
    uint64_t want;
    std::size_t draws;
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t half = uint64_t{1} << 63;
  const Case cases[] = {
      {3, {0, 0, 5}, 2, 3},
      {3, {1}, 1, 1},
      {3, {max}, max % 3, 1},
      {half, {0}, 0, 1},  // a power of two rejects nothing
      // 2^64 mod (2^63 + 1) = 2^63 - 1: everything below is drawn again.
      {half + 1, {half - 2, half - 1}, half - 1, 2},
      {1, {max}, 0, 1},
  };
  for (const Case& c : cases) {
    std::size_t next = 0;
    const uint64_t got = internal::UniformBelow(c.n, [&]() { return c.words.at(next++); });
    EXPECT_EQ(got, c.want) << "n=" << c.n;
    EXPECT_EQ(next, c.draws) << "n=" << c.n;
  }
}

TEST(RandTest, GetRandomDomainIsEightLettersFromAToY) {
  for (int i = 0; i < 200; ++i) {
    const std::string d = GetRandomDomain();
    ASSERT_EQ(d.size(), 8u);
    for (char c : d) {
      ASSERT_GE(c, 'a') << d;
      ASSERT_LE(c, 'y') << d;
    }
  }
}

TEST(RandTest, RandBytesAreFilled) {
  const auto a = Rand32Byte();
  const auto b = Rand32Byte();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, (std::array<uint8_t, 32>{}));
  const auto c = Rand16Byte();
  const auto d = Rand16Byte();
  ASSERT_TRUE(c && d);
  EXPECT_NE(*c, *d);
}

}  // namespace
}  // namespace utils
