#include "zelbstorage/global/cloud_log.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "utils/json_writer.h"

namespace zelbstorage::global {
namespace {

// The levelled logger behind Log after start-up: the overlay's levelled
// logger (its own instance, not the overlay's) with a prefix and the
// caller switch on top.
class StorageLog final : public CloudLogInterface {
 public:
  explicit StorageLog(std::shared_ptr<spdlog::sinks::sink> console) : logger_(std::move(console)) {}

  utils::Status SetLogger(std::string_view adapterName, std::span<const std::string> configs) override {
    std::string setting;
    for (const std::string& c : configs) setting += c;
    return logger_.AddOutput(adapterName, setting);
  }
  utils::Status DelLogger(std::string_view adapterName) override {
    if (logger_.RemoveOutput(adapterName)) return {};
    return utils::Fail("logs: no output \"" + std::string(adapterName) + "\" to remove");
  }
  void SetLevel(int level) override { logger_.SetLevel(level); }
  int GetLevel() const override { return logger_.Level(); }
  void SetLogFuncCallDepth(int depth) override { depth_.store(depth, std::memory_order_relaxed); }
  int GetLogFuncCallDepth() const override { return depth_.load(std::memory_order_relaxed); }
  void EnableFuncCallDepth(bool enable) override { with_caller_.store(enable, std::memory_order_relaxed); }
  void SetPrefix(std::string prefix) override {
    std::lock_guard lock(mu_);
    prefix_ = std::move(prefix);
  }
  // Every line reaches its outputs before the level operation returns (the
  // overlay's logger may hold its lower levels back a moment; this one does
  // not).
  void Flush() override { logger_.Flush(); }
  void Close() override { logger_.ResetOutputs(); }
  void Reset() override { logger_.ResetOutputs(); }
  bool Enabled(int level) const override { return logger_.Enabled(level); }

  void Write(int level, const std::source_location& loc, std::string_view message) override {
    std::string line;
    {
      std::lock_guard lock(mu_);
      if (!prefix_.empty()) line = prefix_ + " ";
    }
    line += message;
    // A default location prints no file and line.
    logger_.Write(level, with_caller_.load(std::memory_order_relaxed) ? loc : std::source_location(), line);
    logger_.Flush();
  }

 private:
  rive2duraz::engine::Logger logger_;
  std::atomic<int> depth_{0};
  std::atomic<bool> with_caller_{false};
  std::mutex mu_;
  std::string prefix_;  // guarded by mu_
};

std::atomic<CloudLogInterface*>& Current() {
  static LogDefaultItem* const initial = new LogDefaultItem();  // lives as long as the process
  static std::atomic<CloudLogInterface*> current{initial};
  return current;
}

}  // namespace

void LogDefaultItem::Write(int /*level*/, const std::source_location& /*loc*/, std::string_view message) {
  std::string line(message);
  line += "\r\n";
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

CloudLogInterface& Log() { return *Current().load(std::memory_order_acquire); }

std::string StorageLogPath(std::string_view dir) {
  std::string d(dir);
  std::replace(d.begin(), d.end(), '\\', '/');
  return (std::filesystem::path(d) / kLogFileName).lexically_normal().generic_string();
}

std::unique_ptr<CloudLogInterface> NewStorageLog(std::string_view dir, int level,
                                                 std::shared_ptr<spdlog::sinks::sink> console) {
  auto log = std::make_unique<StorageLog>(std::move(console));
  log->EnableFuncCallDepth(true);
  const std::string path = StorageLogPath(dir);
  (void)log->SetLogger("console", {});

  utils::JsonWriter w;
  w.BeginObject().Key("filename").String(path).Key("perm").String("0644").EndObject();
  const std::string file_config = w.Take();
  if (auto added = log->SetLogger("file", std::span(&file_config, 1)); !added) {
    // The log still reaches the console; say why the file stays empty.
    log->Error("storagelog file output {}: {}", path, added.error().message());
    return log;
  }
  const int set = level == 0 ? LevelError : level;
  log->SetLevel(set);
  log->Error("storagelog level={}", set);
  return log;
}

void InitLogBySdk(std::string_view dir, int level) {
  std::unique_ptr<CloudLogInterface> next = NewStorageLog(dir, level);
  // Every logger made stays alive: callers may still hold a reference to
  // one that was replaced.
  static std::mutex mu;
  static auto* const made = new std::vector<std::unique_ptr<CloudLogInterface>>();  // guarded by mu
  std::lock_guard lock(mu);
  Current().store(next.get(), std::memory_order_release);
  made->push_back(std::move(next));
}

}  // namespace zelbstorage::global
