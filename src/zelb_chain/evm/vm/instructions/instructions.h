// The interpreter of one call frame: the fetch-execute loop over the
// process-wide action table, with its stack and gas checks, read-only mode
// and the memory charge every memory-touching action uses.
//
// Rules of this machine (not the public one's): a flat constant charge per
// opcode, memory charged by the byte, offsets and counts by their low 64
// bits, the whole remaining gas handed to a child frame. Stepping past the
// end of the code acts as STOP. A run executes at most as many
// instructions, in all its frames, as its top frame's gas (RunSteps): a
// reverted child's gas goes back to its caller, its steps do not.
//
// An interpreter belongs to the one task that runs its frame: no locks. The
// table is filled once (Load) before any run and then only read.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "keystore/v2/coin_address/address_coin.h"
#include "utils/error.h"
#include "zelb_chain/evm/common/evmutils/evm_int256.h"
#include "zelb_chain/evm/vm/environment/environment.h"
#include "zelb_chain/evm/vm/instructions/gas_setting.h"
#include "zelb_chain/evm/vm/memory/memory.h"
#include "zelb_chain/evm/vm/opcodes/opcodes.h"
#include "zelb_chain/evm/vm/stack/stack.h"
#include "zelb_chain/evm/vm/storage/storage.h"

namespace zelb_chain::evm::vm::instructions {

using AddressCoin = keystore::v2::coin_address::AddressCoin;
using Int = common::evmutils::Int;
using opcodes::OpCode;

// What a CALL or CREATE hands to the frame factory.
struct ClosureParam {
  std::any VM;
  opcodes::OpCode OpCode = opcodes::STOP;
  Int* GasRemaining = nullptr;
  AddressCoin ContractAddress;
  std::optional<Int> ContractHash;
  std::string ContractCode;
  std::string CallData;
  std::optional<Int> CallValue;
  std::optional<Int> CreateSalt;
};

// A child's outcome. `reverted` marks a child that ended through REVERT:
// `err` then holds the decoded reason and `data` the raw revert data.
struct ClosureResult {
  std::string data;
  std::optional<utils::Error> err;
  bool reverted = false;
};

// Fills out; a frame's native stack use stays small, the state on the heap.
using ClosureExecute = void (*)(ClosureParam& param, ClosureResult& out);

struct ExecuteOutput {
  std::string result;
  uint64_t gasLeft = 0;
  std::string byteCodeHead;
  std::string byteCodeBody;
  std::optional<utils::Error> err;
};

class IInstructions {
 public:
  virtual ~IInstructions() = default;
  virtual ExecuteOutput ExecuteContract(bool isCreate) = 0;
  virtual OpCode ExitOpCode() const = 0;
  virtual uint64_t GetGasLeft() const = 0;
  virtual std::pair<uint64_t, int64_t> GetPcCountAndTimeUsed() const = 0;
  virtual bool IsReadOnly() const = 0;
  virtual void SetGasLimit(uint64_t gas) = 0;
  virtual void SetReadOnly() = 0;
};

// A row of the action table of an interpreter type Ctx; false from the
// action is a failure, with the error in the context.
template <class Ctx>
struct BasicOpCodeInstruction {
  bool (*action)(Ctx& ctx) = nullptr;
  int requireStackDepth = 0;
  int willIncreaseStack = 0;
  bool enabled = false;
  bool jumps = false;
  bool isWriter = false;
  bool returns = false;
  bool finished = false;
  // The action leaves result bytes (RETURN, REVERT, the calls and creates).
  bool data = false;
};

// The instructions one run may execute, in all its frames together: as
// many as the gas its top frame is made with. A child that reverts hands
// its gas back to its caller but not its steps, so nested reverts cannot
// make the work outgrow the gas. Every instruction costs at least 1 gas,
// so a run that no revert gave gas back to runs out of gas first.
struct RunSteps {
  uint64_t budget = 0;
  uint64_t used = 0;
  // Straight-line segments the run's frames made (see stepByStep).
  uint64_t segmentsMade = 0;
};

// Instructions executed by the runs that ended on this thread.
inline thread_local uint64_t tStepsOfEndedRuns = 0;
inline uint64_t StepsOfEndedRunsOnThisThread() { return tStepsOfEndedRuns; }

// What the interpreters of both machines hold and how they report it; the
// loop, the gas charges and the memory charge are each machine's own
// (Derived::Run, UseGas, memoryGasCostAndMalloc).
template <class Derived, class StackT, class StorageT>
class BasicInterpreter : public IInstructions {
 public:
  using StackType = StackT;
  using StorageType = StorageT;

  ~BasicInterpreter() override {
    if (steps == &ownSteps) tStepsOfEndedRuns += ownSteps.used;
  }
  // A child frame's interpreter runs on its caller's budget.
  void ShareSteps(BasicInterpreter& caller) { steps = caller.steps; }
  // Instructions the run has executed so far, in all its frames.
  uint64_t StepsUsed() const { return steps->used; }

  ExecuteOutput ExecuteContract(bool isCreate) override {
    ExecuteOutput out;
    static_cast<Derived*>(this)->Run(isCreate, out);
    return out;
  }
  OpCode ExitOpCode() const override { return exitOpCode; }
  uint64_t GetGasLeft() const override { return gasRemaining.Uint64(); }
  std::pair<uint64_t, int64_t> GetPcCountAndTimeUsed() const override { return {pcCount, timeUsed}; }
  bool IsReadOnly() const override { return readOnly; }
  void SetGasLimit(uint64_t gas) override { gasRemaining.SetUint64(gas); }
  void SetReadOnly() override { readOnly = true; }
  bool Fail(const utils::Error& e) {
    err = e;
    return false;
  }

  StackT& stack;
  memory::Memory& memory;
  StorageT& storage;
  environment::Context& environment;
  std::any vm;
  uint64_t pc = 0;
  uint64_t pcCount = 0;
  int64_t timeUsed = 0;
  bool readOnly = false;
  GasSetting gasSetting;
  std::string lastReturn;
  Int gasRemaining;
  ClosureExecute closureExec;
  OpCode exitOpCode = opcodes::STOP;

  // The running action's outcome.
  std::string ret;
  std::optional<utils::Error> err;

  // The run's budget: this frame's own, or its caller's.
  RunSteps ownSteps;
  RunSteps* steps = &ownSteps;

  // Every instruction through the checked step, no straight-line segments:
  // the reference the segments are tested against, with the same outcome
  // by design. Read once at the start of a run; a child frame takes its
  // caller's.
  bool stepByStep = false;

 protected:
  BasicInterpreter(std::any vmIn, StackT* st, memory::Memory* mem, StorageT* sto, environment::Context* env,
                   const GasSetting& gs, ClosureExecute closure)
      : stack(*st),
        memory(*mem),
        storage(*sto),
        environment(*env),
        vm(std::move(vmIn)),
        gasSetting(gs),
        gasRemaining(env->Transaction.GasLimit),
        closureExec(closure),
        ownSteps{gasRemaining.Uint64(), 0} {}
};

class InstructionsContext;
using opCodeAction = bool (*)(InstructionsContext& ctx);
using opCodeInstruction = BasicOpCodeInstruction<InstructionsContext>;

// Fills the table; later calls do nothing.
void Load();
// Rows start disabled; Load fills them.
extern std::array<opCodeInstruction, 256> instructionTable;
inline const opCodeInstruction& InstructionRow(uint8_t op) { return instructionTable[op]; }

class InstructionsContext final : public BasicInterpreter<InstructionsContext, stack::Stack, storage::Storage> {
 public:
  InstructionsContext(std::any vm, stack::Stack* stack, memory::Memory* memory, storage::Storage* storage,
                      environment::Context* environment, const GasSetting* gasSetting, ClosureExecute closureExec);

  // The loop, into out, which the frame keeps on the heap.
  void Run(bool isCreate, ExecuteOutput& out);
  // Charges the low 64 bits of the remaining gas; "out of gas" when short.
  bool UseGas(unsigned __int128 cost);
  // Charges memory growth for (offset, size) and grows; see Memory.
  utils::Result<memory::Increase> memoryGasCostAndMalloc(const Int& offset, const Int& size);
};

// The 20 bytes after the chain's prefix, as a number (0 for a short address).
Int AddressWord(const AddressCoin& a);
// The word's low 20 bytes under the chain's prefix.
AddressCoin WordAddress(const Int& w);

}  // namespace zelb_chain::evm::vm::instructions
