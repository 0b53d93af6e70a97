// The call frame: one frame owns its stack, memory, result-cache wrapper
// and interpreter, moves the call value, runs the code and reports through
// its callback. CALL and CREATE open child frames through `closure`, which
// runs them synchronously inside the caller's action.
//
// Nesting is bounded: at most CallCreateDepth frames below the top one; the
// call or create that would open one more fails with "call depth limit
// exceeded" and ends the run. Frame state lives on the heap, so only a few
// hundred bytes of native stack are used per level.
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
#include "zelb_chain/evm/vm/environment/environment.h"
#include "zelb_chain/evm/vm/instructions/instructions.h"
#include "zelb_chain/evm/vm/memory/memory.h"
#include "zelb_chain/evm/vm/stack/stack.h"
#include "zelb_chain/evm/vm/storage/storage.h"

namespace zelb_chain::evm::vm {

using opcodes::OpCode;
using Int = common::evmutils::Int;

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

  // opCode is 0 for a top-level run, else the calling instruction's byte.
  ExecuteOutcome ExecuteContract(bool isCreate, OpCode opCode);
  // The same into out.
  void Execute(bool isCreate, OpCode opCode, ExecuteOutcome& out);
  std::pair<uint64_t, int64_t> GetPcCountAndTimeUsed() const { return instructions_->GetPcCountAndTimeUsed(); }

  instructions::IInstructions& Instructions() { return *instructions_; }
  instructions::InstructionsContext& Interpreter() { return *instructions_; }
  storage::Storage& Storage() { return storage_; }
  memory::Memory& Memory() { return memory_; }
  stack::Stack& Stack() { return stack_; }
  environment::Context& Context() { return *context_; }
  // 0 for the top frame.
  uint32_t Depth() const { return depth_; }

  // The frame factory handed to every interpreter.
  static void closure(instructions::ClosureParam& param, instructions::ClosureResult& out);

 private:
  EVM(const EVMParam& param, std::unique_ptr<environment::Context> owned);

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
  std::unique_ptr<instructions::InstructionsContext> instructions_;
  EVMResultCallback resultNotify_;
  uint32_t depth_ = 0;
};

}  // namespace zelb_chain::evm::vm
