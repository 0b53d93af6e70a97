// The L2 machine's word, conversions and hashes: the chain machine's own,
// except that chain addresses take the L2 prefix (config/addr_pre.h), empty
// or not.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "zelb_chain/evm/common/evmutils/evm_int256.h"
#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_l2/l2_chain/config/addr_pre.h"

namespace zelb_l2::l2_chain::evm::common::evmutils {

using ::zelb_chain::evm::common::evmutils::Address;
using ::zelb_chain::evm::common::evmutils::AddressCoin;
using ::zelb_chain::evm::common::evmutils::AddressLength;
using ::zelb_chain::evm::common::evmutils::BigToAddress;
using ::zelb_chain::evm::common::evmutils::BlankHash;
using ::zelb_chain::evm::common::evmutils::BytesDataToEVMIntHash;
using ::zelb_chain::evm::common::evmutils::EVMIntToHashBytes;
using ::zelb_chain::evm::common::evmutils::GetDataFrom;
using ::zelb_chain::evm::common::evmutils::Hash;
using ::zelb_chain::evm::common::evmutils::Int;
using ::zelb_chain::evm::common::evmutils::Keccak256;
using ::zelb_chain::evm::common::evmutils::Keccak256ByDatas;
using ::zelb_chain::evm::common::evmutils::Keccak256Hash;
using ::zelb_chain::evm::common::evmutils::LeftPaddingSlice;
using ::zelb_chain::evm::common::evmutils::NameHash;
using ::zelb_chain::evm::common::evmutils::ZeroAddress;
using ::zelb_chain::evm::common::evmutils::ZeroHash;

// Under config::AddrPre() as it stands; no default is written.
AddressCoin AddressToAddressCoin(std::string_view h);
Address AddressCoinToAddress(std::string_view a);
inline Address AddressCoinToAddress(const AddressCoin& a) { return AddressCoinToAddress(std::string_view(a.Bytes())); }

// The B58String texts of the addresses one run or frame keys its records
// by, each encoded once: a run touches the same few addresses for every
// slot, and Base58 costs far more than a lookup. Belongs to its owner's
// task: no locks.
class AddressTexts {
 public:
  // Stable while this object lives.
  const std::string& Of(const AddressCoin& a);

 private:
  std::unordered_map<std::string, std::string> texts_;  // by address bytes
};

}  // namespace zelb_l2::l2_chain::evm::common::evmutils
