#include "keystore/v1/crypto/aes_cbc.h"

#include <openssl/evp.h>

#include <memory>

#include "keystore/v1/crypto/hash.h"

namespace keystore::v1::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const EVP_CIPHER* CipherForKey(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

utils::Result<std::string> Run(bool encrypt, std::string_view in, std::string_view key, std::string_view iv) {
  const EVP_CIPHER* cipher = CipherForKey(key.size());
  if (cipher == nullptr) return utils::Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  if (iv.size() != kAesBlockSize) return utils::Fail("crypto/cipher: IV length must equal block size");
  if (in.size() % kAesBlockSize != 0) return utils::Fail("crypto/cipher: input not full blocks");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return utils::Fail(OpensslErrorText("aes: no cipher context"));
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return utils::Fail(OpensslErrorText("aes: init failed"));
  }
  std::string out(in.size() + kAesBlockSize, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    return utils::Fail(OpensslErrorText("aes: cipher failed"));
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

std::string PKCS7Padding(std::string_view ciphertext, size_t blockSize) {
  if (blockSize == 0 || blockSize > 255) return std::string(ciphertext);
  size_t n = blockSize - ciphertext.size() % blockSize;
  std::string out(ciphertext);
  out.append(n, static_cast<char>(n));
  return out;
}

std::string PKCS7UnpaddingLenient(std::string data) {
  if (data.empty()) return data;
  size_t p = static_cast<unsigned char>(data.back());
  if (p <= data.size()) data.resize(data.size() - p);
  return data;
}

utils::Result<std::string> AesCbcEncryptBlocks(std::string_view blocks, std::string_view key, std::string_view iv) {
  return Run(true, blocks, key, iv);
}

utils::Result<std::string> AesCbcDecryptBlocks(std::string_view blocks, std::string_view key, std::string_view iv) {
  return Run(false, blocks, key, iv);
}

utils::Result<std::string> EncryptCBC(std::string_view plantText, std::string_view key, std::string_view iv) {
  if (iv.size() != kAesBlockSize) {
    return utils::Fail("VI length error(" + std::to_string(iv.size()) + ")，aes cbc IV length should be 16");
  }
  return AesCbcEncryptBlocks(PKCS7Padding(plantText, kAesBlockSize), key, iv);
}

utils::Result<std::string> DecryptCBC(std::string_view ciphertext, std::string_view key, std::string_view iv) {
  if (iv.size() != kAesBlockSize) {
    return utils::Fail("VI length error(" + std::to_string(iv.size()) + ")，aes cbc IV length should be16");
  }
  if (ciphertext.empty()) return utils::Fail("plantText Len is 0");
  auto plain = AesCbcDecryptBlocks(ciphertext, key, iv);
  if (!plain) return plain;
  return PKCS7UnpaddingLenient(std::move(*plain));
}

}  // namespace keystore::v1::crypto
