// Time texts in local time: a compact stamp for naming background runs and
// a readable date-time for records.
//
// Safe to call from any thread (the zone is read through localtime_r).
#pragma once

#include <cstdint>
#include <string>

#include "utils/clock.h"

namespace utils {

// The clock's local time as YYYYMMDDhhmmss followed by nine fixed '9's:
// 23 characters. The nines are literal, not the fraction of the second.
std::string TimeFormatToNanosecondStr(const Clock& clock = RealClock());

// Unix seconds as local "YYYY-MM-DD hh:mm:ss" (19 characters, 24-hour
// clock). Empty when the C library cannot represent the time.
std::string FormatTimeToSecond(int64_t now);

}  // namespace utils
