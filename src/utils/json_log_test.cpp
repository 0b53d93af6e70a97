/*
 * Tests the JSON and plain text loggers by capturing whole lines and comparing them with exact
 * text or parsed JSON. FixedClock and ScopedTz pin the instant and the time zone, without which
 * the expected times would depend on the machine. The caller field holds a line number of this
 * very source, so those tests record the number right beside the logging call. One test sends
 * lines from several threads through a real pipe.
 */
#include "utils/json_log.h"
#include "utils/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace utils {
namespace json_log_test {
namespace {

// Returns the same instant on every call, and its sleep returns at once, so a line's time is known
// in advance.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(int64_t unix_ms) : t_(std::chrono::milliseconds(unix_ms)) {}
  std::chrono::system_clock::time_point Now() const override { return t_; }
  void SleepFor(std::chrono::nanoseconds) override {}

 private:
  std::chrono::system_clock::time_point t_;
};

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied into a string, because setenv may invalidate the pointer getenv returned. A variable
    // that was not set stays nullopt and is unset again at the end.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so tzset applies the change here and once
    // more on restoring. TZ belongs to the whole process: no other thread should format times
    // meanwhile.
    tzset();
  }
  ~ScopedTz() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::string Caller(int line) { return "json_log_test.cpp:" + std::to_string(line); }

TEST(JsonLogTest, RepeatLineHasLevelFieldTimeCallerAndNoMessage) {
  ScopedTz tz("UTC0");
  CaptureSink sink;
  FixedClock clock(1700000000123);
  JsonLogger log(sink, clock);
  // __LINE__ shares the line with the sending call so that both give the same number; splitting
  // them breaks the test.
  log.Error().Uint("error code repeat", 7).Msg(""); int line = __LINE__;
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_EQ(sink.lines()[0],
            R"({"l":"error","error code repeat":7,"t":"2023-11-14 22:13:20.123","c":")" + Caller(line) + "\"}\n");
}

TEST(JsonLogTest, FieldsInOrderAddedThenTimeCallerMessage) {
  ScopedTz tz("UTC0");
  CaptureSink sink;
  FixedClock clock(0);
  JsonLogger log(sink, clock);
  // The sending call on a line of its own: compilers differ in which line of
  // a call chain spread over several they report.
  auto event = log.Info();
  // UINT64_MAX would come out as -1 if it passed through a signed integer.
  event.Str("s", "a\"b\\").Int("i", -5).Uint("u", UINT64_MAX).Bool("b", true).Bool("f", false);
  event.Err(Error("disk <full>"));
  event.Msg("<x> & \xff"); int line = __LINE__;
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_EQ(sink.lines()[0], R"({"l":"info","s":"a\"b\\","i":-5,"u":18446744073709551615,"b":true,"f":false,)"
                             R"("e":"disk \u003cfull\u003e","t":"1970-01-01 00:00:00.000","c":")" +
                                 Caller(line) + R"(","m":"\u003cx\u003e \u0026 \ufffd"})" + "\n");
}

TEST(JsonLogTest, CallerIsWhereTheEventIsSent) {
  CaptureSink sink;
  JsonLogger log(sink);
  auto event = log.Warn();
  event.Str("k", "v");
  // The event was created two lines earlier; the caller field must name this line instead.
  int line = __LINE__; event.Send();
  event.Msg("sent twice");  // an event goes out once
  ASSERT_EQ(sink.lines().size(), 1u);
  auto j = nlohmann::json::parse(sink.lines()[0]);
  EXPECT_EQ(j["c"], Caller(line));
  EXPECT_EQ(j["l"], "warn");
  EXPECT_FALSE(j.contains("m"));
}

TEST(JsonLogTest, LevelNames) {
  struct Case {
    LogLevel level;
    const char* want;
  } cases[] = {
      {LogLevel::kTrace, "trace"}, {LogLevel::kDebug, "debug"}, {LogLevel::kInfo, "info"},
      {LogLevel::kWarn, "warn"},   {LogLevel::kError, "error"},
  };
  for (const auto& c : cases) {
    CaptureSink sink;
    JsonLogger log(sink);
    log.Event(c.level).Send();
    ASSERT_EQ(sink.lines().size(), 1u);
    // rfind with position 0 can match only at the start, so this tests a prefix: the level must be
    // the first field.
    EXPECT_EQ(sink.lines()[0].rfind(std::string(R"({"l":")") + c.want + "\",", 0), 0u) << sink.lines()[0];
  }
}

TEST(JsonLogTest, CallerForm) {
  struct Case {
    const char* file;
    uint_least32_t line;
    const char* want;
  } cases[] = {
      {"x/y/store.go", 42, "store.go:42"},
      {"store.go", 42, "store.go:42"},
      {"/abs/src/utils/json_log.cpp", 7, "json_log.cpp:7"},
      {"C:\\src\\utils\\a.cpp", 1, "a.cpp:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogCaller(c.file, c.line), c.want) << c.file;
}

// Vectors from json_log_vectors.py.
TEST(JsonLogTest, TimeFormIsLocalWithTruncatedMilliseconds) {
  struct Case {
    const char* tz;
    int64_t unix_ms;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "1970-01-01 00:00:00.000"},
      {"UTC0", 1700000000123, "2023-11-14 22:13:20.123"},
      {"UTC0", 1700000000999, "2023-11-14 22:13:20.999"},
      {"UTC0", -1, "1969-12-31 23:59:59.999"},
      {"CST-8", 1700000000123, "2023-11-15 06:13:20.123"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1720000000500, "2024-07-03 11:46:40.500"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1705000000007, "2024-01-11 20:06:40.007"},
  };
  for (const auto& c : cases) {
    // POSIX zones count west as positive, so CST-8 is eight hours ahead of UTC and 22:13 becomes
    // 06:13 the next day. The CET rule adds summer time: two hours ahead in July, one in January.
    ScopedTz tz(c.tz);
    auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(c.unix_ms));
    EXPECT_EQ(FormatLogTime(t), c.want) << c.tz << " " << c.unix_ms;
  }
  // Sub-millisecond parts are cut, not rounded.
  ScopedTz tz("UTC0");
  // This is 999.999 ms past the second; rounding would give 22:13:21.000.
  auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000999999));
  EXPECT_EQ(FormatLogTime(t), "2023-11-14 22:13:20.999");
}

TEST(JsonLogTest, ConcurrentLinesDoNotInterleaveOnADescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto sink = NewFdSink(fds[1]);
  JsonLogger log(*sink);
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  std::string got;
  // Reads while the writers run: 400 lines of nearly 200 bytes are about 78 KB, which can be more
  // than a pipe holds, and the writers would then block for good. Each line is below 512 bytes,
  // the least size POSIX lets a pipe keep whole in one write.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    // The jthreads join when this block ends, so all lines are written before the descriptor is
    // closed.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.Error().Int("thread", t).Int("i", i).Msg(std::string(100, 'a' + t));
      });
    }
  }
  // With the last write end closed, read returns 0 and the reader ends; joining it first would
  // hang. After the join, got can be read without a lock.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  // The next number expected from each thread. Threads may mix in any order, but the lines of one
  // thread must arrive as 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  int count = 0;
  while (start < got.size()) {
    size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto j = nlohmann::json::parse(got.substr(start, end - start));
    int t = j["thread"];
    // Checked before t is used as an index.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(j["i"], next[t]++);
    EXPECT_EQ(j["m"], std::string(100, 'a' + t));
    start = end + 1;
    ++count;
  }
  // Catches lines lost at the end, which the order check alone would miss.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(JsonLogTest, SharedLoggerCanBeRedirected) {
  CaptureSink sink;
  LogSink& old = LogZero().SetSink(sink);
  LogZero().Error().Str("k", "v").Msg("hello");
  // Put back before the assertions, since a failed ASSERT returns at once and would leave the
  // shared logger pointing at a destroyed sink.
  LogZero().SetSink(old);
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sink.lines()[0])["m"], "hello");
}

TEST(StdLogTest, LinesBeginWithLocalDateAndTime) {
  struct Case {
    const char* tz;
    int64_t unix_ms;
    const char* text;
    const char* want;
  } cases[] = {
      {"UTC0", 1700000000999, "{\"Code\":40005}", "2023/11/14 22:13:20 {\"Code\":40005}\n"},
      {"CST-8", 1700000000123, "ends with a line feed\n", "2023/11/15 06:13:20 ends with a line feed\n"},
      {"UTC0", -1, "", "1969/12/31 23:59:59 \n"},
  };
  // The cases show that milliseconds are dropped, that a final line feed is not doubled, and that
  // empty text still gets the date, a space and a line feed.
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    CaptureSink sink;
    FixedClock clock(c.unix_ms);
    StdLogger(sink, clock).Println(c.text);
    ASSERT_EQ(sink.lines().size(), 1u);
    EXPECT_EQ(sink.lines()[0], c.want) << c.tz << " " << c.unix_ms;
  }
}

TEST(StdLogTest, CallerPrefixNamesTheCallingFileAndLine) {
  ScopedTz tz("UTC0");
  CaptureSink sink;
  FixedClock clock(1700000000000);
  StdLogger log(sink, clock);
  log.SetCallerPrefix(true);
  // Adds 1 because Println stands on the next line; nothing may be put between them.
  uint_least32_t line = std::source_location::current().line() + 1;
  log.Println("started");
  log.SetCallerPrefix(false);
  log.Println("plain");
  ASSERT_EQ(sink.lines().size(), 2u);
  EXPECT_EQ(sink.lines()[0], "2023/11/14 22:13:20 json_log_test.cpp:" + std::to_string(line) + ": started\n");
  EXPECT_EQ(sink.lines()[1], "2023/11/14 22:13:20 plain\n");
}

}  // namespace
}  // namespace json_log_test
}  // namespace utils
