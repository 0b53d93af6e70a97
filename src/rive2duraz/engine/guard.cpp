#include "rive2duraz/engine/guard.h"

#include <cstdio>

#include "rive2duraz/engine/log.h"

namespace rive2duraz::engine {

std::string CurrentFailureText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown failure";
  }
}

namespace {
void PrintLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace

void ReportTaskFailure(const std::source_location& started_at) {
  PrintLine(CurrentFailureText());
  // The thrower's frames are gone once the failure is caught; the one frame
  // that still tells which task failed is where the guard was set up.
  Log().Error("{} frame :[func:{},file:{},line:{}]\n", 0, started_at.function_name(), started_at.file_name(),
              started_at.line());
}

void ReportCaughtFailure() {
  const std::string text = CurrentFailureText();
  PrintLine(text);
  Log().Error("{}", text);
}

}  // namespace rive2duraz::engine
