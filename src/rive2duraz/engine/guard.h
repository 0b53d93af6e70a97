// Failure guards of the transport's tasks: a failure (an exception) that
// escapes a task's body is stopped, printed as one line on standard output
// and logged, and ends only that task; the process goes on.
//
// The guards keep no state and may run on any thread.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <utility>

namespace rive2duraz::engine {

// The text form of the failure currently being handled.
std::string CurrentFailureText();

// Reports the failure being handled: the line on standard output, then the
// frames of the failing code, depths 0 to 9, at error level in the
// overlay's log (the guarded task's start when none were recorded).
void ReportTaskFailure(const std::source_location& started_at);

// Runs f as the body of a session task, reader, packet handler or accept
// handler.
template <typename F>
void PrintPanicStack(F&& f, const std::source_location& started_at = std::source_location::current()) noexcept {
  try {
    std::forward<F>(f)();
  } catch (...) {
    ReportTaskFailure(started_at);
  }
}

// Reports a failure caught by the send queue's guard: the line on standard
// output and its text at error level.
void ReportCaughtFailure();

// Empty work, kept for the chain's multicast tasks, which mark their work
// with them.
inline void AddRuntime(const std::string& /*file*/, int /*line*/, const std::string& /*task_id*/) {}
inline void DelRuntime(const std::string& /*file*/, int /*line*/, const std::string& /*task_id*/) {}

}  // namespace rive2duraz::engine
