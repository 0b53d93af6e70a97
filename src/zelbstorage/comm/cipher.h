// The client's small cryptographic services: the chunk cipher (AES-CBC with
// PKCS#7 under one fixed vector, the SHA-256 of the setting ChunkIvText),
// the opening of an owner's encrypted password, the node's signing key pair,
// Ed25519 signatures, MurmurHash64A and the unique key built on it.
//
// Pure functions, safe from any thread; GetKeyDefaultPwd reads the key-store
// handle and the IM password setting.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.h"

namespace zelbstorage::comm {

inline const utils::Error& kErrChunkIvUnset = ::utils::ErrorConstant("chunk cipher vector not set");
inline const utils::Error& kErrPasswordError = ::utils::ErrorConstant("password error");
inline const utils::Error& kErrGetKeyDefaultPwd = ::utils::ErrorConstant("GetKeyDefaultPwd Fail:");

// The 16-byte vector of the text (first half of its SHA-256).
std::string ChunkIv(std::string_view ivText);

// Cipher text alone (no vector in front); on failure "encrypt error" and the
// error go to the standard log and the error is returned.
utils::Result<std::string> Encrypt(std::string_view key, std::string_view text);
// The padding adds 1 to 16 bytes.
inline constexpr size_t kCipherGrowthMax = 16;
// The same cipher text made in text's own buffer: a buffer reserved
// kCipherGrowthMax bytes beyond the text is the only copy. Fails and logs
// as Encrypt does.
utils::Status EncryptInPlace(std::string_view key, std::string& text);
// On failure "decrypt error" and the error go to the standard log. Padding
// is dropped by its last byte's value without checking the other bytes.
utils::Result<std::string> Decrypt(std::string_view key, std::string_view text);

std::string HashSHA1(std::string_view bs);

// The chunk key inside an encrypted password: cipher text of the key under
// SHA-1(userPwd)[:16], then the key's last four bytes in the clear.
utils::Result<std::string> DecryptUserPwd(std::string_view cryptUserPwd, std::string_view userPwd);
// The inverse, as the storage nodes and other clients make it.
utils::Result<std::string> EncryptUserPwd(std::string_view chunkKey, std::string_view userPwd);

struct KeyPair {
  std::string prk;  // 64 bytes: seed then public key
  std::string puk;  // 32 bytes
};
// The node's network key pair from the key-store handle, unlocked with the
// ImPwd setting.
utils::Result<KeyPair> GetKeyDefaultPwd();

// Empty when prk is not a 64-byte Ed25519 private key.
std::string Sign(std::string_view prk, std::string_view bs);
// Plain Ed25519 (no context, no pre-hash); false for a key not 32 bytes.
bool Verify(std::string_view puk, std::string_view text, std::string_view sign);

uint64_t MurmurHash64A(std::string_view key, uint64_t seed);

inline constexpr uint64_t kUniqueKeySeed = 305419896;
// Decimal MurmurHash64A of the SHA3-256 of the texts joined.
std::string GetUniqueKey(std::span<const std::string> data);
std::string GetUniqueKey(std::initializer_list<std::string_view> data);

}  // namespace zelbstorage::comm
