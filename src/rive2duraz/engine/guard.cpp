#include "rive2duraz/engine/guard.h"

#include <iostream>
#include <string_view>

#include "rive2duraz/engine/log.h"
#include "utils/error.h"
#include "utils/task_pool.h"

namespace rive2duraz::engine {

std::string CurrentFailureText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const utils::Error& e) {
    return e.message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "null";
  } catch (...) {
    return "unknown failure";
  }
}

void ReportTaskFailure(const std::source_location& started_at) {
  bool framed = false;
  // The failing code's frames, as recorded when it threw, into the
  // overlay's own log.
  utils::PrintPanicStack(std::cout, [&](std::string_view line) {
    framed = true;
    Log().Error("{}", line);
  });
  std::cout.flush();
  // No frames recorded (a failure made without a throw): where the guard
  // was set up still tells which task failed.
  if (!framed) Log().Error("{}", utils::FormatPanicFrame(0, started_at.function_name(), started_at.file_name(),
                                                         started_at.line()));
}

void ReportCaughtFailure() {
  utils::PrintPanicStack(std::cout);
  std::cout.flush();
  Log().Error("{}", CurrentFailureText());
}

}  // namespace rive2duraz::engine
