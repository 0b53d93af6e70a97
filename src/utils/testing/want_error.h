// The error a table case expects: a package constant, matched by identity,
// or, for an error made at run time (its text carries a value), its text.
// A constant is kept by address: package constants live as long as the
// program, a temporary is refused.
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include "utils/error.h"

namespace utils::testutil {

struct WantError {
  WantError() = default;
  // Implicit, so that table rows name a text or a constant bare.
  WantError(const char* text) : text(text) {}                // NOLINT(google-explicit-constructor)
  WantError(std::string text) : text(std::move(text)) {}     // NOLINT(google-explicit-constructor)
  WantError(const Error& constant) : constant(&constant) {}  // NOLINT(google-explicit-constructor)
  WantError(const Error&&) = delete;

  // No error expected.
  bool none() const { return constant == nullptr && text.empty(); }
  bool Matches(const Error& e) const { return constant ? e == *constant : e.message() == text; }

  friend std::ostream& operator<<(std::ostream& os, const WantError& w) {
    return w.constant ? os << "the constant \"" << w.constant->message() << "\"" : os << "\"" << w.text << "\"";
  }

  std::string text;
  const Error* constant = nullptr;
};

}  // namespace utils::testutil
