#include "utils/hash.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace utils {
namespace {

// Fetched once: an implicit fetch on every call costs a provider lookup.
const EVP_MD* Sha3_256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  return md;
}

[[noreturn]] void DigestFailed() {
  // Only a missing default provider or an exhausted heap gets here; no caller
  // could do anything sensible with a digest that is not one.
  std::fputs("SHA3-256 digest failed\n", stderr);
  std::abort();
}

}  // namespace

std::string Hash_SHA3_256(std::string_view b) {
  const EVP_MD* md = Sha3_256();
  if (md == nullptr) DigestFailed();
  // One context per thread, initialised afresh for every digest: short
  // inputs (keys, record hashes) would otherwise pay mostly for making it.
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string out(kSha3_256Size, '\0');
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kSha3_256Size) {
    DigestFailed();
  }
  return out;
}

}  // namespace utils
