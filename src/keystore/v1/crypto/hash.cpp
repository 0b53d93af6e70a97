#include "keystore/v1/crypto/hash.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <crypto++/blake2.h>
#include <crypto++/keccak.h>

namespace keystore::v1::crypto {
namespace {

// Explicitly fetched once: OpenSSL 3 otherwise looks the algorithm up on
// every call, which costs more than hashing a key. Never freed.
const EVP_MD* Fetched(const char* name) { return EVP_MD_fetch(nullptr, name, nullptr); }
const EVP_MD* MdSha256() {
  static const EVP_MD* md = Fetched("SHA256");
  return md;
}
const EVP_MD* MdSha512() {
  static const EVP_MD* md = Fetched("SHA512");
  return md;
}
const EVP_MD* MdRipemd160() {
  static const EVP_MD* md = Fetched("RIPEMD160");
  return md;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Only fails on allocation failure; an empty result then makes every
  // caller's comparison fail rather than use garbage.
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

utils::Result<std::string> Pbkdf2(const EVP_MD* md, std::string_view password, std::string_view salt,
                                  uint64_t rounds, size_t length) {
  if (rounds == 0 || rounds > static_cast<uint64_t>(INT_MAX)) {
    return utils::Fail("pbkdf2: rounds out of range: " + std::to_string(rounds));
  }
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(rounds), md, static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return utils::Fail(OpensslErrorText("pbkdf2 failed"));
  }
  return out;
}

}  // namespace

std::string OpensslErrorText(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Sha256(std::string_view data) { return Digest(MdSha256(), data); }
std::string Sha256d(std::string_view data) { return Sha256(Sha256(data)); }
std::string Sha512(std::string_view data) { return Digest(MdSha512(), data); }
std::string Ripemd160(std::string_view data) { return Digest(MdRipemd160(), data); }
std::string Hash160(std::string_view data) { return Ripemd160(Sha256(data)); }
std::string HmacSha256(std::string_view key, std::string_view data) { return Hmac(EVP_sha256(), key, data); }
std::string HmacSha512(std::string_view key, std::string_view data) { return Hmac(EVP_sha512(), key, data); }

utils::Result<std::string> Pbkdf2HmacSha256(std::string_view password, std::string_view salt, uint64_t rounds,
                                            size_t length) {
  return Pbkdf2(EVP_sha256(), password, salt, rounds, length);
}

utils::Result<std::string> Pbkdf2HmacSha512(std::string_view password, std::string_view salt, uint64_t rounds,
                                            size_t length) {
  return Pbkdf2(EVP_sha512(), password, salt, rounds, length);
}

std::string Keccak256(std::string_view data) {
  CryptoPP::Keccak_256 h;
  std::string out(h.DigestSize(), '\0');
  h.Update(reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
  h.Final(reinterpret_cast<CryptoPP::byte*>(out.data()));
  return out;
}

std::string Blake2b(std::string_view data, size_t length) {
  if (length == 0 || length > 64) return {};
  CryptoPP::BLAKE2b h(false, static_cast<unsigned int>(length));
  std::string out(length, '\0');
  h.Update(reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
  h.Final(reinterpret_cast<CryptoPP::byte*>(out.data()));
  return out;
}

}  // namespace keystore::v1::crypto
