/*
 * Drives the cache with a fake clock, so lifetimes are checked to the second without waiting, and
 * with capacities of 2 or 3 so that eviction is easy to provoke. The last test reads the lifetimes
 * of the process-wide caches and stores nothing in them.
 */
#include "utils/expire_cache.h"

#include <gtest/gtest.h>

#include "rive2duraz/engine/testing/fake_clock.h"

namespace utils {
namespace {

using std::chrono::seconds;

TEST(ExpireCacheTest, LifetimesOnAFakeClock) {
  rive2duraz::engine::testing::FakeClock clock;
  ExpireCache c(seconds(10), 3, &clock);
  c.Add("a", std::string("1"));
  clock.Advance(seconds(9));
  EXPECT_EQ(c.GetAs<std::string>("a"), "1");  // a read does not renew
  clock.Advance(seconds(1));
  EXPECT_EQ(c.Get("a"), std::nullopt);

  c.Add("b", 1);
  clock.Advance(seconds(9));
  c.Add("b", 2);  // adding again renews
  clock.Advance(seconds(9));
  EXPECT_EQ(c.GetAs<int>("b"), 2);
  EXPECT_EQ(c.GetAs<std::string>("b"), std::nullopt);  // another type
  // Counted from the start, b was added at 10 s and renewed at 19 s, so it ends at 29 s, which is
  // now.
  clock.Advance(seconds(1));
  EXPECT_EQ(c.Get("b"), std::nullopt);
}

TEST(ExpireCacheTest, AddIfAbsentAddsOnlyWhatIsNotLive) {
  rive2duraz::engine::testing::FakeClock clock;
  ExpireCache c(seconds(10), 2, &clock);
  EXPECT_TRUE(c.AddIfAbsent("a", 1));
  clock.Advance(seconds(9));
  EXPECT_FALSE(c.AddIfAbsent("a", 2));  // live: neither replaced nor renewed
  EXPECT_EQ(c.GetAs<int>("a"), 1);
  clock.Advance(seconds(1));
  EXPECT_TRUE(c.AddIfAbsent("a", 3));  // expired: added anew with a new life
  clock.Advance(seconds(9));
  EXPECT_EQ(c.GetAs<int>("a"), 3);
  // A refused add touches the key like a read: the other one goes first.
  EXPECT_TRUE(c.AddIfAbsent("b", 4));
  EXPECT_FALSE(c.AddIfAbsent("a", 5));
  // The cache holds 2 entries and a was touched after b, so c takes b's slot.
  EXPECT_TRUE(c.AddIfAbsent("c", 6));
  EXPECT_TRUE(c.Get("a"));
  EXPECT_FALSE(c.Get("b"));
}

TEST(ExpireCacheTest, LeastRecentlyUsedGoesFirst) {
  rive2duraz::engine::testing::FakeClock clock;
  ExpireCache c(seconds(60), 2, &clock);
  c.Add("a", 1);
  c.Add("b", 2);
  // This read makes b the least recently used; without it, adding c would push out a.
  ASSERT_TRUE(c.Get("a"));
  c.Add("c", 3);
  EXPECT_TRUE(c.Get("a"));
  EXPECT_FALSE(c.Get("b"));
  EXPECT_EQ(c.Len(), 2u);
}

TEST(ExpireCacheTest, TheSixCaches) {
  struct Case {
    ExpireCache& c;
    seconds ttl;
  };
  // Thirty days is 24 * 30 = 720 hours, and 720 * 3600 = 2592000 seconds.
  const Case cases[] = {{Expire_1_Hour_StrK_Lru(), seconds(3600)},  {Expire_30_Min_StrK_Lru(), seconds(1800)},
                        {Expire_5_Min_StrK_Lru(), seconds(300)},    {Expire_1_Min_StrK_Lru(), seconds(60)},
                        {Expire_10_Sec_StrK_Lru(), seconds(10)},    {Expire_30_Day_StrK_Lru(), seconds(2592000)}};
  for (const Case& c : cases) EXPECT_EQ(c.c.ttl(), c.ttl);
}

}  // namespace
}  // namespace utils
