#include "rive2duraz/engine/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/details/file_helper.h>

#include "utils/json_writer.h"
#include "utils/pool_timer.h"
#include "utils/thread_annotations.h"

namespace rive2duraz::engine {
namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S.%e [%L] [%s:%#] %v";

// Bytes that would end a line or steer a terminal, written as \xNN so that
// no text a line carries (a peer's address or name) can forge a line of its
// own; tabs and every byte of a multi-byte character stay as they are.
bool Controls(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

std::string EscapedLine(std::string_view line) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(line.size() + 16);
  for (char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    if (!Controls(c)) {
      out.push_back(ch);
      continue;
    }
    out.append("\\x");
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

// How long an informational or debug line may sit in the outputs' buffers.
// Each flush is a write per output; flushing every line made them a good
// part of a busy node's processor time.
constexpr std::chrono::milliseconds kFlushDelay{20};

// An output that can take a line the logger has formatted already, so that
// a line is formatted once however many outputs it reaches.
class FormattedOutput {
 public:
  virtual void WriteFormatted(const spdlog::memory_buf_t& text) = 0;
  virtual void FlushFormatted() = 0;

 protected:
  ~FormattedOutput() = default;
};

// Standard output through stdio's buffer (spdlog's own sink flushes every
// line); emptied by the logger's flushes and at exit.
class BufferedStdoutSink final : public spdlog::sinks::base_sink<std::mutex>, public FormattedOutput {
 public:
  void WriteFormatted(const spdlog::memory_buf_t& text) override {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  void FlushFormatted() override {
    std::lock_guard lock(mutex_);
    std::fflush(stdout);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t text;
    formatter_->format(msg, text);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  void flush_() override { std::fflush(stdout); }
};

// A file appended to, as spdlog's basic file sink does.
class FileSink final : public spdlog::sinks::base_sink<std::mutex>, public FormattedOutput {
 public:
  explicit FileSink(const std::string& path) { file_.open(path, false); }
  void WriteFormatted(const spdlog::memory_buf_t& text) override {
    std::lock_guard lock(mutex_);
    file_.write(text);
  }
  void FlushFormatted() override {
    std::lock_guard lock(mutex_);
    file_.flush();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t text;
    formatter_->format(msg, text);
    file_.write(text);
  }
  void flush_() override { file_.flush(); }

 private:
  spdlog::details::file_helper file_;
};

// Formats each line once and hands the text to every output that takes it.
class FormatOnceSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FormatOnceSink(std::vector<spdlog::sink_ptr> outputs) : outputs_(std::move(outputs)) {
    for (const auto& o : outputs_) formatted_.push_back(dynamic_cast<FormattedOutput*>(o.get()));
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t text;
    formatter_->format(msg, text);
    for (FormattedOutput* o : formatted_) o->WriteFormatted(text);
  }
  void flush_() override {
    for (FormattedOutput* o : formatted_) o->FlushFormatted();
  }

 private:
  std::vector<spdlog::sink_ptr> outputs_;   // owns what formatted_ points to
  std::vector<FormattedOutput*> formatted_;
};

// The innermost run of the thread.
thread_local Logger::WarningRun* tls_run = nullptr;

spdlog::level::level_enum ToSpdlog(int level) {
  if (level <= 2) return spdlog::level::critical;
  if (level == kLevelError) return spdlog::level::err;
  if (level == kLevelWarning) return spdlog::level::warn;
  if (level <= kLevelInfo) return spdlog::level::info;
  return spdlog::level::debug;
}

struct LevelName {
  std::string_view text;
  int level;
};
constexpr LevelName kLevelNames[] = {
    {"debug", kLevelDebug},
    {"info", kLevelInfo},
    {"warn", kLevelWarning},
    {"error", kLevelError},
};

// Creates the file with exactly `perm` (octal text) when it does not exist;
// an existing file keeps its mode. The mask would otherwise loosen or tighten
// a mode that readers of the log rely on.
utils::Status MakeFileWithMode(const std::string& path, const nlohmann::json& perm) {
  unsigned mode = 0;
  const std::string text = perm.is_string() ? perm.get<std::string>() : std::string();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mode, 8);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || mode > 07777) {
    return utils::Fail(kErrFilePermText);
  }
  std::error_code dir_error;
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, dir_error);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return utils::Fail("logs: open " + path + ": " + std::strerror(errno));
  }
  const int changed = ::fchmod(fd, static_cast<mode_t>(mode));
  const int saved = errno;
  ::close(fd);
  if (changed != 0) return utils::Fail("logs: chmod " + path + ": " + std::strerror(saved));
  return {};
}

}  // namespace

Logger::Logger(std::shared_ptr<spdlog::sinks::sink> console)
    : console_sink_(console ? std::move(console) : std::make_shared<BufferedStdoutSink>()),
      current_(std::make_shared<Current>()) {
  console_sink_->set_pattern(kPattern);
  utils::MutexLock lock(mu_);
  RebuildLocked();
}

Logger::~Logger() {
  if (flush_timer_) flush_timer_->Stop();
  Flush();
}

void Logger::Current::Flush() {
  armed.store(false, std::memory_order_release);
  utils::ReaderLock lock(write_mu);
  try {
    logger->flush();
  } catch (...) {
    // As for a line: a failing output must not take its caller down.
  }
}

void Logger::Flush() { current_->Flush(); }

void Logger::ArmFlush() {
  std::call_once(flush_timer_made_, [this] {
    // A timer that outlives nothing it flushes: a flush already started
    // when the logger goes holds the state it writes through.
    flush_timer_ = utils::PoolTimer::After(kFlushDelay, [w = std::weak_ptr<Current>(current_)] {
      if (auto c = w.lock()) c->Flush();
    });
  });
  // The first arm above already counts.
  static_cast<void>(flush_timer_->Reset(kFlushDelay));
}

std::vector<Logger::Output> Logger::Outputs() const {
  utils::MutexLock lock(mu_);
  return outputs_;
}

void Logger::AddCapture(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_pattern(kPattern);
  utils::MutexLock lock(mu_);
  captures_.push_back(std::move(sink));
  RebuildLocked();
}

void Logger::RemoveCapture(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  utils::MutexLock lock(mu_);
  std::erase(captures_, sink);
  RebuildLocked();
}

void Logger::RebuildLocked() {
  std::vector<spdlog::sink_ptr> sinks, formatted;
  for (const auto& o : output_sinks_) (dynamic_cast<FormattedOutput*>(o.get()) ? formatted : sinks).push_back(o);
  if (!formatted.empty()) {
    auto once = std::make_shared<FormatOnceSink>(std::move(formatted));
    once->set_pattern(kPattern);
    sinks.insert(sinks.begin(), std::move(once));
  }
  sinks.insert(sinks.end(), captures_.begin(), captures_.end());
  auto logger = std::make_shared<spdlog::logger>("overlay", sinks.begin(), sinks.end());
  // Filtering is ours (levels 0 to 7); spdlog writes what reaches it.
  logger->set_level(spdlog::level::trace);
  // Write flushes after warnings and errors itself: a run of warnings may
  // wait for its end.
  logger->flush_on(spdlog::level::off);
  {
    utils::WriterLock swap(current_->write_mu);
    current_->logger.swap(logger);
  }
  // `logger` now holds the retired one; it goes here, outside the swap.
}

Logger::WarningRun::WarningRun(Logger& log) : log_(log), outer_(tls_run) { tls_run = this; }

Logger::WarningRun::~WarningRun() {
  tls_run = outer_;
  if (owed_) log_.Flush();
}

void Logger::Write(int level, const std::source_location& loc, std::string_view line) {
  if (!Enabled(level)) return;
  std::string escaped;
  if (std::any_of(line.begin(), line.end(), [](char c) { return Controls(static_cast<unsigned char>(c)); })) {
    escaped = EscapedLine(line);
    line = escaped;
  }
  // Warnings and errors are written at once, but a run's warnings; the rest
  // within kFlushDelay.
  WarningRun* run = level == kLevelWarning && tls_run && &tls_run->log_ == this ? tls_run : nullptr;
  const bool now = level <= kLevelWarning && !run;
  {
    utils::ReaderLock lock(current_->write_mu);
    try {
      current_->logger->log(spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()},
                            ToSpdlog(level), line);
      if (now) current_->logger->flush();
    } catch (...) {
      // A failing output must not take its caller down.
    }
  }
  if (now) return;
  if (run) run->owed_ = true;
  // Set before the flush that clears it: a line written after a flush began
  // arms the next one.
  if (!current_->armed.exchange(true, std::memory_order_acq_rel)) ArmFlush();
}

utils::Status Logger::AddOutputLocked(std::string_view kind, std::string_view setting) {
  for (const Output& o : outputs_) {
    if (o.kind == kind) return utils::Fail("logs: duplicate output \"" + std::string(kind) + "\"");
  }
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (kind == "console") {
    sink = console_sink_;
  } else if (kind == "file") {
    auto parsed = nlohmann::json::parse(setting, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("filename") ||
        !parsed["filename"].is_string() || parsed["filename"].get<std::string>().empty()) {
      return utils::Fail(kErrFileNeedsName);
    }
    const std::string path = parsed["filename"].get<std::string>();
    if (parsed.contains("perm")) {
      auto made = MakeFileWithMode(path, parsed["perm"]);
      if (!made) return made;
    }
    try {
      sink = std::make_shared<FileSink>(path);
    } catch (const std::exception& e) {
      return utils::Fail(std::string("logs: ") + e.what());
    }
    sink->set_pattern(kPattern);
  } else {
    return utils::Fail("logs: unknown output \"" + std::string(kind) + "\"");
  }
  outputs_.push_back(Output{std::string(kind), std::string(setting)});
  output_sinks_.push_back(std::move(sink));
  RebuildLocked();
  return {};
}

utils::Status Logger::GlobalInit(std::string_view kind, std::string_view setting, std::string_view level,
                                 int64_t /*length*/) {
  utils::Status added;
  {
    utils::MutexLock lock(mu_);
    const bool output_changes = !last_log_path_.empty() && !setting.empty() && last_log_path_ != setting;
    last_log_path_ = std::string(setting);
    if (!made_) {
      made_ = true;
    } else if (output_changes) {
      // The level belongs to the logger, not to its outputs: it survives.
      outputs_.clear();
      output_sinks_.clear();
      RebuildLocked();
      (void)AddOutputLocked("console", "");
    }
    added = AddOutputLocked(kind, setting);
  }
  if (!added) {
    Error("Log.SetLogger err:{}", added.error().message());
    return added;
  }
  for (const LevelName& n : kLevelNames) {
    if (n.text == level) {
      SetLevel(n.level);
      return {};
    }
  }
  return utils::Fail(kErrUnprocessedLevel);
}

utils::Status Logger::AddOutput(std::string_view kind, std::string_view setting) {
  utils::MutexLock lock(mu_);
  return AddOutputLocked(kind, setting);
}

bool Logger::RemoveOutput(std::string_view kind) {
  utils::MutexLock lock(mu_);
  for (size_t i = 0; i < outputs_.size(); ++i) {
    if (outputs_[i].kind != kind) continue;
    outputs_.erase(outputs_.begin() + static_cast<std::ptrdiff_t>(i));
    output_sinks_.erase(output_sinks_.begin() + static_cast<std::ptrdiff_t>(i));
    RebuildLocked();
    return true;
  }
  return false;
}

void Logger::ResetOutputs() {
  utils::MutexLock lock(mu_);
  outputs_.clear();
  output_sinks_.clear();
  RebuildLocked();
}

void Logger::SetLogPath(const std::string& path) {
  utils::JsonWriter w;
  w.BeginObject().Key("filename").String(path).EndObject();
  (void)GlobalInit("file", w.str(), "", 1000);
}

Logger& Log() {
  static Logger* const log = [] {
    auto* l = new Logger();  // lives as long as the process; never destroyed
    (void)l->GlobalInit("console", "", "debug", 1);
    // A normal exit writes what the outputs still hold.
    std::atexit([] { Log().Flush(); });
    return l;
  }();
  return *log;
}

utils::Status GlobalInit(std::string_view kind, std::string_view setting, std::string_view level, int64_t length) {
  return Log().GlobalInit(kind, setting, level, length);
}

void SetLogPath(const std::string& path) { Log().SetLogPath(path); }

}  // namespace rive2duraz::engine
