// The L2 machine's frame memory: the chain machine's, exact to the byte.
// Its size bounds are the L2 interpreter's (errors.h), checked before any
// growth.
#pragma once

#include "zelb_chain/evm/vm/memory/memory.h"

namespace zelb_l2::l2_chain::evm::vm::memory {

using ::zelb_chain::evm::vm::memory::Increase;
using ::zelb_chain::evm::vm::memory::Memory;

}  // namespace zelb_l2::l2_chain::evm::vm::memory
