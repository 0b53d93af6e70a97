/*
 * Feeds the given pieces one after another into an OpenSSL SHA3-256 hasher and returns the 32 raw
 * digest bytes; a failing library call ends the process instead of reaching the caller.
 */
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "zelb_l2/l2_chain/evm/common/types.h"

namespace zelb_l2::l2_chain::evm::common {
namespace {

using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const EVP_MD* Sha3_256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  return md;
}

[[noreturn]] void DigestFailed() {
  // Only a missing default provider or an exhausted heap gets here.
  std::fputs("SHA3-256 digest failed\n", stderr);
  std::abort();
}

}  // namespace

std::string Sha256(std::span<const std::string_view> parts) {
  // The context outlives the call; the init below resets whatever state the last hash left in it.
  thread_local Ctx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const EVP_MD* md = Sha3_256();
  std::string out(32, '\0');
  unsigned int len = 0;
  if (!ctx || md == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) DigestFailed();
  // Nothing marks the borders between parts: {"ab", "c"} and {"a", "bc"} give the same hash.
  for (auto p : parts) {
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) DigestFailed();
  }
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32) {
    DigestFailed();
  }
  return out;
}

std::string Sha256(std::initializer_list<std::string_view> parts) {
  return Sha256(std::span<const std::string_view>(parts.begin(), parts.size()));
}

}  // namespace zelb_l2::l2_chain::evm::common
