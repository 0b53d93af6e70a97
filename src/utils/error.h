// Error values shared by every module.
//
// An `Error` is a text with an identity. Package error values are constants
// built once (`inline const Error kErrX{"text"}`); every copy of a constant
// shares its identity, so callers compare them with `==` the way they would
// compare sentinel values. Errors made at run time (wrapping a system error's
// text) have an identity of their own and never equal a constant.
//
// `Error` is an immutable value: safe to copy and share between threads.
#pragma once

#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace utils {

class Error {
 public:
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  explicit Error(const char* text) : Error(std::string(text)) {}
  // An error that wraps `cause`: `text` already prints the cause's text, and
  // Is() still finds the cause (and whatever it wraps).
  Error(std::string text, const Error& cause)
      : text_(std::make_shared<const std::string>(std::move(text))), cause_(std::make_shared<const Error>(cause)) {}

  const std::string& message() const { return *text_; }

  // Identity, not text: two run-time errors with equal texts differ.
  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

  // For tests and log lines that care about the text only.
  bool SameText(const Error& other) const { return *text_ == *other.text_; }

  // This error, or one it wraps, is `target`.
  bool Is(const Error& target) const {
    for (const Error* e = this; e; e = e->cause_.get()) {
      if (*e == target) return true;
    }
    return false;
  }

  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

 private:
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<const Error> cause_;  // none unless wrapping
};

template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected<Error>(e); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace utils
