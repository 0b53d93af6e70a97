#include "zelbim/imdb/push_ranges.h"

#include <gtest/gtest.h>

namespace zelbim::imdb {
namespace {

TEST(PushRanges, NewestSpanWithoutRanges) {
  struct Case {
    int64_t latest, pushMin;
    SeqSpan want;
  } cases[] = {
      {100, 0, {61, 100}},    // the newest 40
      {30, 0, {1, 30}},       // fewer than 40 exist
      {100, 70, {70, 100}},   // raised to pushMin
      {100, 150, {100, 100}}, // pushMin above latest: latest alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewestSpan(c.latest, c.pushMin, 40), c.want) << c.latest << " " << c.pushMin;
  }
}

// Worked by hand: gaps newest first, 40 numbers at the most.
TEST(PushRanges, GapsBelowLatest) {
  struct Case {
    const char* name;
    std::vector<MsgRangeRec> ranges;
    int64_t latest, pushMin, floor;
    std::vector<SeqSpan> want;
  } cases[] = {
      {"gap above a range, rest below it", {{91, 95}}, 100, 0, 1, {{96, 100}, {56, 90}}},
      {"range covers latest", {{90, 100}}, 100, 0, 1, {{50, 89}}},
      {"one gap takes the batch", {{10, 20}}, 100, 0, 1, {{61, 100}}},
      {"pushMin ends the walk", {{91, 95}}, 100, 98, 1, {{98, 100}}},
      {"ranges in any order", {{50, 60}, {91, 95}}, 100, 0, 1, {{96, 100}, {61, 90}, {45, 49}}},
      {"tail stops at its floor", {{91, 95}}, 100, 0, 80, {{96, 100}, {80, 90}}},
      {"tail below the floor", {{91, 95}}, 100, 0, 95, {{96, 100}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GapSpans(c.ranges, c.latest, c.pushMin, 40, c.floor), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zelbim::imdb
