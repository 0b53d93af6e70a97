// The key store's results: a value or the shared `utils::ERROR` record (a
// numeric code and a message, 0 meaning success), and the helpers every
// key-store layer uses to fail with a key-store code or with code 2.
//
// Plain values: safe to copy and share between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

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
// A value that comes back together with its record also when the operation
// failed: the index -1 of a failed creation, or the keystore chosen in
// memory although writing that choice to the file failed.
template <typename T>
class WithCode {
 public:
  WithCode(T value, ERROR err = {}) : value_(std::move(value)), err_(std::move(err)) {}

  bool has_value() const { return err_.CheckSuccess(); }
  explicit operator bool() const { return has_value(); }
  const T& value() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }
  const ERROR& error() const { return err_; }

 private:
  T value_;
  ERROR err_;
};

// Code 2 with the text of a failed library or system call.
inline std::unexpected<ERROR> FailSys(std::string_view text) {
  return std::unexpected<ERROR>(ERROR{ERROR_CODE_system_error_self, std::string(text)});
}

}  // namespace keystore::v2::config
