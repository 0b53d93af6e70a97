#include "rive2duraz/engine/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "rive2duraz/engine/testing/eventually.h"

namespace rive2duraz::engine {
namespace {

namespace fs = std::filesystem;

struct LoggerFixture : ::testing::Test {
  void SetUp() override {
    dir = fs::temp_directory_path() / ("engine_log_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                       "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string FileSetting(const fs::path& p) { return "{\"filename\":\"" + p.string() + "\"}"; }
  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static int Count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
    return n;
  }
  // Lines below warning reach a file by the logger's own delayed flush.
  static bool Reaches(const fs::path& p, const std::string& text) {
    return testing::Eventually([&] { return ReadFile(p).find(text) != std::string::npos; }, std::chrono::seconds(20));
  }

  std::ostringstream console;
  Logger log{std::make_shared<spdlog::sinks::ostream_sink_mt>(console, true)};
  fs::path dir;
};

TEST_F(LoggerFixture, LevelTexts) {
  struct Case {
    std::string_view text;
    int want;
    bool ok;
  };
  const Case cases[] = {
      {"error", 3, true}, {"warn", 4, true}, {"info", 6, true}, {"debug", 7, true},
      {"", 7, false},     {"DEBUG", 7, false}, {"trace", 7, false},
  };
  for (const Case& c : cases) {
    Logger l{std::make_shared<spdlog::sinks::ostream_sink_mt>(console)};
    auto st = l.GlobalInit("console", "", c.text, 1);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(st.error(), kErrUnprocessedLevel) << c.text;
    }
    EXPECT_EQ(l.Level(), c.want) << c.text;
  }
}

TEST_F(LoggerFixture, FreshInitWithBadLevelStillMakesTheConsole) {
  auto st = log.GlobalInit("console", "", "loud", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), kErrUnprocessedLevel);
  EXPECT_EQ(log.Outputs(), (std::vector<Logger::Output>{{"console", ""}}));
  EXPECT_EQ(log.Level(), kLevelDebug);
}

TEST_F(LoggerFixture, StartUpSequence) {
  ASSERT_TRUE(log.GlobalInit("console", "", "debug", 1));
  // The configuration package repeats the call: refused and logged once.
  auto again = log.GlobalInit("console", "", "debug", 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(Count(console.str(), "Log.SetLogger err:"), 1);
  log.SetLogPath((dir / "log.txt").string());
  EXPECT_EQ(log.Outputs(), (std::vector<Logger::Output>{{"console", ""}, {"file", FileSetting(dir / "log.txt")}}));
  EXPECT_EQ(log.Level(), kLevelDebug);
  log.Debug("hello {}", 42);
  EXPECT_TRUE(Reaches(dir / "log.txt", "hello 42"));
  EXPECT_NE(console.str().find("hello 42"), std::string::npos);
}

TEST_F(LoggerFixture, SetLogPathToAnotherFileReplacesOutputs) {
  ASSERT_TRUE(log.GlobalInit("console", "", "info", 1));
  log.SetLogPath((dir / "a.txt").string());
  log.SetLogPath((dir / "b.txt").string());
  EXPECT_EQ(log.Outputs(), (std::vector<Logger::Output>{{"console", ""}, {"file", FileSetting(dir / "b.txt")}}));
  EXPECT_EQ(log.Level(), kLevelInfo);
  log.Info("to b");
  EXPECT_TRUE(Reaches(dir / "b.txt", "to b"));
  EXPECT_EQ(ReadFile(dir / "a.txt").find("to b"), std::string::npos);
}

TEST_F(LoggerFixture, SetLogPathTwiceKeepsOneFileAndLogsTheRefusal) {
  ASSERT_TRUE(log.GlobalInit("console", "", "debug", 1));
  log.SetLogPath((dir / "a.txt").string());
  log.SetLogPath((dir / "a.txt").string());
  EXPECT_EQ(log.Outputs(), (std::vector<Logger::Output>{{"console", ""}, {"file", FileSetting(dir / "a.txt")}}));
  EXPECT_EQ(Count(console.str(), "Log.SetLogger err:"), 1);
}

TEST_F(LoggerFixture, LevelFiltersAndLinesCarryTheCaller) {
  ASSERT_TRUE(log.GlobalInit("console", "", "warn", 1));
  log.Debug("quiet line");
  log.Warn("loud line {}", "x");
  const std::string out = console.str();
  EXPECT_EQ(out.find("quiet line"), std::string::npos);
  EXPECT_NE(out.find("loud line x"), std::string::npos);
  EXPECT_NE(out.find("log_test.cpp:"), std::string::npos);
}

// A line's text cannot end it or steer a terminal: every control byte is
// written escaped, other bytes as they are.
TEST_F(LoggerFixture, ControlBytesInALineAreWrittenEscaped) {
  ASSERT_TRUE(log.GlobalInit("console", "", "debug", 1));
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"witness \nheight 999999 hash 0badc0de (forged)\n", "witness \\x0aheight 999999 hash 0badc0de (forged)\\x0a"},
      {"cr\rback", "cr\\x0dback"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"tab\tkept", "tab\tkept"},
      {"导入区块 ok", "导入区块 ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    console.str("");
    log.Info("{}", c.text);
    log.Flush();
    const std::string out = console.str();
    EXPECT_NE(out.find("] " + c.want + "\n"), std::string::npos) << out;
    // One line, whatever the text held.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

TEST_F(LoggerFixture, UnusableFileSettingIsRefused) {
  ASSERT_TRUE(log.GlobalInit("console", "", "debug", 1));
  EXPECT_FALSE(log.GlobalInit("file", "not json", "debug", 1));
  EXPECT_FALSE(log.GlobalInit("syslog", "", "debug", 1));
  EXPECT_EQ(log.Outputs().size(), 1u);
}

TEST_F(LoggerFixture, OutputsAddedAndRemovedKeepTheLevel) {
  log.SetLevel(kLevelWarning);
  ASSERT_TRUE(log.AddOutput("console", ""));
  EXPECT_FALSE(log.AddOutput("console", ""));  // one output per kind
  const std::string file = FileSetting(dir / "a.txt");
  ASSERT_TRUE(log.AddOutput("file", file));
  EXPECT_EQ(log.Outputs(), (std::vector<Logger::Output>{{"console", ""}, {"file", file}}));
  EXPECT_EQ(log.Level(), kLevelWarning);
  log.Warn("both");

  EXPECT_TRUE(log.RemoveOutput("console"));
  EXPECT_FALSE(log.RemoveOutput("console"));
  log.Warn("file only");
  EXPECT_EQ(Count(console.str(), "both"), 1);
  EXPECT_EQ(Count(console.str(), "file only"), 0);
  EXPECT_EQ(Count(ReadFile(dir / "a.txt"), "file only"), 1);

  log.ResetOutputs();
  EXPECT_TRUE(log.Outputs().empty());
  log.Warn("nowhere");
  EXPECT_EQ(Count(ReadFile(dir / "a.txt"), "nowhere"), 0);
  EXPECT_EQ(log.Level(), kLevelWarning);
}

TEST_F(LoggerFixture, FileModeIsExactWhateverTheMask) {
  const mode_t old_mask = ::umask(077);
  const fs::path p = dir / "sub" / "perm.txt";
  auto added = log.AddOutput("file", R"({"filename":")" + p.string() + R"(","perm":"0644"})");
  ::umask(old_mask);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(fs::status(p).permissions(), fs::perms(0644));
  log.Error("kept");
  EXPECT_EQ(Count(ReadFile(p), "kept"), 1);

  // An existing file keeps its own mode and its lines.
  log.ResetOutputs();
  fs::permissions(p, fs::perms(0600));
  ASSERT_TRUE(log.AddOutput("file", R"({"filename":")" + p.string() + R"(","perm":"0644"})"));
  EXPECT_EQ(fs::status(p).permissions(), fs::perms(0600));
  log.Error("appended");
  EXPECT_EQ(Count(ReadFile(p), "kept"), 1);
  EXPECT_EQ(Count(ReadFile(p), "appended"), 1);

  log.ResetOutputs();
  for (const char* perm : {R"("")", R"("0648")", R"("abc")", "420", R"("77777")"}) {
    EXPECT_FALSE(log.AddOutput("file", R"({"filename":")" + (dir / "x.txt").string() + R"(","perm":)" + perm + "}"))
        << perm;
  }
  EXPECT_FALSE(fs::exists(dir / "x.txt"));
}

TEST_F(LoggerFixture, WarningsAndErrorsAreInTheFileAtOnce) {
  const fs::path p = dir / "a.txt";
  ASSERT_TRUE(log.AddOutput("file", FileSetting(p)));
  log.Info("first info");
  log.Warn("a warning");
  // The warning's flush writes the info line before it too.
  EXPECT_EQ(Count(ReadFile(p), "first info"), 1);
  EXPECT_EQ(Count(ReadFile(p), "a warning"), 1);
  log.Debug("held");
  log.Error("an error");
  EXPECT_EQ(Count(ReadFile(p), "an error"), 1);
  log.Info("flushed by call");
  log.Flush();
  EXPECT_EQ(Count(ReadFile(p), "flushed by call"), 1);
}

// A run's warnings wait at most for its end; an error inside the run, and
// the warnings of other threads and other loggers, are written at once.
TEST_F(LoggerFixture, ARunsWarningsAreInTheFileWhenItEnds) {
  const fs::path p = dir / "a.txt";
  const fs::path q = dir / "b.txt";
  ASSERT_TRUE(log.AddOutput("file", FileSetting(p)));
  Logger other{std::make_shared<spdlog::sinks::ostream_sink_mt>(console)};
  ASSERT_TRUE(other.AddOutput("file", FileSetting(q)));
  {
    Logger::WarningRun run(log);
    for (int i = 0; i < 100; ++i) log.Warn("run warning {}", i);
    log.Error("run error");
    // The error's flush writes every warning before it.
    const std::string text = ReadFile(p);
    EXPECT_EQ(Count(text, "run error"), 1);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(Count(text, "run warning " + std::to_string(i) + "\n"), 1) << i;
    other.Warn("other logger");
    EXPECT_EQ(Count(ReadFile(q), "other logger"), 1);
    std::thread([&] { log.Warn("other thread"); }).join();
    EXPECT_EQ(Count(ReadFile(p), "other thread"), 1);
    {
      Logger::WarningRun inner(log);
      log.Warn("inner warning");
    }
    EXPECT_EQ(Count(ReadFile(p), "inner warning"), 1);
    log.Warn("late warning");
  }
  EXPECT_EQ(Count(ReadFile(p), "late warning"), 1);
  // Past the run a warning is written at once again.
  log.Warn("after the run");
  EXPECT_EQ(Count(ReadFile(p), "after the run"), 1);
}

TEST_F(LoggerFixture, ALoggerGoingWritesWhatItHeld) {
  const fs::path p = dir / "a.txt";
  {
    Logger l{std::make_shared<spdlog::sinks::ostream_sink_mt>(console)};
    ASSERT_TRUE(l.AddOutput("file", FileSetting(p)));
    for (int i = 0; i < 200; ++i) l.Info("line {}", i);
  }
  const std::string text = ReadFile(p);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(Count(text, "line " + std::to_string(i) + "\n"), 1) << i;
}

// The process logger of a child that logs and returns from its work with
// exit(): every line is in the file and on standard output, none twice.
// The child is this binary started afresh for this test alone: a fork of
// the test process would carry the other tests' pending socket work
// without the threads that hold it, which the leak check at its exit
// reports.
TEST_F(LoggerFixture, ANormalExitWritesEveryLine) {
  constexpr const char* kChildDir = "ENGINE_LOG_TEST_EXIT_CHILD";
  if (const char* childDir = std::getenv(kChildDir)) {
    const fs::path d(childDir);
    std::FILE* o = std::freopen((d / "child.out").c_str(), "w", stdout);
    if (o == nullptr || !Log().AddOutput("file", FileSetting(d / "child.txt"))) ::_exit(3);
    for (int i = 0; i < 500; ++i) Log().Info("exit line {}", i);
    std::exit(0);
  }
  const fs::path file = dir / "child.txt";
  const fs::path out = dir / "child.out";
  std::fflush(nullptr);  // the child must not write the test's own output again
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(kChildDir, dir.c_str(), 1);
    ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=LoggerFixture.ANormalExitWritesEveryLine",
            "--gtest_brief=1", static_cast<char*>(nullptr));
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (const fs::path& p : {file, out}) {
    const std::string text = ReadFile(p);
    int missing = 0;
    for (int i = 0; i < 500; ++i) missing += Count(text, "exit line " + std::to_string(i) + "\n") != 1;
    EXPECT_EQ(missing, 0) << p;
  }
  // Both outputs took the same text, line for line.
  EXPECT_EQ(ReadFile(file), ReadFile(out));
}

TEST(ProcessLog, StartsWithTheConsoleAtDebug) {
  EXPECT_EQ(Log().Level(), kLevelDebug);
  EXPECT_EQ(Log().Outputs().front(), (Logger::Output{"console", ""}));
}

}  // namespace
}  // namespace rive2duraz::engine
