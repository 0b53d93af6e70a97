/*
 * Pads a text with PKCS#7, encrypts it with AES-CTR and returns Base64. The key length picks the
 * AES variant, and the starting counter comes from a process-wide setting behind a mutex. Each
 * encryption works on its own copy of that setting, so replacing it affects only calls that read
 * it afterwards.
 */
#include "zelbsdk/exp/funcs/handler/chamber_cipher.h"

#include <memory>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "protort/forms.h"

namespace zelbsdk::exp::funcs::handler {
namespace {

std::mutex counterMu;
std::string counterBlock{kDefaultChamberCounter};  // guarded by counterMu

const EVP_CIPHER* CtrCipher(size_t keySize) {
  switch (keySize) {
    case 16: return EVP_aes_128_ctr();
    case 24: return EVP_aes_192_ctr();
    case 32: return EVP_aes_256_ctr();
    default: return nullptr;
  }
}

}  // namespace

std::string Pkcs7Padding(std::string_view data, size_t blockSize) {
  // Five bytes in blocks of 16 gain eleven bytes of value 11. blockSize must be 1 to 255: zero
  // would divide by zero, and a larger count would not fit in one byte.
  const size_t n = blockSize - data.size() % blockSize;
  std::string out(data);
  out.append(n, static_cast<char>(n));
  return out;
}

::utils::Result<std::string> AesEncryptCtr(std::string_view plain, std::string_view key) {
  const EVP_CIPHER* cipher = CtrCipher(key.size());
  if (cipher == nullptr) return ::utils::Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  const std::string iv = ChamberCounterBlock();
  std::string padded = Pkcs7Padding(plain, 16);
  std::string out(padded.size(), '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1;
  // Wiped before the result is looked at, so the padded plaintext is cleared on failure too.
  OPENSSL_cleanse(padded.data(), padded.size());
  if (!ok) return ::utils::Fail(kErrCipherFailure);
  return protort::Base64(out);
}

std::string ChamberCounterBlock() {
  std::lock_guard lock(counterMu);
  return counterBlock;
}

::utils::Status SetChamberCounterBlock(std::string_view block) {
  // OpenSSL reads 16 bytes from the IV pointer without being told a length, so this check is what
  // keeps that read in bounds. A refused block leaves the current setting in place.
  if (block.size() != kChamberCounterSize) return ::utils::Fail(kErrCounterSize);
  std::lock_guard lock(counterMu);
  counterBlock = std::string(block);
  return {};
}

}  // namespace zelbsdk::exp::funcs::handler
