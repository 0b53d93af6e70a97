// The machine's fixed errors, shared by every layer of the interpreter and
// compared by identity. The three jump errors are the environment's own.
#pragma once

#include "utils/error.h"
#include "zelb_chain/evm/vm/environment/environment.h"

namespace zelb_chain::evm::vm {

inline const utils::Error ErrStackUnderFlow{"stack under flow"};
inline const utils::Error ErrStackOverFlow{"stack over flow"};
inline const utils::Error ErrStorageNotInitialized{"storage not initialized"};
inline const utils::Error ErrInvalidEVMInstance{"invalid EVM instance"};
inline const utils::Error ErrReturnDataCopyOutOfBounds{"return data copy out of bounds"};
using environment::ErrInvalidJumpDest;
using environment::ErrJumpOutOfBounds;
using environment::ErrJumpToNoneOpCode;
inline const utils::Error ErrOutOfGas{"out of gas"};
inline const utils::Error ErrWriteProtection{"write protection"};
inline const utils::Error ErrOutOfMemory{"out of memory"};
inline const utils::Error ErrGasUintOverFlow{"gas uint64 overflow"};

// Beyond the twelve: the nesting bound and the nested-create collision.
inline const utils::Error ErrCallDepth{"call depth limit exceeded"};
inline const utils::Error ErrContractAddressCollision{"contract address collision"};
inline const utils::Error ErrCodeIsNull{"contract code is null"};
inline const utils::Error ErrInsufficientBalance{"余额不足"};

}  // namespace zelb_chain::evm::vm
