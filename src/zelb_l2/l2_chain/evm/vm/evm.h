// The L2 machine frame: the chain machine's call frame (frame.h) under the
// L2 network's rules: a call or creation that would open a frame below
// CallCreateDepth fails with "max call depth exceeded" and ends the run;
// read-only mode reaches only a STATICCALL's direct child; a value move is
// not recorded. The memory of all live frames of one run is bounded
// together (errors.h).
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
#include "zelb_chain/evm/vm/frame.h"
#include "zelb_l2/l2_chain/evm/vm/environment/environment.h"
#include "zelb_l2/l2_chain/evm/vm/errors.h"
#include "zelb_l2/l2_chain/evm/vm/instructions/instructions.h"
#include "zelb_l2/l2_chain/evm/vm/memory/memory.h"
#include "zelb_l2/l2_chain/evm/vm/stack/stack.h"
#include "zelb_l2/l2_chain/evm/vm/storage/storage.h"

namespace zelb_l2::l2_chain::evm::vm {

using common::evmutils::Int;
using opcodes::OpCode;

using ExecuteResult = ::zelb_chain::evm::vm::frame::ExecuteResult<storage::ResultCache>;
using EVMResultCallback = ::zelb_chain::evm::vm::frame::ResultFn<storage::ResultCache>;
using EVMParam = ::zelb_chain::evm::vm::frame::Param<storage::ResultCache, storage::IExternalStorage>;
using ExecuteOutcome = ::zelb_chain::evm::vm::frame::Outcome<storage::ResultCache>;

class EVM;

struct FrameRules {
  using Interpreter = instructions::InstructionsContext;
  static const utils::Error& DepthError() { return ErrMaxCallDepth; }
  static constexpr bool kRecordInternalTransfer = false;
  static constexpr bool kReadOnlyToDescendants = false;
};

class EVM final : public ::zelb_chain::evm::vm::frame::Frame<EVM, FrameRules> {
 public:
  static std::unique_ptr<EVM> New(const EVMParam& param);
  ~EVM();

  environment::Block GetBlock() const { return context_->Block; }
  storage::Storage& GetStorage() { return storage_; }
  environment::Context& GetContext() { return *context_; }
  // The items on the frame's operand stack.
  int64_t Depth() const { return stack_.Len(); }
  void IncrementDepth() {}
  void DecrementDepth() {}
  // Frames above this one; 0 for the top frame.
  uint32_t CallDepth() const { return depth_; }

 private:
  friend class ::zelb_chain::evm::vm::frame::Frame<EVM, FrameRules>;
  EVM(const EVMParam& param, std::unique_ptr<environment::Context> owned, instructions::RunMemory* run);
  std::unique_ptr<EVM> newChild(const EVMParam& param, std::unique_ptr<environment::Context> ctx) {
    return std::unique_ptr<EVM>(new EVM(param, std::move(ctx), instructions_->runMemory));
  }

  std::unique_ptr<instructions::RunMemory> ownedRun_;
};

}  // namespace zelb_l2::l2_chain::evm::vm

// Instantiated once, in evm.cpp.
extern template class zelb_chain::evm::vm::frame::Frame<zelb_l2::l2_chain::evm::vm::EVM,
                                                       zelb_l2::l2_chain::evm::vm::FrameRules>;
