// Base58 (Bitcoin alphabet) for node addresses, kept private to the engine
// until the key store's codec is on the main line.
#pragma once

#include <string>
#include <string_view>

namespace rive2duraz::engine::internal {

std::string Base58Encode(std::string_view bytes);
// Empty for text outside the alphabet.
std::string Base58Decode(std::string_view text);

}  // namespace rive2duraz::engine::internal
