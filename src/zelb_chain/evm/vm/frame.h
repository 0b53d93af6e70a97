// The call frame both contract machines share: one frame owns its stack,
// memory, result-cache wrapper and interpreter, moves the call value, runs
// the code and reports through its callback; CALL and CREATE open child
// frames through `closure`, which runs them synchronously inside the
// caller's action. A machine's EVM derives from Frame<EVM, Rules>, where
// Rules names its interpreter and decides where the two machines differ:
//   Interpreter                   the stack and storage types come with it
//   DepthError()                  a call or creation past CallCreateDepth
//   kRecordInternalTransfer       a value move from a contract is recorded
//   kReadOnlyToDescendants        read-only passes below a STATICCALL's child
// and the EVM gives `newChild(param, context)`, the frame of a sub-call.
//
// Frame state lives on the heap, so a level of nesting costs a few hundred
// bytes of native stack. A frame and its children belong to the one task
// that runs the top frame: no locks. The external store is shared by every
// frame of a run. The member bodies are in frame_impl.h, instantiated once
// by each machine's evm.cpp.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "utils/error.h"
#include "zelb_chain/evm/vm/environment/environment.h"
#include "zelb_chain/evm/vm/instructions/instructions.h"
#include "zelb_chain/evm/vm/memory/memory.h"

namespace zelb_chain::evm::vm::frame {

using OpCode = opcodes::OpCode;
using Int = common::evmutils::Int;

template <class Cache>
struct ExecuteResult {
  std::string ResultData;
  uint64_t GasLeft = 0;
  // The frame's own result maps, owned by the frame.
  Cache* StorageCache = nullptr;
  OpCode ExitOpCode = opcodes::STOP;
  std::string ByteCodeHead;
  std::string ByteCodeBody;
};

template <class Cache>
using ResultFn = std::function<void(const ExecuteResult<Cache>& result, const std::optional<utils::Error>& err)>;

template <class Cache, class External>
struct Param {
  int64_t MaxStackDepth = 1024;
  External* ExternalStore = nullptr;
  ResultFn<Cache> ResultCallback;
  environment::Context* Context = nullptr;
};

template <class Cache>
struct Outcome {
  ExecuteResult<Cache> result;
  std::optional<utils::Error> err;
};

template <class Derived, class Rules>
class Frame {
 public:
  using InterpreterType = typename Rules::Interpreter;
  using StackType = typename InterpreterType::StackType;
  using StorageType = typename InterpreterType::StorageType;
  using Cache = std::remove_reference_t<decltype(std::declval<StorageType&>().Result())>;
  using ParamType =
      Param<Cache, std::remove_pointer_t<decltype(std::declval<StorageType&>().ExternalStorage())>>;
  using OutcomeType = Outcome<Cache>;

  // opCode is 0 for a top-level run, else the calling instruction's byte.
  OutcomeType ExecuteContract(bool isCreate, OpCode opCode) {
    OutcomeType out;
    Execute(isCreate, opCode, out);
    return out;
  }
  // The same into out.
  void Execute(bool isCreate, OpCode opCode, OutcomeType& out);
  std::pair<uint64_t, int64_t> GetPcCountAndTimeUsed() const { return instructions_->GetPcCountAndTimeUsed(); }

  instructions::IInstructions& Instructions() { return *instructions_; }
  InterpreterType& Interpreter() { return *instructions_; }
  memory::Memory& Memory() { return memory_; }
  StackType& Stack() { return stack_; }

  // The frame factory handed to every interpreter.
  static void closure(instructions::ClosureParam& param, instructions::ClosureResult& out);

 protected:
  // Derived makes instructions_ in its own constructor.
  Frame(const ParamType& param, std::unique_ptr<environment::Context> owned)
      : ownedContext_(std::move(owned)),
        context_(param.Context),
        stack_(param.MaxStackDepth),
        storage_(param.ExternalStore),
        resultNotify_(param.ResultCallback) {}
  ~Frame() = default;

  std::unique_ptr<environment::Context> ownedContext_;
  environment::Context* context_;
  StackType stack_;
  memory::Memory memory_;
  StorageType storage_;
  std::unique_ptr<InterpreterType> instructions_;
  ResultFn<Cache> resultNotify_;
  // Frames above this one; 0 for the top frame.
  uint32_t depth_ = 0;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  void commonCall(instructions::ClosureParam& p, instructions::ClosureResult& out);
  void commonCreate(instructions::ClosureParam& p, instructions::ClosureResult& out);
  std::unique_ptr<Derived> getClosureDefaultEVM(const instructions::ClosureParam& p);
  void runChild(Derived& child, bool isCreate, OpCode op, instructions::ClosureResult& out);
  void subResult(const ExecuteResult<Cache>& result, const std::optional<utils::Error>& err);
};

}  // namespace zelb_chain::evm::vm::frame
