#include "utils/wipe.h"

#include <openssl/crypto.h>

namespace utils {

void WipeBytes(void* p, std::size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void Wipe(std::string& s) {
  WipeBytes(s.data(), s.size());
  s.clear();
}

ScopedWipe::~ScopedWipe() {
  if (str_ != nullptr) Wipe(*str_);
  WipeBytes(ptr_, n_);
}

}  // namespace utils
