// The key store's results: a value or the shared `utils::ERROR` record (a
// numeric code and a message, 0 meaning success), and the helpers every
// key-store layer uses to fail with a key-store code or with code 2.
//
// Plain values: safe to copy and share between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "utils/error_code.h"

namespace keystore::v2::config {

using utils::ERROR;
using utils::ERROR_CODE_success;
using utils::ERROR_CODE_system_error_remote;
using utils::ERROR_CODE_system_error_self;

// A result carrying a value or a failed record.
template <typename T>
using CodeResult = std::expected<T, ERROR>;
using CodeStatus = std::expected<void, ERROR>;

// A key-store code with an empty message: its text stands in the registry.
inline std::unexpected<ERROR> FailCode(uint64_t code) { return std::unexpected<ERROR>(ERROR{code, {}}); }
inline std::unexpected<ERROR> FailCode(uint64_t code, std::string_view msg) {
  return std::unexpected<ERROR>(ERROR{code, std::string(msg)});
}
// Code 2 with the text of a failed library or system call.
inline std::unexpected<ERROR> FailSys(std::string_view text) {
  return std::unexpected<ERROR>(ERROR{ERROR_CODE_system_error_self, std::string(text)});
}

}  // namespace keystore::v2::config
