// Error statistics: failures counted per type and content, cleared by the
// operation's next success. One process-wide table.
//
// `ErrorManager` is safe to share between threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/clock.h"

namespace zelbim::warning {

struct ErrorInfo {
  int64_t StartTime = 0;  // Unix milliseconds of the first failure
  int ErrorCount = 0;
  int64_t LastSuccessTime = 0;  // Unix milliseconds
  std::string ErrorContent;
};

// The key of an error content: the text before the first "error" (all of
// it when there is none), trimmed, as SHA-256 in lower-case hexadecimal.
std::string ErrorKey(std::string_view content);

class ErrorManager {
 public:
  explicit ErrorManager(utils::Clock* clock = &utils::RealClock()) : clock_(clock) {}

  // Counts one failure of the type and content.
  void LogError(std::string_view type, std::string_view content);
  // Clears the entry of the type and content, if any: writes the statistics
  // line, then sets the overlay engine's logger back to the error level.
  void LogSuccess(std::string_view type, std::string_view content);
  // A copy of the entry, for tests and reports.
  bool Find(std::string_view type, std::string_view content, ErrorInfo* out);

 private:
  utils::Clock* const clock_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, ErrorInfo>, std::less<>> errors;  // guarded by mu_
};

ErrorManager& GetErrorLogManager();

}  // namespace zelbim::warning
