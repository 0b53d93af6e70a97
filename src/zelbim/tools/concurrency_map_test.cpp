#include "zelbim/tools/concurrency_map.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

namespace zelbim::tools {
namespace {

TEST(ConcurrencyMapTest, RebuildAfterManyDeletions) {
  struct Case {
    int entries;
    int rebuild_at;  // the deletion that rebuilds
  };
  for (const Case& c : {Case{100, 34}, Case{20, 16}, Case{16, 16}}) {
    ConcurrencyMap<uint64_t, int> m;
    for (int i = 0; i < c.entries; ++i) m.Set(i, i);
    for (int d = 1; d <= c.rebuild_at; ++d) {
      m.Delete(d - 1);
      const std::size_t want = d == c.rebuild_at ? 0 : d;
      ASSERT_EQ(m.deleted(), want) << c.entries << " entries, deletion " << d;
    }
    EXPECT_EQ(m.Copy().size(), static_cast<std::size_t>(c.entries - c.rebuild_at));
    if (c.entries > c.rebuild_at) {
      EXPECT_EQ(m.GetAndHave(c.entries - 1), c.entries - 1);
    }
  }
}

TEST(ConcurrencyMapTest, AbsentKeys) {
  ConcurrencyMap<std::string, int> m;
  m.Set("a", 1);
  m.Delete("zz");
  EXPECT_EQ(m.deleted(), 0u);
  EXPECT_EQ(m.Get("zz"), 0);
  EXPECT_EQ(m.GetAndHave("zz"), std::nullopt);
  EXPECT_EQ(m.GetAndHave("a"), 1);
  m.Set("a", 2);  // replaces
  EXPECT_EQ(m.Get("a"), 2);
}

TEST(ConcurrencyMapTest, CallerHeldLocks) {
  ConcurrencyMap<int, int> m;
  m.Lock();
  m.data()[1] = 1;
  m.data()[2] = 2;
  std::thread reader([&] { EXPECT_FALSE(m.TryRLock()); });
  reader.join();
  m.Unlock();
  EXPECT_TRUE(m.TryRLock());
  std::thread writer([&] { EXPECT_FALSE(m.TryLock()); });
  writer.join();
  EXPECT_TRUE(m.TryRLock());  // readers share
  m.RUnlock();
  m.RUnlock();
  {
    auto r = m.RLocker();
    std::lock_guard g(r);
    EXPECT_EQ(m.data().size(), 2u);
  }
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
}

}  // namespace
}  // namespace zelbim::tools
