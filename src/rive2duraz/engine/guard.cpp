#include "rive2duraz/engine/guard.h"

#include <iostream>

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
  utils::PrintPanicStack(std::cout);
  std::cout.flush();
  // The thrower's frames are gone once the failure is caught; the one frame
  // that still tells which task failed is where the guard was set up.
  Log().Error("{} frame :[func:{},file:{},line:{}]\n", 0, started_at.function_name(), started_at.file_name(),
              started_at.line());
}

void ReportCaughtFailure() {
  utils::PrintPanicStack(std::cout);
  std::cout.flush();
  Log().Error("{}", CurrentFailureText());
}

}  // namespace rive2duraz::engine
