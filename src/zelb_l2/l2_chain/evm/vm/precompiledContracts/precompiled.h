// The reserved address range below ContractsMaxAddress: the chain
// machine's. There is no built-in contract code; only EXTCODEHASH asks.
#pragma once

#include "zelb_chain/evm/vm/precompiledContracts/precompiled.h"

namespace zelb_l2::l2_chain::evm::vm::precompiledContracts {

using ::zelb_chain::evm::vm::precompiledContracts::ContractsMaxAddress;
using ::zelb_chain::evm::vm::precompiledContracts::IsPrecompiledContract;

}  // namespace zelb_l2::l2_chain::evm::vm::precompiledContracts
