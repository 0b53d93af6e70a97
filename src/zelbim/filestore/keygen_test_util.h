// A key generator for tests and benchmarks: HMAC-SHA-256 of the context
// under a secret. The store's host supplies the real one; this system has
// none.
#pragma once

#include "zelbim/filestore/cipher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>
#include <utility>

namespace zelbim::filestore::testing {

inline const utils::Error& kErrHmacFailed = ::utils::ErrorConstant("hmac failed");

inline KeyGen HmacKeyGen(std::string secret) {
  return [secret = std::move(secret)](std::string_view context) -> utils::Result<std::string> {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(context.data()), context.size(), out, &n))
      return utils::Fail(kErrHmacFailed);
    return std::string(reinterpret_cast<const char*>(out), n);
  };
}

}  // namespace zelbim::filestore::testing
