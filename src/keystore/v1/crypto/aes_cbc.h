// AES-CBC with PKCS#7 padding: the raw block operations shared by both
// key-store versions, and the first version's forms, which report error texts.
//
// Pure functions without shared state: safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace keystore::v1::crypto {

inline const utils::Error& kErrIvSize = ::utils::ErrorConstant("crypto/cipher: IV length must equal block size");
inline const utils::Error& kErrNotFullBlocks = ::utils::ErrorConstant("crypto/cipher: input not full blocks");
inline const utils::Error& kErrEmptyCiphertext = ::utils::ErrorConstant("plantText Len is 0");

inline constexpr size_t kAesBlockSize = 16;

// Appends n = blockSize - (len mod blockSize) bytes of value n (1 to blockSize).
std::string PKCS7Padding(std::string_view ciphertext, size_t blockSize);

// Lenient unpadding: drops the last p bytes when the last byte p is below
// the length (so an empty plaintext, one block of 16s, comes back as that
// block), else keeps everything. The other padding bytes are not examined,
// so a wrong key gives wrong bytes and no error.
// Apart from v2's PKCS7UnpadUpToLength since first-version texts read "" back as its padding block.
std::string PKCS7UnpadBelowLength(std::string data);

// CBC without padding over whole blocks. The key picks AES-128/192/256; any
// other key length fails with the cipher's text. The caller checks the IV.
utils::Result<std::string> AesCbcEncryptBlocks(std::string_view blocks, std::string_view key, std::string_view iv);
utils::Result<std::string> AesCbcDecryptBlocks(std::string_view blocks, std::string_view key, std::string_view iv);

// First-version forms.
utils::Result<std::string> EncryptCBC(std::string_view plantText, std::string_view key, std::string_view iv);
utils::Result<std::string> DecryptCBC(std::string_view ciphertext, std::string_view key, std::string_view iv);
// EncryptCBC over text itself: padded within its capacity (a caller that
// reserved size + 16 bytes keeps its one buffer), then enciphered in place.
// On failure text may hold anything.
utils::Status EncryptCBCInPlace(std::string& text, std::string_view key, std::string_view iv);

}  // namespace keystore::v1::crypto
