// Structured logging, one JSON object per line: `LogZero()` is the process's
// logger on standard error. Events are built per call and sent in one write.
// Beside it the plain standard log, `StdLog()`: text lines after the local
// date and time, for start-up and a few failure lines.
//
// `JsonLogger` is safe to share between threads; a `LogEvent` belongs to the
// thread that built it. Sinks and clocks must be callable from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "utils/error.h"
#include "utils/json_writer.h"

namespace utils {

// Keys shared by every JSON-line logger of the process, so all lines read alike.
inline constexpr std::string_view kLogTimeKey = "t";
inline constexpr std::string_view kLogLevelKey = "l";
inline constexpr std::string_view kLogMessageKey = "m";
inline constexpr std::string_view kLogCallerKey = "c";
inline constexpr std::string_view kLogErrorKey = "e";

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError };

std::string_view LogLevelName(LogLevel level);

// Where finished lines go. `Write` gets one whole line, line feed included.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Standard error, one write() per line so concurrent lines never interleave.
LogSink& StderrSink();
// The same on any open descriptor, which the caller keeps owning.
std::unique_ptr<LogSink> NewFdSink(int fd);

// Local time as "YYYY-MM-DD HH:MM:SS.mmm" (milliseconds truncated).
std::string FormatLogTime(std::chrono::system_clock::time_point t);

// "base name:line" of a source position; directories are dropped.
std::string FormatLogCaller(std::string_view file, uint_least32_t line);

class JsonLogger;

// One line being built: the level first, then the fields in the order added;
// time, caller and message are added when the event is sent.
class LogEvent {
 public:
  LogEvent& Str(std::string_view key, std::string_view value);
  LogEvent& Int(std::string_view key, int64_t value);
  LogEvent& Uint(std::string_view key, uint64_t value);
  LogEvent& Bool(std::string_view key, bool value);
  // The error's text under the error key.
  LogEvent& Err(const Error& err);

  // Sends the line; an empty message is left out. The caller field is the
  // place that sends the event.
  void Msg(std::string_view msg, std::source_location loc = std::source_location::current());
  void Send(std::source_location loc = std::source_location::current()) { Msg({}, loc); }

 private:
  friend class JsonLogger;
  LogEvent(LogSink& sink, const Clock& clock, LogLevel level);

  LogSink* sink_;
  const Clock* clock_;
  JsonWriter w_;
  bool sent_ = false;
};

class JsonLogger {
 public:
  explicit JsonLogger(LogSink& sink = StderrSink(), const Clock& clock = RealClock())
      : sink_(&sink), clock_(&clock) {}

  LogEvent Trace() const { return Event(LogLevel::kTrace); }
  LogEvent Debug() const { return Event(LogLevel::kDebug); }
  LogEvent Info() const { return Event(LogLevel::kInfo); }
  LogEvent Warn() const { return Event(LogLevel::kWarn); }
  LogEvent Error() const { return Event(LogLevel::kError); }
  LogEvent Event(LogLevel level) const;

  // For tests that watch what a package logs through the shared logger;
  // returns the previous sink / clock.
  LogSink& SetSink(LogSink& sink) { return *sink_.exchange(&sink); }
  const Clock& SetClock(const Clock& clock) { return *clock_.exchange(&clock); }

 private:
  std::atomic<LogSink*> sink_;
  std::atomic<const Clock*> clock_;
};

// The process's logger: standard error, real clock, no minimum level.
JsonLogger& LogZero();

// Local time as "YYYY/MM/DD HH:MM:SS", the standard log's prefix.
std::string FormatStdLogTime(std::chrono::system_clock::time_point t);

// Writes "<date> <time> <text>" and a line feed (none added when the text
// ends with one) as one line. Shareable like JsonLogger.
class StdLogger {
 public:
  explicit StdLogger(LogSink& sink = StderrSink(), const Clock& clock = RealClock())
      : sink_(&sink), clock_(&clock) {}

  // With the caller prefix on, the date and time are followed by the
  // calling source file's name and line ("main.cpp:42: ").
  void Println(std::string_view text, std::source_location loc = std::source_location::current()) const;

  void SetCallerPrefix(bool on) { caller_.store(on, std::memory_order_release); }

  LogSink& SetSink(LogSink& sink) { return *sink_.exchange(&sink); }
  const Clock& SetClock(const Clock& clock) { return *clock_.exchange(&clock); }

 private:
  std::atomic<LogSink*> sink_;
  std::atomic<const Clock*> clock_;
  std::atomic<bool> caller_{false};
};

// The process's standard log, on standard error.
StdLogger& StdLog();

}  // namespace utils
