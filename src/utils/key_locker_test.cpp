#include "utils/key_locker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace utils {
namespace {

TEST(KeyLockerTest, Stripes) {
  struct Case {
    std::size_t stripes;
    const char* key;
    std::size_t want;
  };
  // FNV-1a 32 of "a" is 0xe40c292c; of "" the offset basis 0x811c9dc5;
  // of "foobar" 0xbf9cf968 (published FNV test values).
  const Case cases[] = {{10, "a", 0xe40c292cu % 10}, {10, "a", 0},       {1000, "", 0x811c9dc5u % 1000},
                        {1024, "foobar", 0xbf9cf968u % 1024}, {1, "x", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(KeyLocker(c.stripes).StripeOf(c.key), c.want) << c.key << " of " << c.stripes;
  }
}

TEST(KeyLockerTest, SameStripeExcludes) {
  KeyLocker l(1000);
  int counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        l.Lock("user");
        ++counter;
        l.UnLock("user");
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 8000);
  // A held stripe does not block another.
  std::mutex& held = l.Lock("a");
  std::thread other([&] {
    l.Lock("b");
    l.UnLock("b");
  });
  other.join();
  held.unlock();
}

}  // namespace
}  // namespace utils
