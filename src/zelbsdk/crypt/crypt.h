// The content cipher of private messages and group secrets: the X25519
// shared key, AES-CBC with PKCS#7 under the network-wide fixed IV, and
// Ed25519 signing and verifying.
//
// The IV does not travel with the ciphertext, so equal plaintext prefixes
// under one key give equal ciphertext prefixes; peers rely on this format.
//
// Pure functions: safe from any thread (the IV setting is fixed at start).
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace zelbsdk::crypt {

// A decryption whose padding is not whole PKCS#7: a wrong key or damage.
inline const ::utils::Error kErrBadPadding{"crypt: invalid PKCS#7 padding"};

// X25519 over the first 32 bytes of each input (shorter input is padded
// with zero bytes); empty for a low-order peer key.
std::string KeyExchange(std::string_view privateKey, std::string_view publicKey);

// The first 16 bytes of the SHA-256 of config::CryptIvText.
std::string getiv();

// Errors carry the key store's {"c":..,"m":..} text: code 2 for a key of
// another length than 16, 24 or 32 bytes.
::utils::Result<std::string> encryptCBC(std::string_view plain, std::string_view key);
// Empty ciphertext or one that is not whole blocks: code 40013. The padding
// is checked whole (1 to 16 bytes, all equal to their count), so a wrong
// key is refused with kErrBadPadding instead of giving garbage.
::utils::Result<std::string> decryptCBC(std::string_view cipher, std::string_view key);

// encryptCBC; on error a standard-log line and the empty result.
std::string Encrypt(std::string_view key, std::string_view text);
::utils::Result<std::string> Decrypt(std::string_view key, std::string_view cipher);

// 64-byte Ed25519 signature under a 64-byte private key; empty for a key of
// another length.
std::string Sign(std::string_view privateKey, std::string_view data);
// False for a public key that is not 32 bytes or a signature not 64 bytes.
bool Verify(std::string_view publicKey, std::string_view data, std::string_view signature);

}  // namespace zelbsdk::crypt
