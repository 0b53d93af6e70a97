// Decimal texts of signed 64-bit numbers as stores and peers write them: an
// optional "+" or "-" sign, then digits only; anything else, and values out
// of range, do not parse.
//
// Pure function: safe from any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace utils {

inline std::optional<int64_t> ParseDecimalInt64(std::string_view text) {
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace utils
