#include "utils/wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

namespace utils {
namespace {

// The guard wipes on an early return as on the normal one.
bool UseKey(std::string& key, bool leaveEarly) {
  ScopedWipe wipe{key};
  if (leaveEarly) return false;
  return !key.empty();
}

TEST(WipeTest, ScopedWipeOnEveryExit) {
  for (bool early : {false, true}) {
    std::string key(32, '\x5a');
    UseKey(key, early);
    EXPECT_TRUE(key.empty()) << "early=" << early;
  }
}

TEST(WipeTest, BytesAndStrings) {
  std::array<unsigned char, 16> seed;
  seed.fill(0xa5);
  {
    ScopedWipe wipe{seed.data(), seed.size()};
  }
  EXPECT_TRUE(std::ranges::all_of(seed, [](unsigned char b) { return b == 0; }));

  // The wipe reaches the bytes in place, before the string lets them go.
  std::string s(40, 'k');
  const char* bytes = s.data();
  WipeBytes(s.data(), s.size());
  EXPECT_TRUE(std::all_of(bytes, bytes + 40, [](char c) { return c == 0; }));
  Wipe(s);
  EXPECT_TRUE(s.empty());

  WipeBytes(nullptr, 8);  // nothing to wipe: no fault
}

}  // namespace
}  // namespace utils
