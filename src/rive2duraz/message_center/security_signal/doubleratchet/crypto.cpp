#include "rive2duraz/message_center/security_signal/doubleratchet/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "keystore/v1/crypto/hash.h"
#include "utils/rand.h"

namespace rive2duraz::message_center::security_signal::doubleratchet {
namespace dh = keystore::adapter::crypto::dh;
namespace crypto = keystore::v1::crypto;
namespace {

constexpr size_t kTagSize = 32;
constexpr size_t kIvSize = 16;

// Fetched once; fetched objects may be shared between threads.
const EVP_CIPHER* Aes256Ctr() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  return cipher;
}

utils::Error LibraryError(std::string_view what) { return utils::Error(crypto::OpensslErrorText(what)); }

// One HKDF output cut into the given pieces, in order.
utils::Status HkdfInto(std::string_view ikm, std::string_view salt, std::string_view info,
                       std::initializer_list<std::span<uint8_t>> pieces) {
  uint8_t out[128];
  size_t total = 0;
  for (auto p : pieces) total += p.size();
  if (total > sizeof out) return utils::Fail(kErrHkdfTooLong);
  if (auto s = crypto::HkdfSha256Into(ikm, salt, info, std::span(out, total)); !s) return s;
  size_t at = 0;
  for (auto p : pieces) {
    std::copy_n(out + at, p.size(), p.begin());
    at += p.size();
  }
  OPENSSL_cleanse(out, sizeof out);
  return {};
}

// AES-256-CTR with the 16-byte block as the initial counter; out has in.size() bytes.
utils::Status AesCtr(const Key& key, const uint8_t* iv, std::string_view in, uint8_t* out) {
  if (Aes256Ctr() == nullptr) return utils::Fail(LibraryError("aes-ctr unavailable"));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), Aes256Ctr(), key.data(), iv, nullptr) != 1) {
    return utils::Fail(LibraryError("aes-ctr init"));
  }
  if (!in.empty() && EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const uint8_t*>(in.data()),
                                       static_cast<int>(in.size())) != 1) {
    return utils::Fail(LibraryError("aes-ctr update"));
  }
  return {};
}

std::string_view View(const Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

}  // namespace

utils::Result<std::shared_ptr<const DefaultCrypto>> DefaultCrypto::New(CryptoSettings settings) {
  if (settings.rootLabel.size() != kLabelSize || settings.messageLabel.size() != kLabelSize) {
    return utils::Fail(kErrLabelSize);
  }
  return std::shared_ptr<const DefaultCrypto>(new DefaultCrypto(std::move(settings)));
}

std::shared_ptr<const DefaultCrypto> DefaultCrypto::Default() {
  // Lives for the process: channels may still encrypt while it exits.
  static const auto* const instance =
      new std::shared_ptr<const DefaultCrypto>(new DefaultCrypto(CryptoSettings{}));
  return *instance;
}

utils::Result<KeyPair> DefaultCrypto::GenerateDH() const {
  auto r = settings_.random ? settings_.random() : utils::Rand32Byte();
  if (!r) return utils::Fail("couldn't generate privKey: " + r.error().message());
  auto& b = *r;
  b[0] &= 248;
  b[31] &= 127;
  b[31] |= 64;
  auto pair = dh::GenerateKeyPair({reinterpret_cast<const char*>(b.data()), b.size()});
  OPENSSL_cleanse(b.data(), b.size());
  return pair;
}

Key DefaultCrypto::DH(const KeyPair& pair, const Key& remote) const {
  return dh::KeyExchange(dh::NewDHPair(pair.PrivateKey, remote)).secret;
}

utils::Result<RootKeys> DefaultCrypto::KdfRK(const Key& rk, const Key& dhOut) const {
  RootKeys keys;
  if (auto s = HkdfInto(View(dhOut), View(rk), settings_.rootLabel, {keys.rootKey, keys.chainKey, keys.headerKey});
      !s) {
    return utils::Fail(s.error());
  }
  return keys;
}

utils::Result<ChainKeys> DefaultCrypto::KdfCK(const Key& ck) const {
  ChainKeys keys;
  if (auto s = crypto::HmacSha256Into(View(ck), {std::string_view("\x0f", 1)}, keys.chainKey); !s) {
    return utils::Fail(s.error());
  }
  if (auto s = crypto::HmacSha256Into(View(ck), {std::string_view("\x10", 1)}, keys.messageKey); !s) {
    return utils::Fail(s.error());
  }
  return keys;
}

utils::Result<EncKeys> DefaultCrypto::DeriveEncKeys(const Key& mk) const {
  static constexpr char kZeroSalt[32] = {};
  EncKeys keys;
  if (auto s = HkdfInto(View(mk), {kZeroSalt, sizeof kZeroSalt}, settings_.messageLabel,
                        {keys.aesKey, keys.authKey, keys.iv});
      !s) {
    return utils::Fail(s.error());
  }
  return keys;
}

utils::Result<std::string> DefaultCrypto::Encrypt(const Key& mk, std::string_view plaintext,
                                                  std::string_view ad) const {
  auto keys = DeriveEncKeys(mk);
  if (!keys) return utils::Fail(keys.error());
  std::string out(kIvSize + plaintext.size() + kTagSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  std::copy(keys->iv.begin(), keys->iv.end(), p);
  if (auto s = AesCtr(keys->aesKey, keys->iv.data(), plaintext, p + kIvSize); !s) return utils::Fail(s.error());
  std::string_view body(out.data(), kIvSize + plaintext.size());
  std::span<uint8_t, kTagSize> tag(p + body.size(), kTagSize);
  if (auto s = crypto::HmacSha256Into(View(keys->authKey), {ad, body}, tag); !s) return utils::Fail(s.error());
  OPENSSL_cleanse(&*keys, sizeof *keys);
  return out;
}

utils::Result<std::string> DefaultCrypto::Decrypt(const Key& mk, std::string_view sealed, std::string_view ad) const {
  if (sealed.size() < kSealOverhead) return utils::Fail(kErrInvalidSignature);
  auto keys = DeriveEncKeys(mk);
  if (!keys) return utils::Fail(keys.error());
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  uint8_t tag[kTagSize];
  auto s = crypto::HmacSha256Into(View(keys->authKey), {ad, body}, tag);
  if (!s) return utils::Fail(s.error());
  if (CRYPTO_memcmp(tag, sealed.data() + body.size(), kTagSize) != 0) return utils::Fail(kErrInvalidSignature);
  // The IV travels in the body under the tag; the derived one is not needed.
  std::string out(body.size() - kIvSize, '\0');
  s = AesCtr(keys->aesKey, reinterpret_cast<const uint8_t*>(body.data()), body.substr(kIvSize),
             reinterpret_cast<uint8_t*>(out.data()));
  OPENSSL_cleanse(&*keys, sizeof *keys);
  if (!s) return utils::Fail(s.error());
  return out;
}

}  // namespace rive2duraz::message_center::security_signal::doubleratchet
