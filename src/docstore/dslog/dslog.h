// The document store's log calls. Every line goes to the process's plain
// standard log (utils::StdLog): verbose lines only while `VerboseLog` is on,
// notices always, critical lines once per distinct text (the history of
// texts is emptied whenever it grows beyond 100).
//
// Safe to call from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace docstore::dslog {

// Off; nothing in the system turns it on. Tests may.
inline std::atomic<bool> VerboseLog{false};
inline constexpr size_t limitCritHistory = 100;

void WriteLine(const std::string& line);
// Writes line unless it is in the critical history; see the header.
void CritNoRepeatLine(const std::string& line);
// Texts now in the critical history, for tests.
size_t CritHistorySize();

template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  if (VerboseLog.load(std::memory_order_relaxed)) WriteLine(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void Noticef(fmt::format_string<Args...> f, Args&&... args) {
  WriteLine(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void CritNoRepeat(fmt::format_string<Args...> f, Args&&... args) {
  CritNoRepeatLine(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the line; the caller then gives up its operation and reports the
// same text as its failure (a store never ends the process).
template <typename... Args>
std::string Panicf(fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  WriteLine(line);
  return line;
}

}  // namespace docstore::dslog
