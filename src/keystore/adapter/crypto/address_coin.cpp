/*
 * Passes the build straight to the key store, so both give the same address.
 */
#include "keystore/adapter/crypto/address_coin.h"

namespace keystore::adapter::crypto {

AddressCoin BuildAddr(std::string_view pre, std::string_view pubKey) {
  return ::keystore::v2::coin_address::BuildAddrKeystore(pre, pubKey);
}

}  // namespace keystore::adapter::crypto
