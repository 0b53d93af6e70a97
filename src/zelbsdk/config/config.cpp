/*
 * Computes both answers from the current settings on every call, so a later change of a setting
 * shows through.
 */
#include "zelbsdk/config/config.h"

#include "keystore/v1/crypto/hash.h"

namespace zelbsdk::config {

std::string AreaNameSha256() { return keystore::v1::crypto::Sha256(AreaName); }

bool UsesDefaultPasswords() { return PassWord == kDefaultPassWord || ImPassWord == kDefaultImPassWord; }

}  // namespace zelbsdk::config
