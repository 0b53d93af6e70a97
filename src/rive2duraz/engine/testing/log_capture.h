// Reads what the process-wide logger writes, for tests that check log lines.
// Safe to share between threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "rive2duraz/engine/log.h"

namespace rive2duraz::engine::testing {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string Text() {
    // base_sink holds this same mutex while it calls sink_it_, so the copy cannot catch a
    // half-written line.
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    text_.append(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::string text_;  // guarded by mutex_
};

class LogCapture {
 public:
  // Lines logged before construction or after destruction are not captured, so create it ahead of
  // the code under test.
  LogCapture() : sink_(std::make_shared<CaptureSink>()) { Log().AddCapture(sink_); }
  ~LogCapture() { Log().RemoveCapture(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() { return sink_->Text(); }
  int Count(const std::string& needle) {
    const std::string hay = Text();
    int n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace rive2duraz::engine::testing
