#include "keystore/v2/cipher.h"

#include <algorithm>

#include "keystore/v1/crypto/aes_cbc.h"
#include "keystore/v1/crypto/curve25519.h"
#include "keystore/v2/config/codes.h"
#include "utils/hex.h"

namespace keystore::v2 {

namespace crypto = v1::crypto;
using config::FailCode;
using config::FailSys;

namespace {

// Lenient as v1's PKCS7UnpadBelowLength, but a last byte equal to the
// length cuts everything: key files hold an empty password (a network
// address's may be left empty) as one block of padding and read it back as
// "", or the key-agreement pair the password unlocks would be lost.
// Apart from v1's since first-version texts keep that block; key files need "" back.
std::string PKCS7UnpadUpToLength(std::string data) {
  if (!data.empty() && static_cast<unsigned char>(data.back()) == data.size()) return {};
  return crypto::PKCS7UnpadBelowLength(std::move(data));
}

}  // namespace

CodeResult<std::string> EncryptCBC(std::string_view plantText, std::string_view key, std::string_view iv) {
  if (iv.size() != crypto::kAesBlockSize) return FailCode(config::ERROR_code_salt_size_too_small);
  auto out = crypto::AesCbcEncryptBlocks(crypto::PKCS7Padding(plantText, crypto::kAesBlockSize), key, iv);
  if (!out) return FailSys(out.error().message());
  return std::move(*out);
}

CodeResult<std::string> DecryptCBC(std::string_view ciphertext, std::string_view key, std::string_view iv) {
  if (iv.size() != crypto::kAesBlockSize || ciphertext.empty()) {
    return FailCode(config::ERROR_code_salt_size_too_small);
  }
  if (ciphertext.size() % crypto::kAesBlockSize != 0) return FailSys(kErrNotWholeBlocks.message());
  auto out = crypto::AesCbcDecryptBlocks(ciphertext, key, iv);
  if (!out) return FailSys(out.error().message());
  return PKCS7UnpadUpToLength(std::move(*out));
}

std::string PKCS7Padding(std::string_view ciphertext, size_t blockSize) {
  return crypto::PKCS7Padding(ciphertext, blockSize);
}

std::string Key::String() const {
  return utils::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

CodeResult<KeyPair> GenerateKeyPair(std::string_view rand) {
  if (rand.size() < 32) return FailCode(config::ERROR_code_size_too_small);
  KeyPair kp;
  std::copy_n(reinterpret_cast<const uint8_t*>(rand.data()), 32, kp.PrivateKey.bytes.begin());
  kp.PublicKey.bytes = crypto::X25519PublicKey(kp.PrivateKey.bytes);
  return kp;
}

ExchangeResult KeyExchange(const Key& privateKey, const Key& publicKey) {
  auto s = crypto::X25519(privateKey.bytes, publicKey.bytes);
  if (!s) return {Key{}, utils::Fail(s.error())};
  return {Key{*s}, {}};
}

}  // namespace keystore::v2
