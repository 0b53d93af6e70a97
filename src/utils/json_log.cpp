/*
 * Builds log lines and writes them to a descriptor. JsonLogger hands out a LogEvent that opens a
 * JSON object with the level, gathers fields, and on Msg adds time, caller and message, closes the
 * object and passes the whole line to the sink. StdLogger puts together a plain text line and
 * sends it in the same way. The process-wide loggers and the standard error sink are created on
 * first use and live until the process ends.
 */
#include "utils/json_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace utils {
namespace {

class FdSink final : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // One write() per line; only a short write (a full pipe) needs another.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        // Interrupted before anything was written, so the same rest is tried again.
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing standard error
      }
      // After 40 of 100 bytes the loop goes on with the last 60; another thread's line may then
      // land in between.
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "trace";
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
  }
  // Reached only by a value outside the enum, such as a cast integer.
  return "";
}

LogSink& StderrSink() {
  // Never destroyed: lines may still be sent while other statics go away.
  static FdSink* sink = new FdSink(STDERR_FILENO);
  return *sink;
}

std::unique_ptr<LogSink> NewFdSink(int fd) { return std::make_unique<FdSink>(fd); }

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t).time_since_epoch().count();
  // Division rounds toward zero, so times before 1970 are shifted to round down and keep the
  // milliseconds in 0 to 999: -1 ms gives second -1 and 999 ms, and -1000 ms gives second -1 and 0
  // ms.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return "0000-00-00 00:00:00.000";
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string FormatStdLogTime(std::chrono::system_clock::time_point t) {
  // Rounded down first, so that -1 ms belongs to 23:59:59 of the day before and not to second 0.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return "0000/00/00 00:00:00";
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void StdLogger::Println(std::string_view text, std::source_location loc) const {
  std::string line = FormatStdLogTime(clock_.load(std::memory_order_acquire)->Now());
  line += ' ';
  if (caller_.load(std::memory_order_acquire)) {
    line += FormatLogCaller(loc.file_name(), loc.line());
    line += ": ";
  }
  line += text;
  // The line holds at least the date and a space, so back() is valid even for empty text.
  if (line.back() != '\n') line += '\n';
  sink_.load(std::memory_order_acquire)->Write(line);
}

StdLogger& StdLog() {
  static StdLogger* log = new StdLogger();  // never destroyed: tasks may log at exit
  return *log;
}

std::string FormatLogCaller(std::string_view file, uint_least32_t line) {
  // Looks for both separators, so Windows paths are cut as well; without one the whole name stays.
  size_t slash = file.find_last_of("/\\");
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string out(file);
  out += ':';
  out += std::to_string(line);
  return out;
}

LogEvent::LogEvent(LogSink& sink, const Clock& clock, LogLevel level) : sink_(&sink), clock_(&clock) {
  w_.BeginObject();
  w_.Key(kLogLevelKey).String(LogLevelName(level));
}

LogEvent& LogEvent::Str(std::string_view key, std::string_view value) {
  w_.Key(key).String(value);
  return *this;
}

LogEvent& LogEvent::Int(std::string_view key, int64_t value) {
  w_.Key(key).Int(value);
  return *this;
}

LogEvent& LogEvent::Uint(std::string_view key, uint64_t value) {
  w_.Key(key).Uint(value);
  return *this;
}

LogEvent& LogEvent::Bool(std::string_view key, bool value) {
  w_.Key(key).Bool(value);
  return *this;
}

LogEvent& LogEvent::Err(const Error& err) {
  w_.Key(kLogErrorKey).String(err.message());
  return *this;
}

void LogEvent::Msg(std::string_view msg, std::source_location loc) {
  // The first send closes the object, so a later Msg or Send does nothing.
  if (sent_) return;
  sent_ = true;
  // Read at sending, so the time is that of Msg and not of the event's creation.
  w_.Key(kLogTimeKey).String(FormatLogTime(clock_->Now()));
  w_.Key(kLogCallerKey).String(FormatLogCaller(loc.file_name(), loc.line()));
  if (!msg.empty()) w_.Key(kLogMessageKey).String(msg);
  w_.EndObject();
  std::string line = w_.Take();
  line += '\n';
  sink_->Write(line);
}

LogEvent JsonLogger::Event(LogLevel level) const {
  // The event keeps pointers to this sink and clock: a later SetSink does not redirect it, and
  // both must outlive it.
  return LogEvent(*sink_.load(std::memory_order_acquire), *clock_.load(std::memory_order_acquire), level);
}

JsonLogger& LogZero() {
  static JsonLogger* logger = new JsonLogger();
  return *logger;
}

}  // namespace utils
