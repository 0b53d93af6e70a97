// The L2 machine frame: one frame owns its stack, memory, state wrapper
// and interpreter, moves the call value, runs the code and tells its
// callback. The call and creation instructions open child frames through
// `closure`, which runs them synchronously inside the caller's action.
//
// Nesting is bounded: at most CallCreateDepth frames below the top one; a
// call or creation that would open one more fails with "max call depth
// exceeded" and ends the run. Frame state lives on the heap, so a level
// costs a few hundred bytes of native stack. The memory of all live frames
// of one run is bounded together (errors.h).
//
// A frame and its children belong to the one task that runs the top frame:
// no locks. The external store is shared by every frame of a run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "utils/error.h"
#include "zelb_l2/l2_chain/evm/vm/environment/environment.h"
#include "zelb_l2/l2_chain/evm/vm/instructions/instructions.h"
#include "zelb_l2/l2_chain/evm/vm/memory/memory.h"
#include "zelb_l2/l2_chain/evm/vm/stack/stack.h"
#include "zelb_l2/l2_chain/evm/vm/storage/storage.h"

namespace zelb_l2::l2_chain::evm::vm {

using common::evmutils::Int;
using opcodes::OpCode;

struct ExecuteResult {
  std::string ResultData;
  uint64_t GasLeft = 0;
  // The frame's own result maps, owned by the frame.
  storage::ResultCache* StorageCache = nullptr;
  OpCode ExitOpCode = opcodes::STOP;
  std::string ByteCodeHead;
  std::string ByteCodeBody;
};

using EVMResultCallback = std::function<void(const ExecuteResult& result, const std::optional<utils::Error>& err)>;

struct EVMParam {
  int64_t MaxStackDepth = 1024;
  storage::IExternalStorage* ExternalStore = nullptr;
  EVMResultCallback ResultCallback;
  environment::Context* Context = nullptr;
};

struct ExecuteOutcome {
  ExecuteResult result;
  std::optional<utils::Error> err;
};

class EVM {
 public:
  static std::unique_ptr<EVM> New(const EVMParam& param);
  ~EVM();

  // opCode is 0 for a top-level run, else the calling instruction's byte.
  ExecuteOutcome ExecuteContract(bool isCreate, OpCode opCode);
  // The same into out.
  void Execute(bool isCreate, OpCode opCode, ExecuteOutcome& out);

  environment::Block GetBlock() const { return context_->Block; }
  storage::Storage& GetStorage() { return storage_; }
  environment::Context& GetContext() { return *context_; }
  std::pair<uint64_t, int64_t> GetPcCountAndTimeUsed() const { return instructions_->GetPcCountAndTimeUsed(); }
  // The items on the frame's operand stack.
  int64_t Depth() const { return stack_.Len(); }
  void IncrementDepth() {}
  void DecrementDepth() {}
  // Frames above this one; 0 for the top frame.
  uint32_t CallDepth() const { return callDepth_; }

  instructions::IInstructions& Instructions() { return *instructions_; }
  instructions::InstructionsContext& Interpreter() { return *instructions_; }
  memory::Memory& Memory() { return memory_; }
  stack::Stack& Stack() { return stack_; }

  // The sub-call function handed to every interpreter.
  static void closure(instructions::ClosureParam& param, instructions::ClosureResult& out);

 private:
  EVM(const EVMParam& param, std::unique_ptr<environment::Context> owned, instructions::RunMemory* run);

  void commonCall(instructions::ClosureParam& p, instructions::ClosureResult& out);
  void commonCreate(instructions::ClosureParam& p, instructions::ClosureResult& out);
  std::unique_ptr<EVM> getClosureDefaultEVM(const instructions::ClosureParam& p);
  void runChild(EVM& child, bool isCreate, OpCode op, instructions::ClosureResult& out);
  void subResult(const ExecuteResult& result, const std::optional<utils::Error>& err);

  std::unique_ptr<environment::Context> ownedContext_;
  environment::Context* context_;
  stack::Stack stack_;
  memory::Memory memory_;
  storage::Storage storage_;
  std::unique_ptr<instructions::RunMemory> ownedRun_;
  std::unique_ptr<instructions::InstructionsContext> instructions_;
  EVMResultCallback resultNotify_;
  uint32_t callDepth_ = 0;
};

}  // namespace zelb_l2::l2_chain::evm::vm
