// The L2 machine's binding type-name tables: the chain machine's own.
#pragma once

#include "zelb_chain/evm/abi/bind/bind.h"

namespace zelb_l2::l2_chain::evm::abi::bind {

using namespace ::zelb_chain::evm::abi::bind;  // NOLINT: the L2 names are these

}  // namespace zelb_l2::l2_chain::evm::abi::bind
