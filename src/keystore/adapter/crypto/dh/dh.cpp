/*
 * Makes X25519 key pairs from given bytes and derives shared secrets, passing a refused exchange
 * on as a status.
 */
#include "keystore/adapter/crypto/dh/dh.h"

#include <algorithm>

#include "keystore/v1/crypto/curve25519.h"

namespace keystore::adapter::crypto::dh {

utils::Result<KeyPair> GenerateKeyPair(std::string_view rand) {
  // The copy below reads exactly 32 bytes, so shorter input must stop here.
  if (rand.size() != 32) return utils::Fail(kErrShortPrivateKey);
  KeyPair kp;
  std::copy_n(reinterpret_cast<const uint8_t*>(rand.data()), 32, kp.PrivateKey.begin());
  kp.PublicKey = v1::crypto::X25519PublicKey(kp.PrivateKey);
  return kp;
}

ExchangeResult KeyExchange(const DHPair& pair) {
  auto s = v1::crypto::X25519(pair.privateKey, pair.publicKey);
  if (!s) return {Key{}, utils::Fail(s.error())};
  return {*s, {}};
}

}  // namespace keystore::adapter::crypto::dh
