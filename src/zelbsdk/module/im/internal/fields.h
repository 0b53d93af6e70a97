#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rive2duraz/nodestore/address/address.h"

namespace zelbsdk::module::im::internal {

// Bytes fields stay absent when empty, as peers leave them.
inline void SetBytes(std::optional<std::string>& field, std::string_view v) {
  if (v.empty()) {
    field.reset();
  } else {
    field = std::string(v);
  }
}

// The Base58 text of a raw address.
inline std::string B58(std::string_view raw) { return rive2duraz::nodestore::address::B58String(std::string(raw)); }

}  // namespace zelbsdk::module::im::internal
