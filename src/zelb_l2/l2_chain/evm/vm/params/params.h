// The L2 machine's named limits and gas parameters: the chain machine's.
#pragma once

#include "zelb_chain/evm/vm/params/params.h"

namespace zelb_l2::l2_chain::evm::vm::params {

using namespace ::zelb_chain::evm::vm::params;  // NOLINT: the L2 names are these

}  // namespace zelb_l2::l2_chain::evm::vm::params
