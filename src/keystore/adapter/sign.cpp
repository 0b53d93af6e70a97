/*
 * Wraps Ed25519 signing so that a refused key shows as an empty string instead of an error value.
 */
#include "keystore/adapter/sign.h"

#include "keystore/v1/crypto/curve25519.h"

namespace keystore::adapter {

std::string Sign(std::string_view prk, std::string_view content) {
  auto sig = v1::crypto::Ed25519Sign(prk, content);
  return sig ? std::move(*sig) : std::string();
}

}  // namespace keystore::adapter
