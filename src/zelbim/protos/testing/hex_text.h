// Hex texts of test vectors: decoded strictly, so a typo fails the test.
#pragma once

#include <string>
#include <string_view>

#include "utils/hex.h"

namespace go_protos::test_support {

inline std::string Unhex(std::string_view h) { return utils::HexDecode(h).value(); }
inline std::string Hex(std::string_view b) { return utils::HexEncode(b); }

}  // namespace go_protos::test_support
