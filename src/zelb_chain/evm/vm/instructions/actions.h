// The actions shared between the table and the closure family, and the
// address conversions of the environment instructions.
#pragma once

#include "zelb_chain/evm/vm/instructions/instructions.h"

namespace zelb_chain::evm::vm::instructions {

// The 20 bytes after the chain's prefix, as a number (0 for a short address).
Int AddressWord(const AddressCoin& a);
// The word's low 20 bytes under the chain's prefix.
AddressCoin WordAddress(const Int& w);

bool logActionN(InstructionsContext& c, int n);
template <int N>
bool logAction(InstructionsContext& c) {
  return logActionN(c, N);
}
// CALL, CALLCODE, DELEGATECALL, STATICCALL.
bool callAction(InstructionsContext& c);
// CREATE, CREATE2.
bool createAction(InstructionsContext& c);

}  // namespace zelb_chain::evm::vm::instructions
