// The store's optional byte fields: an absent field reads as empty, and an
// empty value is stored as absent.
#pragma once

#include <optional>
#include <string>

namespace keystore::v2::internal {

inline std::string Opt(const std::optional<std::string>& v) { return v.value_or(std::string()); }

inline std::optional<std::string> Bytes(const std::string& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace keystore::v2::internal
