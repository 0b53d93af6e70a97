// The key store's Base58: the program-wide codec (same alphabet, leading
// zeros and invalid characters) plus Base58Check for versioned payloads.
//
// Pure functions without shared state: safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace keystore::v2::base58 {

std::string Encode(std::string_view bytes);
std::string Decode(std::string_view text);

// version, payload, first 4 bytes of SHA-256(SHA-256(version, payload)): the
// raw bytes and their text.
std::string CheckBytes(uint8_t version, std::string_view payload);
std::string CheckEncode(uint8_t version, std::string_view payload);

struct CheckDecoded {
  uint8_t version = 0;
  std::string payload;
};
inline const utils::Error& kErrChecksum = ::utils::ErrorConstant("checksum error");
inline const utils::Error& kErrInvalidFormat = ::utils::ErrorConstant("invalid format: version and/or checksum bytes missing");
utils::Result<CheckDecoded> CheckDecode(std::string_view text);

}  // namespace keystore::v2::base58
