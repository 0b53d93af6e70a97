// The address range the machine treats as precompiled. It has no
// precompiled code: only EXTCODEHASH asks.
#pragma once

#include "zelb_chain/evm/common/evmutils/evm_int256.h"

namespace zelb_chain::evm::vm::precompiledContracts {

inline constexpr uint64_t ContractsMaxAddress = 16;

inline bool IsPrecompiledContract(const common::evmutils::Int& address) {
  return address.IsUint64() && address.Uint64() < ContractsMaxAddress;
}

}  // namespace zelb_chain::evm::vm::precompiledContracts
