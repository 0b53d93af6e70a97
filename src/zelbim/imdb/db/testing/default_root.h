// Test helper: points the process's store registry at a temporary directory
// that lives until the test binary exits. Call before the first GetDB.
#pragma once

#include <gtest/gtest.h>

#include "utils/testing/temp_dir.h"
#include "zelbim/imdb/db/db.h"

namespace zelbim::imdb::db::testing {

inline const std::string& UseTempDefaultRoot() {
  static utils::testutil::TempDir* dir = [] {
    auto* d = new utils::testutil::TempDir("imdb_default");
    Settings s;
    s.root = d->Sub("imdb");
    EXPECT_TRUE(ConfigureDefaultRegistry(s));
    return d;
  }();
  return dir->path();
}

}  // namespace zelbim::imdb::db::testing
