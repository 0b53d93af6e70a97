// Hash, MAC and key-stretching primitives shared by every key-store layer
// and the overlay's ratchet: SHA-2, RIPEMD-160, HMAC, HKDF, PBKDF2 (OpenSSL),
// Keccak-256 and BLAKE2b (Crypto++).
//
// Pure functions without shared state: safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace keystore::v1::crypto {

std::string Sha256(std::string_view data);
// SHA-256 of SHA-256, the check of Base58Check and of chain addresses.
std::string Sha256d(std::string_view data);
std::string Sha512(std::string_view data);
std::string Ripemd160(std::string_view data);
// RIPEMD-160 of SHA-256.
std::string Hash160(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha512(std::string_view key, std::string_view data);

inline constexpr size_t kSha256Size = 32;

// HMAC-SHA-256 of the concatenated parts into out, the same bytes as
// HmacSha256 of their concatenation; fails only when the library does (out
// of memory). Each thread keeps a prepared context, so short inputs do not
// pay for looking the digest up.
utils::Status HmacSha256Into(std::string_view key, std::initializer_list<std::string_view> parts,
                             std::span<uint8_t, kSha256Size> out);

inline const utils::Error& kErrHkdfLength = ::utils::ErrorConstant("hkdf: output longer than 255 blocks of 32 bytes");

// HKDF-SHA-256 (RFC 5869: extract, then expand) filling out; an empty salt
// is 32 zero bytes. More than 255 * 32 bytes is kErrHkdfLength.
utils::Status HkdfSha256Into(std::string_view ikm, std::string_view salt, std::string_view info,
                             std::span<uint8_t> out);
utils::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                      size_t length);

// PBKDF2 (RFC 8018) with HMAC-SHA-256 / HMAC-SHA-512 as PRF; fails with
// the library's text when it refuses the arguments (0 rounds, for one).
utils::Result<std::string> Pbkdf2HmacSha256(std::string_view password, std::string_view salt,
                                            uint64_t rounds, size_t length);
utils::Result<std::string> Pbkdf2HmacSha512(std::string_view password, std::string_view salt,
                                            uint64_t rounds, size_t length);

// The original Keccak-256 padding (Ethereum), not FIPS 202 SHA3-256.
std::string Keccak256(std::string_view data);
// Unkeyed BLAKE2b with a digest of `length` bytes (1 to 64).
std::string Blake2b(std::string_view data, size_t length);

// Equal length and bytes, compared in time independent of the content.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The text of the newest OpenSSL error of this thread, or `fallback`.
std::string OpensslErrorText(std::string_view fallback);

}  // namespace keystore::v1::crypto
