// The L2 machine's frame stack: the chain machine's word stack, with the
// operations a caller may reach without the interpreter's depth test
// checked: on too few items they give "stack under flow" and leave the
// stack as it was. The interpreter's actions use the base's unchecked
// operations after that test instead.
//
// Belongs to the one task that runs its frame: no locks.
#pragma once

#include <cstdint>
#include <vector>

#include "utils/error.h"
#include "zelb_chain/evm/vm/stack/stack.h"

namespace zelb_l2::l2_chain::evm::vm::stack {

using Int = ::zelb_chain::evm::common::evmutils::Int;

class Stack : public ::zelb_chain::evm::vm::stack::Stack {
 public:
  using Base = ::zelb_chain::evm::vm::stack::Stack;
  using Base::Base;

  utils::Result<Int> Pop();
  // Top first.
  utils::Result<std::vector<Int>> PopN(int64_t n);
  utils::Status Swap(int64_t n);
  utils::Status Dup(int64_t n);
};

}  // namespace zelb_l2::l2_chain::evm::vm::stack
