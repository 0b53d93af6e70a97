#include "keystore/adapter/keystore_interface.h"

#include "utils/hex.h"

namespace keystore::adapter {

const std::string& AddressInfo::GetAddrStr() {
  if (AddrStr.empty()) AddrStr = Addr.B58String();
  return AddrStr;
}

const std::string& AddressInfo::GetPukStr() {
  if (PukStr.empty()) PukStr = utils::HexEncode(Puk);
  return PukStr;
}

}  // namespace keystore::adapter
