#include "rive2duraz/engine/log_queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace rive2duraz::engine {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

LogOne Entry(int level, int mode) {
  // 2023-11-14 22:13:20.123 UTC; the line is in local time, so only the
  // shape of the date is checked.
  return LogOne{std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)), level, mode,
                "n={} s={}", {"7", "x"}};
}

TEST(LogQueue, LineShapeAndTags) {
  struct Case {
    int level;
    std::string tag;
  };
  const Case cases[] = {{1, " [I] "}, {2, " [D] "}, {3, " [W] "}, {4, " [E] "}, {9, " [?] "}, {0, " [?] "}};
  for (const Case& c : cases) {
    const std::string line = LogQueue::FormatLine(Entry(c.level, 0));
    ASSERT_EQ(line.size(), 23 + 5 + 7 + 1) << line;
    EXPECT_EQ(line.substr(19, 4), ".123");
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line.substr(23, 5), c.tag);
    EXPECT_EQ(line.substr(28), "n=7 s=x\n");
  }
}

struct LogQueueFile : ::testing::Test {
  void SetUp() override {
    path = fs::temp_directory_path() /
           ("log_queue_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove(path);
  }
  void TearDown() override { fs::remove(path); }
  fs::path path;
};

TEST_F(LogQueueFile, ModeDecidesWhereTheLineGoes) {
  struct Case {
    int queue_mode, entry_mode;
    bool console, file;
  };
  const Case cases[] = {
      {LOG_console_and_file, LOG_default, true, true},
      {LOG_console, LOG_default, false, false},
      {LOG_console, LOG_file, false, true},
      {LOG_file, LOG_default, false, true},
      {7, LOG_default, false, false},
  };
  for (const Case& c : cases) {
    fs::remove(path);
    LogQueue q(c.queue_mode, path.string());
    ::testing::internal::CaptureStdout();
    q.pro(Entry(log_level_info, c.entry_mode));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string line = LogQueue::FormatLine(Entry(log_level_info, c.entry_mode));
    EXPECT_EQ(out, c.console ? line + "\n" : "") << c.queue_mode << "/" << c.entry_mode;
    EXPECT_EQ(fs::exists(path) ? ReadFile(path) : "", c.file ? line : "") << c.queue_mode << "/" << c.entry_mode;
  }
}

TEST_F(LogQueueFile, ConsumerWritesQueuedEntries) {
  auto q = NewLog(LOG_file, path.string());
  ASSERT_TRUE(q->Add(Entry(log_level_error, 0)));
  ASSERT_TRUE(q->Add(Entry(log_level_warning, 0)));
  q->Stop();
  for (int i = 0; i < 20000 && ReadFile(path).size() < 2 * 36; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find(" [E] n=7"), std::string::npos);
  EXPECT_NE(text.find(" [W] n=7"), std::string::npos);
}

TEST_F(LogQueueFile, TracefileAppendsAndIgnoresErrors) {
  tracefile(path.string(), "a");
  tracefile(path.string(), "b");
  EXPECT_EQ(ReadFile(path), "ab");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(path).permissions() & fs::perms::all), 0644 & ~mask);
  tracefile("/nonexistent-dir/x/y", "c");  // nothing happens
}

}  // namespace
}  // namespace rive2duraz::engine
