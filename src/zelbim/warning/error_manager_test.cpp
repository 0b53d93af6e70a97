#include "zelbim/warning/error_manager.h"

#include <gtest/gtest.h>

#include "rive2duraz/engine/testing/fake_clock.h"
#include "rive2duraz/engine/testing/log_capture.h"

namespace zelbim::warning {
namespace {

// Digests from Python's hashlib over the trimmed text before "error".
TEST(ErrorManagerTest, Keys) {
  struct Case {
    const char* content;
    const char* key;
  };
  const Case cases[] = {
      {"  db open failed error: x ", "c393e64e88840f6230fa19b8a51ead68463b55245a19809fec7b87509209e487"},
      {"db open failed error: y", "c393e64e88840f6230fa19b8a51ead68463b55245a19809fec7b87509209e487"},
      {"no such word", "f0a5e170d1086aead64500fb8d35b1c3d38e1b22aa73f4f8959e61f25aaf5e43"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorKey(c.content), c.key) << c.content;
}

TEST(ErrorManagerTest, SuccessClearsTheEntry) {
  rive2duraz::engine::testing::FakeClock clock;
  rive2duraz::engine::testing::LogCapture log;
  auto& logger = rive2duraz::engine::Log();
  const int level = logger.Level();
  ErrorManager m(&clock);

  m.LogSuccess("proxy", "nothing recorded");  // nothing to clear: no line
  EXPECT_EQ(log.Count("统计"), 0);

  m.LogError("proxy", "save failed error: disk");
  m.LogError("proxy", "save failed error: full");  // the same key
  ErrorInfo e;
  ASSERT_TRUE(m.Find("proxy", "save failed", &e));
  EXPECT_EQ(e.ErrorCount, 2);
  EXPECT_EQ(e.StartTime, int64_t{1700000000} * 1000);

  clock.Advance(std::chrono::milliseconds(1500));
  m.LogSuccess("other", "save failed");
  ASSERT_TRUE(m.Find("proxy", "save failed", &e));
  m.LogSuccess("proxy", "save failed");
  EXPECT_FALSE(m.Find("proxy", "save failed", &e));
  EXPECT_EQ(log.Count("统计 log_hash:" + ErrorKey("save failed") +
                      " log_content:save failed error_count:2 success_time:1700000001500"),
            1)
      << log.Text();
  EXPECT_EQ(log.Count("WarnLog-logLevel: 3"), 1);
  EXPECT_EQ(logger.Level(), rive2duraz::engine::kLevelError);
  logger.SetLevel(level);
}

TEST(ErrorManagerTest, OneProcessWideManager) { EXPECT_EQ(&GetErrorLogManager(), &GetErrorLogManager()); }

}  // namespace
}  // namespace zelbim::warning
