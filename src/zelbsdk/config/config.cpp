#include "zelbsdk/config/config.h"

#include "keystore/v1/crypto/hash.h"

namespace zelbsdk::config {

const std::string& AreaNameSha256() {
  static const std::string digest = keystore::v1::crypto::Sha256(kDefaultAreaName);
  return digest;
}

bool UsesDefaultPasswords() { return PassWord == kDefaultPassWord || ImPassWord == kDefaultImPassWord; }

}  // namespace zelbsdk::config
