// A queued line logger of the transport: entries go into a queue of 10000
// and one consumer task formats each ("2006-01-02 15:04:05.000 [I] text")
// and writes it to standard output and/or a file by the output mode.
// `NLog()` is the process's one queue; nothing in the node feeds it.
//
// `LogQueue` is safe to share between threads (many producers, its one
// consumer). `tracefile` may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/sync.h"

namespace rive2duraz::engine {

enum LogMode : int { LOG_default = 0, LOG_console = 1, LOG_file = 2, LOG_console_and_file = 3 };

inline constexpr int log_level_info = 1;
inline constexpr int log_level_debug = 2;
inline constexpr int log_level_warning = 3;
inline constexpr int log_level_error = 4;

inline constexpr size_t kLogQueueLength = 10000;

struct LogOne {
  std::chrono::system_clock::time_point date;
  int logLevel = log_level_info;
  int t = LOG_default;  // 0: the queue's mode
  std::string format;   // "{}" placeholders
  std::vector<std::string> content;
};

class LogQueue {
 public:
  LogQueue(int mode, std::string filepath) : t_(mode), filepath_(std::move(filepath)), queue_(kLogQueueLength) {}

  // Queues an entry; false when the queue is full or stopped.
  bool Add(LogOne entry);
  // Formats one entry and writes it by its mode.
  void pro(const LogOne& entry);
  // The consumer: takes entries one at a time until Stop.
  void waite();
  // Ends the consumer once the queued entries are written (tests).
  void Stop() { queue_.Close(); }

  // The line of an entry, line feed included.
  static std::string FormatLine(const LogOne& entry);
  static const char* LevelTag(int level);

 private:
  const int t_;
  const std::string filepath_;
  utils::BoundedQueue<LogOne> queue_;
};

// A queue with its consumer task started.
std::shared_ptr<LogQueue> NewLog(int mode, std::string filepath);

// The process's queue: console mode, "log.txt" of the working directory.
LogQueue& NLog();

// Appends text to the file (created 0644 when absent); errors are ignored.
void tracefile(const std::string& path, const std::string& text);

}  // namespace rive2duraz::engine
