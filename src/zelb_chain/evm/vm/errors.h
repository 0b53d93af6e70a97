// The machine's fixed errors, shared by every layer of the interpreter and
// compared by identity. The three jump errors are the environment's own.
#pragma once

#include "utils/error.h"
#include "zelb_chain/evm/vm/environment/environment.h"

namespace zelb_chain::evm::vm {

inline const utils::Error& ErrStackUnderFlow = ::utils::ErrorConstant("stack under flow");
inline const utils::Error& ErrStackOverFlow = ::utils::ErrorConstant("stack over flow");
inline const utils::Error& ErrStorageNotInitialized = ::utils::ErrorConstant("storage not initialized");
inline const utils::Error& ErrInvalidEVMInstance = ::utils::ErrorConstant("invalid EVM instance");
inline const utils::Error& ErrReturnDataCopyOutOfBounds = ::utils::ErrorConstant("return data copy out of bounds");
using environment::ErrInvalidJumpDest;
using environment::ErrJumpOutOfBounds;
using environment::ErrJumpToNoneOpCode;
inline const utils::Error& ErrOutOfGas = ::utils::ErrorConstant("out of gas");
inline const utils::Error& ErrWriteProtection = ::utils::ErrorConstant("write protection");
inline const utils::Error& ErrOutOfMemory = ::utils::ErrorConstant("out of memory");
inline const utils::Error& ErrGasUintOverFlow = ::utils::ErrorConstant("gas uint64 overflow");

// Beyond the twelve: the nesting bound and the nested-create collision.
inline const utils::Error& ErrCallDepth = ::utils::ErrorConstant("call depth limit exceeded");
inline const utils::Error& ErrContractAddressCollision = ::utils::ErrorConstant("contract address collision");
inline const utils::Error& ErrCodeIsNull = ::utils::ErrorConstant("contract code is null");
inline const utils::Error& ErrInsufficientBalance = ::utils::ErrorConstant("余额不足");

}  // namespace zelb_chain::evm::vm
