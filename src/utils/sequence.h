// The process-wide sequence counter from which send queues and routed
// messages draw their numbers.
//
// Safe to call from any thread.
#pragma once

#include <cstdint>

namespace utils {

// The next number: 1 on the first call, then 2, 3, ...; no two calls, on any
// threads, return the same value.
uint64_t GetAccNumber();

}  // namespace utils
