// The overlay's levelled logger: one process-wide `Log()` that the transport
// and nearly every other subsystem write through, on spdlog underneath.
// Levels 0 to 7 (3 error, 4 warning, 6 informational, 7 debug); a line is
// written when its level is at most the logger's level.
//
// Warnings and errors reach the outputs at once, other lines within a few
// tens of milliseconds (or at `Flush`, or a normal exit for `Log()`). Inside
// a `WarningRun` a thread's warnings wait as other lines do, at most until
// the run ends; an error still writes out everything before it at once.
//
// `Logger` is safe to use from every thread at once. `GlobalInit` and
// `SetLogPath` are start-up calls: run them one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "utils/error.h"
#include "utils/thread_annotations.h"

namespace utils {
class PoolTimer;
}

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace rive2duraz::engine {

inline constexpr int kLevelError = 3;
inline constexpr int kLevelWarning = 4;
inline constexpr int kLevelInfo = 6;
inline constexpr int kLevelDebug = 7;

inline const utils::Error& kErrUnprocessedLevel = ::utils::ErrorConstant("Unprocessed logging level");
inline const utils::Error& kErrFilePermText = ::utils::ErrorConstant("logs: file output \"perm\" must be an octal mode text");
inline const utils::Error& kErrFileNeedsName = ::utils::ErrorConstant("logs: file output needs a setting {\"filename\": path}");

// A format string that remembers where it was written, so every line carries
// its caller's file and line without a macro.
template <typename... Args>
struct LogFormat {
  template <typename S>
  consteval LogFormat(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

class Logger {
 public:
  struct Output {
    std::string kind;     // "console" or "file"
    std::string setting;  // empty for the console, {"filename":path} for a file
    friend bool operator==(const Output&, const Output&) = default;
  };

  // `console` replaces standard output as the console's destination (tests).
  explicit Logger(std::shared_ptr<spdlog::sinks::sink> console = nullptr);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Adds the output `kind` with `setting` and sets the level from "debug",
  // "info", "warn" or "error". A new, different setting after an earlier
  // non-empty one first resets the outputs to the console alone. `length`
  // sizes an asynchronous queue the overlay never asks for; it is ignored.
  utils::Status GlobalInit(std::string_view kind, std::string_view setting, std::string_view level,
                           int64_t length);
  // Adds (or moves) the file output to path; keeps the level.
  void SetLogPath(const std::string& path);

  // Adds the output `kind` with `setting` and leaves the level and the other
  // outputs alone; a second output of one kind is refused. A file setting
  // may carry "perm" (octal text, e.g. "0644"): a file made for the output
  // gets exactly that mode, whatever the process's file-mode mask.
  utils::Status AddOutput(std::string_view kind, std::string_view setting);
  // Removes the output of that kind; false when there is none.
  bool RemoveOutput(std::string_view kind);
  // Removes every output; captures stay.
  void ResetOutputs();

  int Level() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  std::vector<Output> Outputs() const;

  // Extra destination that is no output of its own: it survives output
  // resets and is for tests and diagnostics that read the lines.
  void AddCapture(std::shared_ptr<spdlog::sinks::sink> sink);
  void RemoveCapture(const std::shared_ptr<spdlog::sinks::sink>& sink);

  // While one lives, the warnings its thread writes to the logger are
  // flushed once at its end (or by an error, or the delayed flush) instead
  // of one by one: for loops that may warn about thousands of items.
  class WarningRun {
   public:
    explicit WarningRun(Logger& log);
    ~WarningRun();
    WarningRun(const WarningRun&) = delete;
    WarningRun& operator=(const WarningRun&) = delete;

   private:
    friend class Logger;
    Logger& log_;
    WarningRun* outer_;
    bool owed_ = false;  // a warning waits for the end
  };

  bool Enabled(int level) const { return level <= Level(); }
  // Writes out every line the outputs hold; programs that end by `_exit`
  // call it first.
  void Flush();
  void Write(int level, const std::source_location& loc, std::string_view line);

  template <typename... Args>
  void Error(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(kLevelError, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(kLevelWarning, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(kLevelInfo, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(kLevelDebug, f, std::forward<Args>(args)...);
  }

 private:
  template <typename... Args>
  void Emit(int level, const LogFormat<std::type_identity_t<Args>...>& f, Args&&... args) {
    if (!Enabled(level)) return;
    Write(level, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
  }

  // What the writers and the delayed flush share; the flush holds it, not
  // the logger.
  struct Current {
    // Rebuilt whenever the sinks change. Writers hold `write_mu` shared
    // while they log, so a retired logger (and the sinks only it held) is
    // freed by the thread that swapped it out, after every writer using it
    // is done.
    utils::SharedMutex write_mu;
    // Written under the Logger's mu_ too, so one rebuild swaps at a time.
    std::shared_ptr<spdlog::logger> logger GUARDED_BY(write_mu);
    std::atomic<bool> armed{false};          // a flush is due
    void Flush();
  };

  utils::Status AddOutputLocked(std::string_view kind, std::string_view setting) REQUIRES(mu_);
  void RebuildLocked() REQUIRES(mu_);
  void ArmFlush();

  std::shared_ptr<spdlog::sinks::sink> console_sink_;
  std::atomic<int> level_{kLevelDebug};

  mutable utils::Mutex mu_;
  bool made_ GUARDED_BY(mu_) = false;
  std::string last_log_path_ GUARDED_BY(mu_);
  std::vector<Output> outputs_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<spdlog::sinks::sink>> output_sinks_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<spdlog::sinks::sink>> captures_ GUARDED_BY(mu_);
  const std::shared_ptr<Current> current_;
  std::once_flag flush_timer_made_;
  std::shared_ptr<utils::PoolTimer> flush_timer_;  // set once under flush_timer_made_
};

// The process-wide logger. Its first use makes it with the console output at
// debug level, as the transport does at process start.
Logger& Log();

utils::Status GlobalInit(std::string_view kind, std::string_view setting, std::string_view level, int64_t length);
void SetLogPath(const std::string& path);

}  // namespace rive2duraz::engine
