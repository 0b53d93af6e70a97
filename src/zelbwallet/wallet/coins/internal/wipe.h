// Wipes a key's bytes when the scope that holds them ends, on every path.
#pragma once

#include <openssl/crypto.h>

#include <string>

namespace zelbwallet::wallet::coins::internal {

struct Wipe {
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace zelbwallet::wallet::coins::internal
