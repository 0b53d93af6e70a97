// Lower-case hexadecimal text of byte strings, the form keys and digests
// travel in. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace utils {

// Two lower-case digits per byte.
std::string HexEncode(std::string_view bytes);

// Digits of either case, an even count; nothing for any other text.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace utils
