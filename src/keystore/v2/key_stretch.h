// How the key store stretches passwords: the calibrated check hash of a new
// password and every PBKDF2 run with stored rounds go through one object, so
// tests can use a few rounds and count the slow runs.
//
// A KeyStretch is read only after construction: safe to share between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "keystore/v2/config/check_hash.h"
#include "utils/error.h"

namespace keystore::v2 {

struct KeyStretch {
  // Rounds and hash of a newly set password.
  config::Calibration calibration = config::DefaultCalibration();
  // PBKDF2-HMAC-SHA256 with stored rounds (the slow checks).
  std::function<utils::Result<std::string>(std::string_view, std::string_view, uint64_t)> slow =
      config::GetCheckHashByRounds;
};

// The real calibration and hash.
std::shared_ptr<const KeyStretch> DefaultKeyStretch();

// PBKDF2-HMAC-SHA256(password, salt, 1, 32): the AES key of what the password
// protects and its one-round check hash.
utils::Result<std::string> OneRoundKey(std::string_view password, std::string_view salt);

}  // namespace keystore::v2
