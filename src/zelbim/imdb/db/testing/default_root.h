// Test helper: points the process's store registry at a temporary directory
// that lives until the test binary exits. Call before the first GetDB.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "utils/testing/temp_dir.h"
#include "zelbim/imdb/db/db.h"

namespace zelbim::imdb::db::testing {

inline const std::string& UseTempDefaultRoot() {
  static utils::testutil::TempDir* dir = [] {
    auto* d = new utils::testutil::TempDir("imdb_default");
    Settings s;
    s.root = d->Sub("imdb");
    // Few open at once: the binary also holds tests that count descriptors.
    s.limits.max_open = 4;
    EXPECT_TRUE(ConfigureDefaultRegistry(s));
    return d;
  }();
  return dir->path();
}

// A raw 32-byte address no other call of this process returns, so tests
// sharing the process's stores and tables never meet.
inline std::string FreshAddress() {
  static std::atomic<uint32_t> n{0};
  const uint32_t i = ++n;
  std::string a(28, '\x5a');
  for (int shift = 24; shift >= 0; shift -= 8) a.push_back(static_cast<char>((i >> shift) & 0xff));
  return a;
}

}  // namespace zelbim::imdb::db::testing
