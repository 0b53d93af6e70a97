#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"

#include <string>

namespace zelb_l2::l2_chain::evm::common::evmutils {

AddressCoin AddressToAddressCoin(std::string_view h) {
  return ::zelb_chain::evm::common::evmutils::AddressToAddressCoinWithPrefix(config::AddrPre(), h);
}

Address AddressCoinToAddress(std::string_view a) {
  return ::zelb_chain::evm::common::evmutils::AddressCoinToAddressWithPrefix(config::AddrPre(), a);
}

const std::string& AddressTexts::Of(const AddressCoin& a) {
  auto it = texts_.find(a.Bytes());
  if (it == texts_.end()) it = texts_.emplace(a.Bytes(), a.B58String()).first;
  return it->second;
}

}  // namespace zelb_l2::l2_chain::evm::common::evmutils
