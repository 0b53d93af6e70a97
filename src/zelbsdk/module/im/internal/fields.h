#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelbsdk::module::im::internal {

// Bytes fields stay absent when empty, as peers leave them.
inline void SetBytes(std::optional<std::string>& field, std::string_view v) {
  if (v.empty()) {
    field.reset();
  } else {
    field = std::string(v);
  }
}

}  // namespace zelbsdk::module::im::internal
