// Password check hashes of the key store: PBKDF2-HMAC-SHA256 of a password
// and a keystore's salt, with rounds calibrated on the machine that sets the
// password so that one check costs about half a second.
//
// Pure functions; a Calibration is read only. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace keystore::v2::config {

// Rounds of the timing run and the smallest calibrated count.
inline constexpr uint64_t roundsDefault = 10000;
inline constexpr int64_t kCalibrationTargetNs = 500000000;
// A timing run is never taken as shorter than this: a clock that reports 0 ns
// would otherwise ask for about 5e12 rounds and hang keystore creation.
inline constexpr int64_t kMinTimingRunNs = 1000000;
inline constexpr size_t kCheckHashSize = 32;

struct CheckHash {
  uint64_t rounds = 0;
  std::string hash;  // 32 bytes
};

// The shared PBKDF2 step: 32 bytes.
utils::Result<std::string> GetCheckHashByRounds(std::string_view password, std::string_view salt, uint64_t rounds);

// Rounds for a timing run of `elapsed_ns` over roundsDefault rounds: 10000
// from the target on, else (target div t + 1) * 10000, t clamped to
// kMinTimingRunNs.
uint64_t CalibratedRounds(int64_t elapsed_ns);

// What calibration reads and computes; tests replace the clock and the hash.
struct Calibration {
  std::function<std::chrono::nanoseconds()> monotonic_now;
  std::function<utils::Result<std::string>(std::string_view, std::string_view, uint64_t)> hash;
  // Receives the informational "x: <duration>" line.
  std::function<void(std::string_view)> print;
  // When set, no timing run: the hash is computed once with these rounds
  // (tests of the layers above use a few rounds instead of half a second).
  std::optional<uint64_t> fixed_rounds;
};
// Steady clock, GetCheckHashByRounds, standard output.
const Calibration& DefaultCalibration();

// Calibrated rounds and the hash computed with them. On a failed computation
// the error is returned.
utils::Result<CheckHash> GetCheckHashForDifficult(std::string_view password, std::string_view salt,
                                                  const Calibration& cal = DefaultCalibration());
// Rounds 1: the same 32 bytes as the AES key made from this password and salt.
utils::Result<CheckHash> GetCheckHashForEasy(std::string_view password, std::string_view salt);
// True when the password's hash with these salt and rounds equals `stored`
// (length included). Stored rounds are used as they are.
utils::Result<bool> ValidateCheckHash(std::string_view password, std::string_view stored, std::string_view salt,
                                      uint64_t rounds);

// "850µs", "12.5ms", "1.2s": the duration text of the timing line.
std::string DurationText(int64_t ns);

}  // namespace keystore::v2::config
