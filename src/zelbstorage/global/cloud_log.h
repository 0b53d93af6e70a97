// The storage log: the process-wide levelled error log that the node front,
// the SDK core and the cloud-storage client write to. Until start-up calls
// `InitLogBySdk` every line goes to standard output whatever its level; from
// then on it is a levelled logger writing to the console and to
// "storagelog.txt" in the configuration directory.
//
// Every `CloudLogInterface` here is safe to use from many threads at once.
// `InitLogBySdk` is a start-up call: run it before the tasks that log.
#pragma once

#include <cstdio>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "rive2duraz/engine/log.h"
#include "utils/error.h"

namespace spdlog::sinks {
class sink;
}

namespace zelbstorage::global {

// Formats in the tree's style ("{}" placeholders); the caller's file and
// line ride along with the format.
using rive2duraz::engine::LogFormat;

// The overlay logger's levels, which the storage log is built on, and the
// ones only the storage log names.
inline constexpr int LevelEmergency = 0;
inline constexpr int LevelAlert = 1;
inline constexpr int LevelCritical = 2;
inline constexpr int LevelError = rive2duraz::engine::kLevelError;
inline constexpr int LevelWarning = rive2duraz::engine::kLevelWarning;
inline constexpr int LevelNotice = 5;
inline constexpr int LevelInformational = rive2duraz::engine::kLevelInfo;
inline constexpr int LevelDebug = rive2duraz::engine::kLevelDebug;

inline constexpr std::string_view kLogFileName = "storagelog.txt";

class CloudLogInterface {
 public:
  virtual ~CloudLogInterface() = default;

  template <typename... Args>
  void Emergency(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(LevelEmergency, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Alert(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(LevelAlert, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Critical(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(LevelCritical, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(LevelError, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warning(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(LevelWarning, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(LevelWarning, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Notice(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(LevelNotice, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Informational(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(LevelInformational, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(LevelInformational, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(LevelDebug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Trace(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(LevelDebug, f, std::forward<Args>(args)...);
  }

  // Adds an output: "console" (no configuration) or "file" with the
  // configuration {"filename":path} and optionally "perm" (octal text). The
  // configuration texts are joined into one.
  virtual utils::Status SetLogger(std::string_view adapterName, std::span<const std::string> configs) = 0;
  virtual utils::Status DelLogger(std::string_view adapterName) = 0;
  virtual void SetLevel(int level) = 0;
  virtual int GetLevel() const = 0;
  // Every line names the caller of the level operation; the depth is kept
  // for callers that read it back and moves nothing.
  virtual void SetLogFuncCallDepth(int depth) = 0;
  virtual int GetLogFuncCallDepth() const = 0;
  // Whether lines carry the caller's file and line.
  virtual void EnableFuncCallDepth(bool enable) = 0;
  // Text put, with one space, before the message of every later line.
  virtual void SetPrefix(std::string prefix) = 0;
  virtual void Flush() = 0;
  // Close and Reset drop every output; later lines go nowhere.
  virtual void Close() = 0;
  virtual void Reset() = 0;

  // Whether a line of `level` is written; Write takes the formatted message.
  virtual bool Enabled(int level) const = 0;
  virtual void Write(int level, const std::source_location& loc, std::string_view message) = 0;

 private:
  template <typename... Args>
  void Emit(int level, const LogFormat<std::type_identity_t<Args>...>& f, Args&&... args) {
    if (!Enabled(level)) return;
    Write(level, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
  }
};

// The item `Log` holds from process start: every line, whatever its level,
// is the message followed by "\r\n" on `out`; the other operations do
// nothing (GetLevel and GetLogFuncCallDepth give 0, no errors).
class LogDefaultItem final : public CloudLogInterface {
 public:
  explicit LogDefaultItem(std::FILE* out = stdout) : out_(out) {}

  utils::Status SetLogger(std::string_view, std::span<const std::string>) override { return {}; }
  utils::Status DelLogger(std::string_view) override { return {}; }
  void SetLevel(int) override {}
  int GetLevel() const override { return 0; }
  void SetLogFuncCallDepth(int) override {}
  int GetLogFuncCallDepth() const override { return 0; }
  void EnableFuncCallDepth(bool) override {}
  void SetPrefix(std::string) override {}
  void Flush() override {}
  void Close() override {}
  void Reset() override {}
  bool Enabled(int) const override { return true; }
  void Write(int level, const std::source_location& loc, std::string_view message) override;

 private:
  std::FILE* const out_;
};

// The process-wide log: the default item until InitLogBySdk.
CloudLogInterface& Log();

// "storagelog.txt" in dir, every backslash turned into "/".
std::string StorageLogPath(std::string_view dir);

// The levelled logger of InitLogBySdk without installing it: console and
// file outputs (the file made 0644), caller's file and line on, the level
// `level` (3 for 0), then the line "storagelog level=N" at error level.
// Lines are written in the caller's task before the level operation returns,
// so none waits in a queue and none is lost when the process ends without a
// flush. When
// the file output cannot be added the level stays the logger's default (7)
// and nothing is written. `console` stands in for standard output (tests).
std::unique_ptr<CloudLogInterface> NewStorageLog(std::string_view dir, int level,
                                                 std::shared_ptr<spdlog::sinks::sink> console = nullptr);

// Replaces Log with NewStorageLog(dir, level). The item replaced stays alive,
// so references taken earlier stay valid.
void InitLogBySdk(std::string_view dir, int level);

}  // namespace zelbstorage::global
