// The fault guard of a token's BuildTx and SignTx: an exception escaping
// the operation is stopped, logged once at error level with the caller's
// frames, and returned as an error of its text; the process goes on.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "utils/error.h"

namespace zelbwallet::wallet::coins {

// The log entry of a caught fault: the star lines, the fault's text and up
// to 20 frames from the guard's caller.
std::string GlobalErrorEntry(std::string_view fault);
// Logs GlobalErrorEntry(fault) and returns the error of the fault's text.
utils::Error CatchGlobalError(std::string_view fault);

template <class F>
auto Guarded(F&& op) -> decltype(op()) {
  try {
    return std::forward<F>(op)();
  } catch (const std::exception& e) {
    return utils::Fail(CatchGlobalError(e.what()));
  } catch (...) {
    return utils::Fail(CatchGlobalError("unknown fault"));
  }
}

}  // namespace zelbwallet::wallet::coins
