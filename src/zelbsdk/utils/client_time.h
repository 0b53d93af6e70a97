// Client time: network time in Unix nanoseconds that never repeats and never
// goes back within the process; message versions and client times use it.
//
// Safe from any thread: calls are serialised by one process-wide mutex.
#pragma once

#include <cstdint>

#include "utils/clock.h"

namespace zelbsdk::utils {

// The source of network time (local clock plus the time-sync offset). The
// real clock until the start-up sets the network time; the clock must live
// as long as the process.
void SetNetworkClock(const ::utils::Clock* clock);
const ::utils::Clock& NetworkClock();

// The network time in Unix nanoseconds, or the last value handed out plus 1
// when the network time has not passed it.
int64_t GetClientTime();

}  // namespace zelbsdk::utils
