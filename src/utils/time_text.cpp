#include "utils/time_text.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <optional>

namespace utils {
namespace {

std::optional<std::tm> LocalTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

}  // namespace

std::string TimeFormatToNanosecondStr(const Clock& clock) {
  // floor, not truncation: a time just before the epoch is still the
  // second before it.
  const auto secs = std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch());
  const auto tm = LocalTime(secs.count());
  if (!tm) return {};
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}999999999", tm->tm_year + 1900, tm->tm_mon + 1,
                     tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
}

std::string FormatTimeToSecond(int64_t now) {
  const auto tm = LocalTime(now);
  if (!tm) return {};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm->tm_year + 1900, tm->tm_mon + 1,
                     tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
}

}  // namespace utils
