#include "rive2duraz/engine/log_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <fmt/args.h>
#include <fmt/format.h>

#include "utils/task_pool.h"

namespace rive2duraz::engine {

const char* LogQueue::LevelTag(int level) {
  switch (level) {
    case log_level_info:
      return " [I] ";
    case log_level_debug:
      return " [D] ";
    case log_level_warning:
      return " [W] ";
    case log_level_error:
      return " [E] ";
    default:
      return " [?] ";
  }
}

std::string LogQueue::FormatLine(const LogOne& entry) {
  using namespace std::chrono;
  const time_t secs = system_clock::to_time_t(entry.date);
  const auto millis = duration_cast<milliseconds>(entry.date.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string text;
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  for (const auto& c : entry.content) args.push_back(c);
  try {
    text = fmt::vformat(entry.format, args);
  } catch (const fmt::format_error&) {
    text = entry.format;  // a malformed format is written as it stands
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}{}{}\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis < 0 ? millis + 1000 : millis, LevelTag(entry.logLevel),
                     text);
}

bool LogQueue::Add(LogOne entry) {
  return queue_.TryPush(std::move(entry)) == utils::BoundedQueue<LogOne>::PushResult::kOk;
}

void LogQueue::pro(const LogOne& entry) {
  const std::string line = FormatLine(entry);
  const int mode = entry.t == LOG_default ? t_ : entry.t;
  if (mode == LOG_file) {
    tracefile(filepath_, line);
  } else if (mode == LOG_console_and_file) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    tracefile(filepath_, line);
  }
}

void LogQueue::waite() {
  while (auto entry = queue_.Pop()) pro(*entry);
}

std::shared_ptr<LogQueue> NewLog(int mode, std::string filepath) {
  auto q = std::make_shared<LogQueue>(mode, std::move(filepath));
  utils::RunGuarded([q] { q->waite(); });
  return q;
}

LogQueue& NLog() {
  static const auto* const q = new std::shared_ptr<LogQueue>(NewLog(LOG_console, "log.txt"));  // lives for the process
  return **q;
}

void tracefile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace rive2duraz::engine
