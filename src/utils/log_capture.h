// A log sink that keeps every line it gets, for tests that check what a
// module logs. Safe to share between threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_log.h"

namespace utils {

class CaptureSink final : public LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace utils
