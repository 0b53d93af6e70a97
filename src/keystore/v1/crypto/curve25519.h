// Ed25519 signatures (RFC 8032) and X25519 key agreement (RFC 7748) over
// OpenSSL's raw-key interface.
//
// Pure functions without shared state: safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "utils/error.h"

namespace keystore::v1::crypto {

using Bytes32 = std::array<uint8_t, 32>;

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed followed by public key
inline constexpr size_t kEd25519SignatureSize = 64;

struct Ed25519Keys {
  std::string public_key;   // 32 bytes
  std::string private_key;  // 64 bytes: seed then public key
};

// Keys whose seed is the first 32 bytes of `seed`; fails for fewer bytes.
utils::Result<Ed25519Keys> Ed25519FromSeed(std::string_view seed);
// Signs with the seed half of a 64-byte private key; the public key in the
// signature is recomputed from the seed, so an altered public half cannot
// produce signatures that fail to verify under the seed's key. The key
// object is built once per private key and thread (a few recent keys are
// kept per thread), since building it costs a scalar multiplication.
utils::Result<std::string> Ed25519Sign(std::string_view private_key64, std::string_view message);

// An Ed25519 key ready to sign: built once from a 64-byte private key and
// kept with it. Immutable after construction: one key may sign from many
// threads at once.
class Ed25519SigningKey {
 public:
  static utils::Result<std::shared_ptr<const Ed25519SigningKey>> FromPrivateKey(std::string_view private_key64);
  ~Ed25519SigningKey();
  Ed25519SigningKey(const Ed25519SigningKey&) = delete;
  Ed25519SigningKey& operator=(const Ed25519SigningKey&) = delete;

  utils::Result<std::string> Sign(std::string_view message) const;
  // As Sign, through ctx: a context that signs with this key alone, so its
  // signing set-up is made once and only reinitialised per signature. A
  // context is for one thread at a time.
  utils::Result<std::string> Sign(EVP_MD_CTX* ctx, std::string_view message) const;
  // Whether this key was built from the seed half of private_key64.
  bool Matches(std::string_view private_key64) const;

 private:
  Ed25519SigningKey() = default;
  std::string seed_;               // 32 bytes, cleansed on destruction
  EVP_PKEY* key_ = nullptr;  // owned
};
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

inline const utils::Error& kErrX25519LowOrder = ::utils::ErrorConstant("x25519: low-order point gives an all-zero shared secret");
inline const utils::Error& kErrEd25519SeedSize = ::utils::ErrorConstant("ed25519: seed shorter than 32 bytes");
inline const utils::Error& kErrEd25519PrivateKeySize = ::utils::ErrorConstant("ed25519: private key must be 64 bytes");

// X25519 of the scalar with the base point 9; the scalar is clamped inside
// the multiplication only.
Bytes32 X25519PublicKey(const Bytes32& private_key);
// X25519(private, peer). A low-order peer key yields all zeros, which is
// reported as kErrX25519LowOrder.
utils::Result<Bytes32> X25519(const Bytes32& private_key, const Bytes32& peer_public_key);

}  // namespace keystore::v1::crypto
