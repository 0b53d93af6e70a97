// The chain machine's call frame (frame.h): a call or create that would
// open a frame below CallCreateDepth fails with "call depth limit exceeded"
// and ends the run; read-only mode passes to every descendant of a
// STATICCALL; a value move out of a contract is recorded as an internal
// transaction.
//
// A frame and its children belong to the one task that runs the top frame:
// no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "utils/error.h"
#include "zelb_chain/evm/vm/environment/environment.h"
#include "zelb_chain/evm/vm/errors.h"
#include "zelb_chain/evm/vm/frame.h"
#include "zelb_chain/evm/vm/instructions/instructions.h"
#include "zelb_chain/evm/vm/memory/memory.h"
#include "zelb_chain/evm/vm/stack/stack.h"
#include "zelb_chain/evm/vm/storage/storage.h"

namespace zelb_chain::evm::vm {

using opcodes::OpCode;
using Int = common::evmutils::Int;

using ExecuteResult = frame::ExecuteResult<storage::ResultCache>;
using EVMResultCallback = frame::ResultFn<storage::ResultCache>;
using EVMParam = frame::Param<storage::ResultCache, storage::IExternalStorage>;
using ExecuteOutcome = frame::Outcome<storage::ResultCache>;

class EVM;

struct FrameRules {
  using Interpreter = instructions::InstructionsContext;
  static const utils::Error& DepthError() { return ErrCallDepth; }
  static constexpr bool kRecordInternalTransfer = true;
  static constexpr bool kReadOnlyToDescendants = true;
};

class EVM final : public frame::Frame<EVM, FrameRules> {
 public:
  static std::unique_ptr<EVM> New(const EVMParam& param);

  storage::Storage& Storage() { return storage_; }
  environment::Context& Context() { return *context_; }
  // 0 for the top frame.
  uint32_t Depth() const { return depth_; }

 private:
  friend class frame::Frame<EVM, FrameRules>;
  EVM(const EVMParam& param, std::unique_ptr<environment::Context> owned);
  std::unique_ptr<EVM> newChild(const EVMParam& param, std::unique_ptr<environment::Context> ctx) {
    return std::unique_ptr<EVM>(new EVM(param, std::move(ctx)));
  }
};

// Instantiated once, in evm.cpp.
extern template class frame::Frame<EVM, FrameRules>;

}  // namespace zelb_chain::evm::vm
