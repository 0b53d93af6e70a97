// Process-unique numbers and the node's machine id text.
//
// Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "utils/clock.h"

namespace zelbim::tools {

// "win" and the clock's Unix time in nanoseconds as lower-case hexadecimal.
std::string NewMachineID(const utils::Clock& clock = utils::RealClock());

// The Unix time in nanoseconds, raised when needed so that every call of the
// process returns a larger value than any call before it, on any thread:
// two forwards made within one nanosecond never share a task hash.
int64_t GetUniqueIndex(const utils::Clock& clock = utils::RealClock());

}  // namespace zelbim::tools
