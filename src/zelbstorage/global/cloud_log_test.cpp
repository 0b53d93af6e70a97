/*
 * Checks the default item, the levelled logger and the switch from one to the other. Most tests
 * build a logger through the fixture, which sends console output to a string and the file to a
 * temporary directory, then count how often a text turns up in each. They read the file while the
 * logger is still open, which works because each line is flushed before its level operation
 * returns. Only the last test replaces the process-wide log; the others use NewStorageLog, which
 * installs nothing.
 */
#include "zelbstorage/global/cloud_log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "utils/testing/temp_dir.h"

namespace zelbstorage::global {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so Count then gives 0 instead of raising an
// error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

// The whole line holding needle, or empty.
std::string LineWith(const std::string& text, const std::string& needle) {
  const size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  const size_t begin = text.rfind('\n', at);
  const size_t end = text.find('\n', at);
  // For "ab\ncd\n" and needle "d", begin is 2 and end is 5, so this takes 2 characters from 3:
  // "cd". On a last line without a line feed, end is npos and substr stops at the end of the text.
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
}

// The eleven level operations with the level each writes at.
struct LevelOp {
  const char* name;
  int level;
  std::function<void(CloudLogInterface&, int)> call;
};
// The " n=" after each name keeps the texts distinct: "op Warn n=7" does not match inside "op
// Warning n=7", nor Info inside Informational.
const std::vector<LevelOp>& LevelOps() {
  static const std::vector<LevelOp> ops = {
      {"Emergency", 0, [](CloudLogInterface& l, int n) { l.Emergency("op Emergency n={}", n); }},
      {"Alert", 1, [](CloudLogInterface& l, int n) { l.Alert("op Alert n={}", n); }},
      {"Critical", 2, [](CloudLogInterface& l, int n) { l.Critical("op Critical n={}", n); }},
      {"Error", 3, [](CloudLogInterface& l, int n) { l.Error("op Error n={}", n); }},
      {"Warning", 4, [](CloudLogInterface& l, int n) { l.Warning("op Warning n={}", n); }},
      {"Warn", 4, [](CloudLogInterface& l, int n) { l.Warn("op Warn n={}", n); }},
      {"Notice", 5, [](CloudLogInterface& l, int n) { l.Notice("op Notice n={}", n); }},
      {"Informational", 6, [](CloudLogInterface& l, int n) { l.Informational("op Informational n={}", n); }},
      {"Info", 6, [](CloudLogInterface& l, int n) { l.Info("op Info n={}", n); }},
      {"Debug", 7, [](CloudLogInterface& l, int n) { l.Debug("op Debug n={}", n); }},
      {"Trace", 7, [](CloudLogInterface& l, int n) { l.Trace("op Trace n={}", n); }},
  };
  return ops;
}

TEST(LogDefaultItem, EveryLevelGoesOutWithCarriageReturnAndLineFeed) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  LogDefaultItem item(out);
  std::string want;
  for (const LevelOp& op : LevelOps()) {
    op.call(item, 1);
    want += std::string("op ") + op.name + " n=1\r\n";
  }
  // The settings change nothing and report no error.
  item.SetLevel(7);
  item.SetLogFuncCallDepth(3);
  item.EnableFuncCallDepth(true);
  item.SetPrefix("p");
  EXPECT_TRUE(item.SetLogger("file", {}));
  EXPECT_TRUE(item.DelLogger("nothing"));
  item.Flush();
  item.Close();
  item.Reset();
  EXPECT_EQ(item.GetLevel(), 0);
  EXPECT_EQ(item.GetLogFuncCallDepth(), 0);
  // The default item reports every level as enabled and ignores Close, so this line must still
  // come out.
  item.Debug("after {}", "close");
  want += "after close\r\n";

  std::rewind(out);
  // The 16 spare bytes let unexpected extra output show up as a mismatch; a buffer of exactly the
  // wanted size would cut it off.
  std::string got(want.size() + 16, '\0');
  got.resize(std::fread(got.data(), 1, got.size(), out));
  std::fclose(out);
  EXPECT_EQ(got, want);
}

struct StorageLogFixture : ::testing::Test {
  std::unique_ptr<CloudLogInterface> Make(const std::string& d, int level) {
    // The sink keeps a reference to the fixture's stream, so a logger made here must not outlive
    // the fixture. The true makes the sink flush after each message.
    return NewStorageLog(d, level, std::make_shared<spdlog::sinks::ostream_sink_mt>(console, true));
  }
  std::string File() const { return ReadFile(dir.Sub("storagelog.txt")); }

  utils::testutil::TempDir dir{"storage_log"};
  std::ostringstream console;
};

TEST_F(StorageLogFixture, LevelRuleAndTheFirstLine) {
  struct Case {
    int given;
    int want;
  } cases[] = {{0, 3}, {6, 6}, {7, 7}, {3, 3}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // Given levels 0 and 3 both expect "level=3", so file and console are emptied for each case to
    // keep an earlier line out of the count.
    fs::remove(dir.Sub("storagelog.txt"));
    console.str("");
    auto log = Make(dir.path(), c.given);
    EXPECT_EQ(log->GetLevel(), c.want);
    // The line is an error line: a level below 3 filters it out.
    const int written = c.want >= LevelError ? 1 : 0;
    const std::string line = "storagelog level=" + std::to_string(c.want);
    EXPECT_EQ(Count(File(), line), written);
    EXPECT_EQ(Count(console.str(), line), written);
    EXPECT_EQ(Count(File(), "cloud_log.cpp:"), written);  // the caller's file and line
  }
}

TEST_F(StorageLogFixture, FileIsMadeWithMode0644WhateverTheMask) {
  // With this mask a plain create with mode 0644 would end up as 0600. The mask belongs to the
  // whole process, so it is put back before anything is checked.
  const mode_t old_mask = ::umask(077);
  auto log = Make(dir.path(), 0);
  ::umask(old_mask);
  EXPECT_EQ(fs::status(dir.Sub("storagelog.txt")).permissions(), fs::perms(0644));
}

TEST_F(StorageLogFixture, LevelOperationsWriteAtTheirLevel) {
  auto log = Make(dir.path(), 4);
  for (const LevelOp& op : LevelOps()) op.call(*log, 7);
  for (const LevelOp& op : LevelOps()) {
    const std::string text = std::string("op ") + op.name + " n=7";
    EXPECT_EQ(Count(File(), text), op.level <= 4 ? 1 : 0) << op.name;
    EXPECT_EQ(Count(console.str(), text), op.level <= 4 ? 1 : 0) << op.name;
  }
  log->SetLevel(7);
  log->Trace("now {}", "traced");
  EXPECT_EQ(Count(File(), "now traced"), 1);
  // Six operations pass at level 4, since Warning and Warn share it, and the Trace line makes 7.
  // The logger's own first line names cloud_log.cpp and does not match.
  EXPECT_EQ(Count(File(), "cloud_log_test.cpp:"), 7);  // five lines above, this one, none of the logger's
}

TEST_F(StorageLogFixture, BackslashesInTheDirectoryBecomeSlashes) {
  struct Case {
    const char* dir;
    const char* want;
  } cases[] = {
      {R"(C:\node\conf)", "C:/node/conf/storagelog.txt"},
      {R"(conf\)", "conf/storagelog.txt"},
      {"conf", "conf/storagelog.txt"},
      {"./conf/", "conf/storagelog.txt"},
      {"", "storagelog.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(StorageLogPath(c.dir), c.want) << c.dir;

  // On POSIX a backslash is an ordinary file name character, so finding the line under conf/ shows
  // that the converted path is the one opened.
  auto log = Make(dir.path() + R"(\conf)", 0);
  EXPECT_EQ(Count(ReadFile(dir.Sub("conf/storagelog.txt")), "storagelog level=3"), 1);
}

TEST_F(StorageLogFixture, WithoutTheFileTheLevelStaysTheDefault) {
  // A regular file where the directory should be.
  std::ofstream(dir.Sub("conf")) << "x";
  auto log = Make(dir.Sub("conf"), 0);
  // NewStorageLog returns before its SetLevel call when the file output fails, so the given 0
  // never becomes 3 and even Debug lines reach the console.
  EXPECT_EQ(log->GetLevel(), LevelDebug);
  EXPECT_EQ(Count(console.str(), "storagelog level="), 0);
  EXPECT_EQ(Count(console.str(), "storagelog file output " + dir.Sub("conf/storagelog.txt")), 1);
  log->Debug("still on the console");
  EXPECT_EQ(Count(console.str(), "still on the console"), 1);
}

TEST_F(StorageLogFixture, SettingsOfTheLevelledLogger) {
  auto log = Make(dir.path(), 7);
  log->SetPrefix("[store]");
  log->Info("with prefix");
  EXPECT_EQ(Count(File(), "[store] with prefix"), 1);
  // An empty prefix also drops the joining space.
  log->SetPrefix("");

  log->EnableFuncCallDepth(false);
  log->Info("no caller");
  log->EnableFuncCallDepth(true);
  log->Info("caller again");
  // Looks at single lines because other lines in the same file do carry the caller, so a count
  // over the whole file would prove nothing.
  EXPECT_EQ(Count(LineWith(File(), "no caller"), "cloud_log_test.cpp"), 0);
  EXPECT_EQ(Count(LineWith(File(), "caller again"), "cloud_log_test.cpp:"), 1);

  log->SetLogFuncCallDepth(3);
  EXPECT_EQ(log->GetLogFuncCallDepth(), 3);

  ASSERT_TRUE(log->DelLogger("console"));
  // The first removal left no console output to find, so the second reports a failure. Adding
  // works the same way below: a name already in use and an unknown one are both refused.
  EXPECT_FALSE(log->DelLogger("console"));
  log->Info("file only");
  EXPECT_EQ(Count(File(), "file only"), 1);
  EXPECT_EQ(Count(console.str(), "file only"), 0);
  ASSERT_TRUE(log->SetLogger("console", {}));
  EXPECT_FALSE(log->SetLogger("console", {}));
  EXPECT_FALSE(log->SetLogger("syslog", {}));

  log->Flush();
  log->Reset();
  log->Error("after reset");
  // Close runs on a logger that Reset has already emptied, so it has to accept having no outputs.
  log->Close();
  log->Error("after close");
  EXPECT_EQ(Count(File() + console.str(), "after "), 0);
}

TEST_F(StorageLogFixture, ConcurrentWritersKeepEveryLineWhole) {
  auto log = Make(dir.path(), 7);
  ASSERT_TRUE(log->DelLogger("console"));
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop variable changes while the threads run. The
    // logger is captured by reference, which holds because all threads are joined before it goes
    // out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log->Info("writer {} line {} end", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(File());
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    // Skips the logger's own "storagelog level=7" line, leaving 8 x 200 = 1600 to count.
    if (line.find("writer ") == std::string::npos) continue;
    ++lines;
    // A line cut short fails here, while two lines run together on one row would lower the total
    // checked below.
    EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// Needs Log to hold the default item still, so no test that runs earlier in the process may call
// InitLogBySdk.
TEST(ProcessLog, DefaultItemUntilStartUpThenTheStorageLog) {
  utils::testutil::TempDir dir{"storage_log_process"};
  CloudLogInterface& before = Log();
  EXPECT_EQ(before.GetLevel(), 0);
  ::testing::internal::CaptureStdout();
  Log().Error("n={}", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "n=1\r\n");

  InitLogBySdk(dir.path(), 0);
  EXPECT_NE(&Log(), &before);
  EXPECT_EQ(Log().GetLevel(), LevelError);
  EXPECT_EQ(Count(ReadFile(dir.Sub("storagelog.txt")), "storagelog level=3"), 1);
  Log().SetLevel(LevelDebug);
  Log().Debug("after start-up");
  EXPECT_EQ(Count(ReadFile(dir.Sub("storagelog.txt")), "after start-up"), 1);
  // A reference taken before stays usable.
  EXPECT_EQ(before.GetLevel(), 0);
  // The installed logger lives until the process ends, so its outputs are dropped by hand here and
  // not by a destructor.
  Log().Reset();  // the directory goes with the test
}

}  // namespace
}  // namespace zelbstorage::global
