// The chamber cipher: AES in CTR mode over PKCS#7-padded bytes, written as
// standard Base64. Clients decrypt chamber passwords and the wallet key
// sent in chamber records with it, so its form is fixed by them: the
// padding is always added and the counter block is one value shared by
// every node and every call (a setting, so that a network can change it
// everywhere at once).
//
// The functions are safe from any thread; the counter-block setting is read
// and replaced atomically.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace zelbsdk::exp::funcs::handler {

inline constexpr size_t kChamberCounterSize = 16;
inline constexpr std::string_view kDefaultChamberCounter = "ZelbChamberCtr01";

inline const ::utils::Error kErrCounterSize{"chamber counter block is not 16 bytes"};
inline const ::utils::Error kErrCipherFailure{"crypto/aes: cipher failure"};

// n = blockSize - len % blockSize bytes of value n appended (1..blockSize).
std::string Pkcs7Padding(std::string_view data, size_t blockSize);

// A 16-, 24- or 32-byte key; any other length gives the key-size error
// "crypto/aes: invalid key size N" and no text.
::utils::Result<std::string> AesEncryptCtr(std::string_view plain, std::string_view key);

// The initial counter block; every node of a network must use the same.
std::string ChamberCounterBlock();
::utils::Status SetChamberCounterBlock(std::string_view block);

}  // namespace zelbsdk::exp::funcs::handler
