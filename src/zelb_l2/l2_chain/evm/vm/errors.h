// The L2 machine's fixed errors: the chain machine's values (one identity
// for both machines), and the L2 machine's own nesting and memory bounds.
#pragma once

#include <cstdint>

#include "utils/error.h"
#include "zelb_chain/evm/vm/errors.h"

namespace zelb_l2::l2_chain::evm::vm {

using ::zelb_chain::evm::vm::ErrCodeIsNull;
using ::zelb_chain::evm::vm::ErrGasUintOverFlow;
using ::zelb_chain::evm::vm::ErrInsufficientBalance;
using ::zelb_chain::evm::vm::ErrInvalidEVMInstance;
using ::zelb_chain::evm::vm::ErrInvalidJumpDest;
using ::zelb_chain::evm::vm::ErrJumpOutOfBounds;
using ::zelb_chain::evm::vm::ErrJumpToNoneOpCode;
using ::zelb_chain::evm::vm::ErrOutOfGas;
using ::zelb_chain::evm::vm::ErrOutOfMemory;
using ::zelb_chain::evm::vm::ErrReturnDataCopyOutOfBounds;
using ::zelb_chain::evm::vm::ErrStackOverFlow;
using ::zelb_chain::evm::vm::ErrStackUnderFlow;
using ::zelb_chain::evm::vm::ErrStorageNotInitialized;
using ::zelb_chain::evm::vm::ErrWriteProtection;

// A call or creation that would open a frame below CallCreateDepth.
inline const utils::Error& ErrMaxCallDepth = ::utils::ErrorConstant("max call depth exceeded");

// Memory is charged flat, so its size is bounded instead: one frame's end,
// and all live frames of one run together. The same on every node.
inline constexpr uint64_t kFrameMemoryLimit = 32ull << 20;
inline constexpr uint64_t kRunMemoryLimit = 64ull << 20;

}  // namespace zelb_l2::l2_chain::evm::vm
