// Secrets of the local tables at rest: sealed with AES-256-GCM under the
// table key the host gives (a random 12-byte nonce; the stored bytes are
// nonce, cipher text and 16-byte tag), the field's name bound in as
// associated data so a sealed value cannot be moved to another field. An
// empty secret is stored empty.
//
// The key is process-wide, set by the host before any table is used;
// reading it is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace zelbstorage::docdb {

using TableKey = std::array<uint8_t, 32>;

inline const utils::Error& kErrTableKeyNotSet = ::utils::ErrorConstant("table key not set");
inline const utils::Error& kErrSecretDamaged = ::utils::ErrorConstant("sealed secret does not open (wrong table key or damaged value)");

inline constexpr size_t kSealNonceSize = 12;
inline constexpr size_t kSealTagSize = 16;
inline constexpr std::string_view kTableKeyInfo = "zelbstorage local tables";

// None clears the key.
void SetTableKey(std::optional<TableKey> key);
std::optional<TableKey> GetTableKey();

// HKDF-SHA256 of the node's network private key (no salt, info
// kTableKeyInfo), 32 bytes.
utils::Result<TableKey> DeriveTableKey(std::string_view networkPrivateKey);

// Empty in, empty out; otherwise needs a key.
utils::Result<std::string> SealSecret(const TableKey& key, std::string_view field, std::string_view plain);
utils::Result<std::string> OpenSecret(const TableKey& key, std::string_view field, std::string_view sealed);
// The same under the process-wide key.
utils::Result<std::string> SealSecret(std::string_view field, std::string_view plain);
utils::Result<std::string> OpenSecret(std::string_view field, std::string_view sealed);

}  // namespace zelbstorage::docdb
