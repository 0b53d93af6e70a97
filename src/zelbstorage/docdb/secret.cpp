/*
 * Seals and opens short secrets with OpenSSL and holds the key that the shorter overloads use.
 * Those overloads take a copy of the key under the mutex and pass it to the overloads with an
 * explicit key, so no lock is held during the cipher work. Sealing and opening must agree on key,
 * field name and byte layout.
 */
#include "zelbstorage/docdb/secret.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace zelbstorage::docdb {

namespace {

std::mutex keyMu;
std::optional<TableKey>& tableKey = *new std::optional<TableKey>();  // lives for the process

const utils::Error& kErrCipher = ::utils::ErrorConstant("table secret cipher failed");
const utils::Error& kErrKdf = ::utils::ErrorConstant("table key derivation failed");

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

void SetTableKey(std::optional<TableKey> key) {
  std::lock_guard g(keyMu);
  tableKey = key;
}

std::optional<TableKey> GetTableKey() {
  std::lock_guard g(keyMu);
  return tableKey;
}

// The result depends only on the private key and kTableKeyInfo. Changing either gives another
// table key, under which values sealed earlier no longer open.
utils::Result<TableKey> DeriveTableKey(std::string_view networkPrivateKey) {
  TableKey out{};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  // len goes in as the buffer's size and comes back as the bytes written, hence the check after
  // the derivation.
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), U(networkPrivateKey), static_cast<int>(networkPrivateKey.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), U(kTableKeyInfo), static_cast<int>(kTableKeyInfo.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size()) {
    return utils::Fail(kErrKdf);
  }
  return out;
}

utils::Result<std::string> SealSecret(const TableKey& key, std::string_view field, std::string_view plain) {
  if (plain.empty()) return std::string();
  // Five bytes of text need 12 + 5 + 16 = 33.
  std::string out(kSealNonceSize + plain.size() + kSealTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // A fresh nonce for each call matters because GCM breaks down when one repeats under the same
  // key. It also makes two seals of the same text differ.
  if (RAND_bytes(o, static_cast<int>(kSealNonceSize)) != 1) return utils::Fail(kErrCipher);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), o) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, U(field), static_cast<int>(field.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kSealNonceSize, &n, U(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kSealNonceSize + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagSize),
                          o + kSealNonceSize + plain.size()) != 1) {
    return utils::Fail(kErrCipher);
  }
  return out;
}

utils::Result<std::string> OpenSecret(const TableKey& key, std::string_view field, std::string_view sealed) {
  if (sealed.empty()) return std::string();
  // Anything under 28 bytes is refused here, before the subtraction below could wrap around.
  if (sealed.size() < kSealNonceSize + kSealTagSize) return utils::Fail(kErrSecretDamaged);
  size_t textLen = sealed.size() - kSealNonceSize - kSealTagSize;
  std::string out(textLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  unsigned char tag[kSealTagSize];
  std::copy_n(U(sealed) + kSealNonceSize + textLen, kSealTagSize, tag);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), U(sealed)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, U(field), static_cast<int>(field.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &n, U(sealed) + kSealNonceSize, static_cast<int>(textLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagSize), tag) != 1) {
    return utils::Fail(kErrCipher);
  }
  // The tag is compared only in this step, so the text in out is unverified until it succeeds and
  // must not be returned earlier.
  if (EVP_DecryptFinal_ex(ctx.get(), o + n, &tail) != 1) return utils::Fail(kErrSecretDamaged);
  return out;
}

utils::Result<std::string> SealSecret(std::string_view field, std::string_view plain) {
  // Answered before the key is looked up, so records without secrets can be written with no key
  // set.
  if (plain.empty()) return std::string();
  auto key = GetTableKey();
  if (!key) return utils::Fail(kErrTableKeyNotSet);
  return SealSecret(*key, field, plain);
}

utils::Result<std::string> OpenSecret(std::string_view field, std::string_view sealed) {
  if (sealed.empty()) return std::string();
  auto key = GetTableKey();
  if (!key) return utils::Fail(kErrTableKeyNotSet);
  return OpenSecret(*key, field, sealed);
}

}  // namespace zelbstorage::docdb
