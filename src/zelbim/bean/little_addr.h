// The conversation address of two users, which keys every single-chat
// record of both directions.
//
// Pure function: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelbim::bean {

// SHA-256 of SHA-256 of "A_B", A and B the Base58 texts of the two raw
// addresses, the one whose text hash has the larger magnitude first (equal
// magnitudes keep the argument order). 32 bytes.
std::string LittleAddr(std::string_view a, std::string_view b);

}  // namespace zelbim::bean
