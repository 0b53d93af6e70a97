// The primitives of the overlay's double ratchet: X25519 ratchet keys, the
// root and chain key derivations, and the authenticated cipher (AES-256-CTR
// with an HMAC-SHA-256 tag) that seals headers and bodies.
//
// DefaultCrypto holds only its settings, fixed at construction: safe to share
// between threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "keystore/adapter/crypto/dh/dh.h"
#include "utils/error.h"

namespace rive2duraz::message_center::security_signal::doubleratchet {

using Key = keystore::adapter::crypto::dh::Key;
using KeyPair = keystore::adapter::crypto::dh::KeyPair;

inline constexpr size_t kLabelSize = 44;

// HKDF info of the root step (ratchet output -> root key, chain key, header
// key). Every peer of the network must use the same bytes, or no channel
// between them decrypts; change it only together with every node.
inline constexpr std::string_view kDefaultRootLabel = "zelbnode overlay ratchet: root chain step v1";
// HKDF info of the per-message expansion (message key -> AES key, MAC key,
// IV). Same rule as the root label.
inline constexpr std::string_view kDefaultMessageLabel = "zelbnode overlay ratchet: message subkeys v1";
static_assert(kDefaultRootLabel.size() == kLabelSize && kDefaultMessageLabel.size() == kLabelSize);

// Sealing adds a 16-byte IV in front and a 32-byte tag behind.
inline constexpr size_t kSealOverhead = 48;

inline const utils::Error& kErrInvalidSignature = ::utils::ErrorConstant("invalid signature");
inline const utils::Error& kErrLabelSize = ::utils::ErrorConstant("ratchet label must be 44 bytes");
inline const utils::Error& kErrHkdfTooLong = ::utils::ErrorConstant("hkdf output too long");

using RandomSource = std::function<utils::Result<std::array<uint8_t, 32>>()>;

struct CryptoSettings {
  std::string rootLabel{kDefaultRootLabel};        // 44 bytes
  std::string messageLabel{kDefaultMessageLabel};  // 44 bytes
  RandomSource random;                             // null: the system's cryptographic source
};

struct RootKeys {
  Key rootKey{};
  Key chainKey{};
  Key headerKey{};
};

struct ChainKeys {
  Key chainKey{};
  Key messageKey{};
};

struct EncKeys {
  Key aesKey{};
  Key authKey{};
  std::array<uint8_t, 16> iv{};
};

class DefaultCrypto {
 public:
  // Refuses labels of another length than 44 bytes (kErrLabelSize).
  static utils::Result<std::shared_ptr<const DefaultCrypto>> New(CryptoSettings settings);
  // The default labels and the system's random source.
  static std::shared_ptr<const DefaultCrypto> Default();

  // A fresh clamped X25519 pair; fails when the random source does.
  utils::Result<KeyPair> GenerateDH() const;
  // X25519 of the pair's private key and `remote`, all zero for a low-order
  // point: the root key is mixed in as the HKDF salt, so the output is used
  // as it comes, as every peer does.
  Key DH(const KeyPair& pair, const Key& remote) const;
  // The failures of these are the crypto library's own (out of memory).
  utils::Result<RootKeys> KdfRK(const Key& rk, const Key& dhOut) const;
  utils::Result<ChainKeys> KdfCK(const Key& ck) const;
  utils::Result<EncKeys> DeriveEncKeys(const Key& mk) const;
  // IV, AES-256-CTR of the plaintext, HMAC-SHA-256 over ad and both.
  utils::Result<std::string> Encrypt(const Key& mk, std::string_view plaintext, std::string_view ad) const;
  // kErrInvalidSignature for a short input or a tag that does not match.
  utils::Result<std::string> Decrypt(const Key& mk, std::string_view sealed, std::string_view ad) const;

  const CryptoSettings& settings() const { return settings_; }

 private:
  explicit DefaultCrypto(CryptoSettings settings) : settings_(std::move(settings)) {}

  const CryptoSettings settings_;
};

}  // namespace rive2duraz::message_center::security_signal::doubleratchet
