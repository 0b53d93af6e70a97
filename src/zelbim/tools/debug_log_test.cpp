#include "zelbim/tools/debug_log.h"

#include <gtest/gtest.h>

#include "rive2duraz/engine/testing/log_capture.h"

namespace zelbim::tools {
namespace {

void Shown() { Info("shown {}", 1); }
void Hidden() { Info("hidden {}", 2); }
template <typename T>
void Templated(T v) {
  Info("templated {}", v);
}

struct Handler {
  void processClientMsg() { Info("member"); }
};

TEST(DebugLogTest, AddShowMethodCountsEntries) {
  ClearShowMethods();
  EXPECT_EQ(AddShowMethod("*;nodot;pipeline_handler.processClientMsg"), 2);
  EXPECT_EQ(AddShowMethod("a.b;a.b"), 2);  // kept once, counted twice
  EXPECT_EQ(AddShowMethod(""), 0);
  EXPECT_TRUE(ShowMethod("a.b"));
  EXPECT_FALSE(ShowMethod("nodot"));
  ClearShowMethods();
}

TEST(DebugLogTest, CallerKeys) {
  EXPECT_EQ(CallerKey(std::source_location::current()), "debug_log_test.TestBody");
  auto lambda = [] { return CallerKey(std::source_location::current()); };
  EXPECT_EQ(lambda(), "debug_log_test.TestBody");
}

TEST(DebugLogTest, InfoWritesOnlyShownCallers) {
  rive2duraz::engine::testing::LogCapture log;
  ClearShowMethods();
  AddShowMethod("debug_log_test.Shown;debug_log_test.Templated;debug_log_test.processClientMsg");
  Shown();
  Hidden();
  Templated(7);
  Handler().processClientMsg();
  const std::string text = log.Text();
  EXPECT_NE(text.find("[debug_log_test:10] shown 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  EXPECT_NE(text.find("templated 7"), std::string::npos) << text;
  EXPECT_NE(text.find("member"), std::string::npos) << text;

  AddShowMethod("*");
  Hidden();
  EXPECT_NE(log.Text().find("hidden 2"), std::string::npos);
  ClearShowMethods();
}

}  // namespace
}  // namespace zelbim::tools
