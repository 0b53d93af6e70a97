// BIP-39 mnemonics: entropy to words and back with the checksum, and the
// 64-byte seed of a mnemonic. English and simplified-Chinese word lists.
//
// Word lists are built once and only read; every function is safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace keystore::v1::derivation {

// 2048 words in list order.
using Wordlist = std::span<const std::string_view>;
Wordlist EnglishWordlist();
Wordlist ChineseSimplifiedWordlist();

inline const utils::Error& kErrEntropyLength = ::utils::ErrorConstant("Entropy length must be [128, 256] and a multiple of 32");
inline const utils::Error& kErrInvalidMnemonic = ::utils::ErrorConstant("Invalid mnenomic");
inline const utils::Error& kErrChecksumIncorrect = ::utils::ErrorConstant("Checksum incorrect");

// Words of 16 to 32 bytes of entropy (a multiple of 4), joined by one space.
utils::Result<std::string> NewMnemonic(std::string_view entropy, Wordlist words);
// The entropy of a mnemonic whose words are all in the list and whose
// checksum holds; words may be separated by any run of spaces.
utils::Result<std::string> EntropyFromMnemonic(std::string_view mnemonic, Wordlist words);
// Valid in the English or the simplified-Chinese list.
utils::Status CheckMnemonic(std::string_view mnemonic);

// PBKDF2-HMAC-SHA512(mnemonic, "mnemonic" + passphrase, 2048, 64). The texts
// are used as given: callers pass NFKD texts (every word of both lists is).
std::string NewSeed(std::string_view mnemonic, std::string_view passphrase);
// The same after CheckMnemonic.
utils::Result<std::string> NewSeedWithErrorChecking(std::string_view mnemonic, std::string_view passphrase);

}  // namespace keystore::v1::derivation
