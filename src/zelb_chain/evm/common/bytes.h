// Hex text, padding and gzip of the contract machine's byte strings. The hex
// readers never fail: they stop at the first byte they cannot read.
//
// Pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace zelb_chain::evm::common {

// Drops one "0x"/"0X", puts a "0" in front of an odd count, then Hex2Bytes;
// so "0x0x12" gives 12 (the second prefix goes in Hex2Bytes).
std::string FromHex(std::string_view s);
// Drops one "0x"/"0X" and decodes pairs from the left, stopping silently at
// the first pair with a non-hex character or at a lone last digit.
std::string Hex2Bytes(std::string_view s);
// Lower-case, without a prefix.
std::string Bytes2Hex(std::string_view b);
// b when it already has l bytes or more, else l bytes with b at the end.
std::string LeftPadBytes(std::string_view b, size_t l);
// b when it already has l bytes or more, else l bytes with b at the start.
std::string RightPadBytes(std::string_view b, size_t l);
// A gzip stream of b at level 9; the compressor's failure is the error.
utils::Result<std::string> ZipBytes(std::string_view b);

}  // namespace zelb_chain::evm::common
