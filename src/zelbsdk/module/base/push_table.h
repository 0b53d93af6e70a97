// The push-command table of message 14000: one handler per push command,
// filed when the process starts and looked up by the push intake.
//
// Safe to share between threads: filing takes the write lock, look-up the
// read lock. A second filing for a command replaces the first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "utils/error.h"

namespace zelbsdk::module::base {

// Takes a push's body bytes; an error value is logged by the intake.
using RevMsgHandler = std::function<::utils::Status(std::span<const uint8_t> body)>;

inline const ::utils::Error kErrNoHandler{"f 不能为空"};

// kErrNoHandler for an empty handler, which files nothing.
::utils::Status RegisterRevMsgHandler(uint64_t cmd, RevMsgHandler handler);

// The handler filed for `cmd`, if any.
std::optional<RevMsgHandler> FindRevMsgHandler(uint64_t cmd);

}  // namespace zelbsdk::module::base
