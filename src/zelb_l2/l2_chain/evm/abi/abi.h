// The L2 machine's ABI codec: the chain machine's own, one implementation
// for both.
#pragma once

#include "zelb_chain/evm/abi/abi.h"
#include "zelb_chain/evm/abi/type.h"
#include "zelb_chain/evm/abi/value.h"

namespace zelb_l2::l2_chain::evm::abi {

using namespace ::zelb_chain::evm::abi;  // NOLINT: the L2 names are these

}  // namespace zelb_l2::l2_chain::evm::abi
