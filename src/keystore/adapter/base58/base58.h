// The program-wide Base58 codec (Bitcoin alphabet, no checksum) of node
// names, chain addresses and coin addresses; other alphabets for the coins
// that have their own.
//
// Pure functions without shared state: safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace keystore::adapter::base58 {

inline constexpr std::string_view kBitcoinAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
inline constexpr std::string_view kRippleAlphabet = "rpshnaf39wBUDNEGHJKLM4PQRST7VWXYZ2bcdeCg65jkm8oFqi1tuvAxyz";

// One alphabet character per leading zero byte, then the big-endian number in
// base 58; an empty input gives an empty text.
std::string Encode(std::string_view bytes);
// The inverse; a character outside the alphabet gives an empty result.
std::string Decode(std::string_view text);

// The same with a 58-character alphabet of the caller's.
std::string EncodeAlphabet(std::string_view bytes, std::string_view alphabet);
std::string DecodeAlphabet(std::string_view text, std::string_view alphabet);

}  // namespace keystore::adapter::base58
