// The L2 machine's opcode names: the chain machine's table.
#pragma once

#include "zelb_chain/evm/vm/opcodes/opcodes.h"

namespace zelb_l2::l2_chain::evm::vm::opcodes {

using namespace ::zelb_chain::evm::vm::opcodes;  // NOLINT: the L2 names are these

}  // namespace zelb_l2::l2_chain::evm::vm::opcodes
