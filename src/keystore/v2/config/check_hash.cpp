#include "keystore/v2/config/check_hash.h"

#include <cstdio>

#include "keystore/v1/crypto/hash.h"

namespace keystore::v2::config {
namespace {

// Fixed-point text with up to three decimals, trailing zeros dropped.
std::string Scaled(int64_t ns, int64_t unit, const char* suffix) {
  int64_t whole = ns / unit;
  int64_t frac = (ns % unit) * 1000 / unit;
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, 3 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + suffix;
}

}  // namespace

utils::Result<std::string> GetCheckHashByRounds(std::string_view password, std::string_view salt, uint64_t rounds) {
  return v1::crypto::Pbkdf2HmacSha256(password, salt, rounds, kCheckHashSize);
}

uint64_t CalibratedRounds(int64_t elapsed_ns) {
  int64_t t = elapsed_ns < kMinTimingRunNs ? kMinTimingRunNs : elapsed_ns;
  if (t >= kCalibrationTargetNs) return roundsDefault;
  return (static_cast<uint64_t>(kCalibrationTargetNs / t) + 1) * roundsDefault;
}

const Calibration& DefaultCalibration() {
  static const Calibration cal{
      [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()); },
      GetCheckHashByRounds,
      [](std::string_view line) { std::printf("%.*s\n", static_cast<int>(line.size()), line.data()); },
      std::nullopt,
  };
  return cal;
}

utils::Result<CheckHash> GetCheckHashForDifficult(std::string_view password, std::string_view salt,
                                                  const Calibration& cal) {
  if (cal.fixed_rounds) {
    auto h = cal.hash(password, salt, *cal.fixed_rounds);
    if (!h) return utils::Fail(h.error());
    return CheckHash{*cal.fixed_rounds, std::move(*h)};
  }
  auto start = cal.monotonic_now();
  auto first = cal.hash(password, salt, roundsDefault);
  int64_t t = (cal.monotonic_now() - start).count();
  if (t <= 0) t = 1;
  cal.print("x: " + DurationText(t));
  if (!first) return utils::Fail(first.error());
  uint64_t rounds = CalibratedRounds(t);
  if (rounds == roundsDefault) return CheckHash{rounds, std::move(*first)};
  auto again = cal.hash(password, salt, rounds);
  if (!again) return utils::Fail(again.error());
  return CheckHash{rounds, std::move(*again)};
}

utils::Result<CheckHash> GetCheckHashForEasy(std::string_view password, std::string_view salt) {
  auto h = GetCheckHashByRounds(password, salt, 1);
  if (!h) return utils::Fail(h.error());
  return CheckHash{1, std::move(*h)};
}

utils::Result<bool> ValidateCheckHash(std::string_view password, std::string_view stored, std::string_view salt,
                                      uint64_t rounds) {
  auto h = GetCheckHashByRounds(password, salt, rounds);
  if (!h) return utils::Fail(h.error());
  return v1::crypto::ConstantTimeEqual(stored, *h);
}

std::string DurationText(int64_t ns) {
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return Scaled(ns, 1000, "µs");
  if (ns < 1000000000) return Scaled(ns, 1000000, "ms");
  return Scaled(ns, 1000000000, "s");
}

}  // namespace keystore::v2::config
