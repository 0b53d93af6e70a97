// Multi-node test files share executables (tests/CMakeLists.txt), and a
// test environment is set up for every test of its process: one that
// prepares the process for its own file's suites checks first that they
// run here.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

namespace zelb::tests {

// Whether a test of one of the suites runs in this process (the filter has
// been applied when environments are set up).
inline bool SuitesSelected(std::initializer_list<std::string_view> suites) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& s = *unit.GetTestSuite(i);
    if (!s.should_run()) continue;
    for (const std::string_view name : suites) {
      if (s.name() == name) return true;
    }
  }
  return false;
}

// Whether the suites are all that runs in this process: an environment that
// holds what the other suites need (a store's lock) sets up only then.
inline bool SuitesAlone(std::initializer_list<std::string_view> suites) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  bool any = false;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& s = *unit.GetTestSuite(i);
    if (!s.should_run()) continue;
    bool listed = false;
    for (const std::string_view name : suites) listed = listed || s.name() == name;
    if (!listed) return false;
    any = true;
  }
  return any;
}

}  // namespace zelb::tests
