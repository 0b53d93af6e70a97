// The key store's result record: a numeric code and a message, 0 meaning
// success, plus the results and helpers every key-store layer returns.
//
// STAND-IN: the shared `utils::ERROR` record and its code registry have not
// landed yet. Replace `ERROR` below by `using ERROR = utils::ERROR;` and the
// registry in codes.cpp by the shared one when they do.
//
// Plain values: safe to copy and share between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace keystore::v2::config {

inline constexpr uint64_t ERROR_CODE_success = 0;
inline constexpr uint64_t ERROR_CODE_system_error_remote = 1;
inline constexpr uint64_t ERROR_CODE_system_error_self = 2;

struct ERROR {
  uint64_t Code = ERROR_CODE_success;
  std::string Msg;

  bool CheckSuccess() const { return Code == ERROR_CODE_success; }
  bool CheckFail() const { return !CheckSuccess(); }
  friend bool operator==(const ERROR&, const ERROR&) = default;
};

inline ERROR NewErrorSuccess() { return {}; }
// Code 2 with the text of a failed library or system call.
inline ERROR NewErrorSysSelf(std::string_view text) { return {ERROR_CODE_system_error_self, std::string(text)}; }

// A result carrying a value or a failed record.
template <typename T>
using CodeResult = std::expected<T, ERROR>;
using CodeStatus = std::expected<void, ERROR>;

// A key-store code with an empty message: its text stands in the registry.
inline std::unexpected<ERROR> FailCode(uint64_t code) { return std::unexpected<ERROR>(ERROR{code, {}}); }
inline std::unexpected<ERROR> FailCode(uint64_t code, std::string_view msg) {
  return std::unexpected<ERROR>(ERROR{code, std::string(msg)});
}
inline std::unexpected<ERROR> FailSys(std::string_view text) {
  return std::unexpected<ERROR>(NewErrorSysSelf(text));
}

}  // namespace keystore::v2::config
