// The numeric result record `ERROR` {code, message} and the process-wide
// registry in which every package registers its codes once, at start.
//
// `ERROR` is a plain value without locks (copy it, one owner per thread);
// the registry functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

// Codes of this package; registered with their texts before any other code.
inline constexpr uint64_t ERROR_CODE_success = 0;
inline constexpr uint64_t ERROR_CODE_system_error_remote = 1;
// Wraps a failed system call, read, decode or write of the own node together
// with that failure's text.
inline constexpr uint64_t ERROR_CODE_system_error_self = 2;

struct ERROR {
  uint64_t Code = 0;
  std::string Msg;

  // The JSON text {"c":<code>,"m":"<msg>"}; both keys always written.
  std::string String() const;
  // The same text: the record's text wherever it stands as an error.
  std::string Error() const { return String(); }
  utils::Error ToError() const { return utils::Error(String()); }
  // Lets a record go wherever an error value is expected (`Fail(rec)`).
  operator utils::Error() const { return ToError(); }

  bool CheckSuccess() const { return Code == ERROR_CODE_success; }
  bool CheckFail() const { return !CheckSuccess(); }

  // The encoding of the protocol-buffer record go_protos.ERROR holding the
  // same code and message. Defined with the generated records (library
  // utils_protos), so utils itself does not depend on them.
  Result<std::string> Proto() const;

  friend bool operator==(const ERROR&, const ERROR&) = default;
};

// The text of a record that may be missing: "null" for none.
std::string String(const ERROR* e);

ERROR NewErrorSuccess();
// A code-2 record carrying err's text.
ERROR NewErrorSysSelf(const utils::Error& err);

// Stores desc under code if the code is new. A repeat keeps the first text,
// logs an error line with the field "error code repeat" and returns the error
// "error code repeat:<code>". Of concurrent registrations of one code exactly
// one succeeds.
Status RegisterErrorCode(uint64_t code, std::string_view desc);

// For registrations made during a package's start: a repeat is a programming
// error, so the process stops, reporting the error on standard error.
// Returns code, so constants can be initialised from it.
uint64_t RegErrCodeExistPanic(uint64_t code, std::string_view desc);

// The text registered under code, if any.
std::optional<std::string> RegisteredErrorText(uint64_t code);

}  // namespace utils
