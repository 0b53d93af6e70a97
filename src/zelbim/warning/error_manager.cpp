#include "zelbim/warning/error_manager.h"

#include "keystore/v1/crypto/hash.h"
#include "rive2duraz/engine/log.h"
#include "utils/hex.h"

namespace zelbim::warning {
namespace {

int64_t UnixMillis(const utils::Clock& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.Now().time_since_epoch()).count();
}

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ErrorKey(std::string_view content) {
  const std::size_t at = content.find("error");
  return utils::HexEncode(keystore::v1::crypto::Sha256(Trim(content.substr(0, at))));
}

void ErrorManager::LogError(std::string_view type, std::string_view content) {
  const std::string key = ErrorKey(content);
  std::lock_guard lock(mu_);
  ErrorInfo& e = errors[std::string(type)][key];
  if (e.ErrorCount == 0) e.StartTime = UnixMillis(*clock_);
  ++e.ErrorCount;
  e.ErrorContent = std::string(content);
}

void ErrorManager::LogSuccess(std::string_view type, std::string_view content) {
  const std::string key = ErrorKey(content);
  std::lock_guard lock(mu_);
  auto t = errors.find(type);
  if (t == errors.end()) return;
  auto e = t->second.find(key);
  if (e == t->second.end()) return;
  e->second.LastSuccessTime = UnixMillis(*clock_);
  // No separate warning log exists; the statistics line goes to the engine's.
  auto& log = rive2duraz::engine::Log();
  log.Error("统计 log_hash:{} log_content:{} error_count:{} success_time:{}", key, content, e->second.ErrorCount,
            e->second.LastSuccessTime);
  t->second.erase(e);
  log.SetLevel(rive2duraz::engine::kLevelError);
  log.Error("WarnLog-logLevel: 3");
}

bool ErrorManager::Find(std::string_view type, std::string_view content, ErrorInfo* out) {
  const std::string key = ErrorKey(content);
  std::lock_guard lock(mu_);
  auto t = errors.find(type);
  if (t == errors.end()) return false;
  auto e = t->second.find(key);
  if (e == t->second.end()) return false;
  *out = e->second;
  return true;
}

ErrorManager& GetErrorLogManager() {
  static auto* m = new ErrorManager();
  return *m;
}

}  // namespace zelbim::warning
