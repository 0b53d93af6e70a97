#include "utils/time_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace utils {
namespace time_text_test {
namespace {

class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : t_(t) {}
  std::chrono::system_clock::time_point Now() const override { return t_; }
  void SleepFor(std::chrono::nanoseconds d) override {
    t_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  std::chrono::system_clock::time_point t_;
};

// Pins the process's zone for one test, so local time is known.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::chrono::system_clock::time_point At(int64_t unix_seconds, int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

struct Case {
  const char* tz;
  int64_t unix_seconds;
  const char* want_stamp;
  const char* want_text;
};

// Dates checked with `date -u -d @<seconds>`; "IST-5:30" is five and a half
// hours east of UTC, so the local time must differ from UTC.
const Case kCases[] = {
    {"UTC0", 0, "19700101000000999999999", "1970-01-01 00:00:00"},
    {"UTC0", 1700000000, "20231114221320999999999", "2023-11-14 22:13:20"},
    {"IST-5:30", 0, "19700101053000999999999", "1970-01-01 05:30:00"},
    {"IST-5:30", 1700000000, "20231115034320999999999", "2023-11-15 03:43:20"},
    {"UTC0", 951782400, "20000229000000999999999", "2000-02-29 00:00:00"},
};

TEST(TimeTextTest, TimeFormatToNanosecondStr) {
  for (const Case& c : kCases) {
    ScopedZone zone(c.tz);
    // The fraction of the second never shows: the nines are fixed.
    const FixedClock clock(At(c.unix_seconds, 123456789));
    EXPECT_EQ(TimeFormatToNanosecondStr(clock), c.want_stamp) << c.tz << " " << c.unix_seconds;
  }
}

TEST(TimeTextTest, FormatTimeToSecond) {
  for (const Case& c : kCases) {
    ScopedZone zone(c.tz);
    EXPECT_EQ(FormatTimeToSecond(c.unix_seconds), c.want_text) << c.tz << " " << c.unix_seconds;
  }
}

TEST(TimeTextTest, RealClockStampHasTheFixedShape) {
  const std::string s = TimeFormatToNanosecondStr();
  ASSERT_EQ(s.size(), 23u);
  EXPECT_EQ(s.substr(14), "999999999");
}

}  // namespace
}  // namespace time_text_test
}  // namespace utils
