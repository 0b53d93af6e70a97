#include "protort/wire.h"

#include <gtest/gtest.h>

namespace protort {
namespace {

TEST(Wire, VarintSize) {
  struct Case {
    uint64_t v;
    size_t want;
  } cases[] = {{0, 1}, {127, 1}, {128, 2}, {300, 2}, {16383, 2}, {16384, 3}, {UINT64_MAX, 10}, {1ULL << 63, 10}};
  for (const auto& c : cases) EXPECT_EQ(VarintSize(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace protort
