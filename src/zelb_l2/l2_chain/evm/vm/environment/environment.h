// The L2 machine's frame records and jump check: the chain machine's own.
#pragma once

#include "zelb_chain/evm/vm/environment/environment.h"

namespace zelb_l2::l2_chain::evm::vm::environment {

using namespace ::zelb_chain::evm::vm::environment;  // NOLINT: the L2 names are these

}  // namespace zelb_l2::l2_chain::evm::vm::environment
