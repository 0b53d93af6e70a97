// The interpreter of one L2 frame: the fetch-execute loop over the
// process-wide 256-row table, with its stack, gas and read-only checks and
// the memory charge every memory-touching action uses.
//
// The L2 network's rules (not the public instruction set's): every dynamic
// charge is one flat amount per use (memory, hashing, exponent, logs);
// SDIV and SMOD are DIV and MOD on the stored words; SIGNEXTEND takes the
// value from the top and the byte index below it; BYTE indexes the minimal
// big-endian bytes; running off the end of the code is a STOP. As memory
// costs a flat amount, its size is bounded instead (errors.h).
//
// An interpreter belongs to the one task that runs its frame: no locks.
// The table is filled once (Load) and then only read.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "utils/error.h"
#include "zelb_chain/evm/vm/instructions/gas_setting.h"
#include "zelb_chain/evm/vm/instructions/instructions.h"
#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"
#include "zelb_l2/l2_chain/evm/vm/environment/environment.h"
#include "zelb_l2/l2_chain/evm/vm/memory/memory.h"
#include "zelb_l2/l2_chain/evm/vm/opcodes/opcodes.h"
#include "zelb_l2/l2_chain/evm/vm/stack/stack.h"
#include "zelb_l2/l2_chain/evm/vm/storage/storage.h"

namespace zelb_l2::l2_chain::evm::vm::instructions {

using common::evmutils::AddressCoin;
using common::evmutils::Int;
using opcodes::OpCode;
// The records both machines share.
using ::zelb_chain::evm::vm::instructions::ClosureExecute;
using ::zelb_chain::evm::vm::instructions::ClosureParam;
using ::zelb_chain::evm::vm::instructions::ClosureResult;
using ::zelb_chain::evm::vm::instructions::DynamicGasCostSetting;
using ::zelb_chain::evm::vm::instructions::ExecuteOutput;
using ::zelb_chain::evm::vm::instructions::GasSetting;
using ::zelb_chain::evm::vm::instructions::IInstructions;

// 1 for every byte but LOG1-LOG4 2-5, SSTORE 3, CREATE, CREATE2 and
// SELFDESTRUCT 50; each dynamic charge 1, flat.
GasSetting DefaultGasSetting();

class InstructionsContext;
// An action: false on failure, with the error in the context.
using opCodeAction = bool (*)(InstructionsContext& ctx);

struct opCodeInstruction {
  opCodeAction action = nullptr;
  int requireStackDepth = 0;
  int willIncreaseStack = 0;
  bool enabled = false;
  bool jumps = false;
  bool isWriter = false;
  bool returns = false;
  bool finished = false;
  // The action leaves result bytes (RETURN, REVERT, the calls, creations).
  bool data = false;
};

// Fills the table; later calls do nothing.
void Load();
extern std::array<opCodeInstruction, 256> instructionTable;

// The memory all live frames of one run hold together.
struct RunMemory {
  uint64_t live = 0;
};

class InstructionsContext final : public IInstructions {
 public:
  // runMemory is shared by the frames of one run; none gives the frame a
  // budget of its own.
  InstructionsContext(std::any vm, stack::Stack* stack, memory::Memory* memory, storage::Storage* storage,
                      environment::Context* environment, const GasSetting* gasSetting, ClosureExecute closureExec,
                      RunMemory* runMemory = nullptr);
  ~InstructionsContext() override;

  ExecuteOutput ExecuteContract(bool isCreate) override;
  // The same into out, which the frame keeps on the heap.
  void Run(bool isCreate, ExecuteOutput& out);
  OpCode ExitOpCode() const override { return exitOpCode; }
  uint64_t GetGasLeft() const override { return gasRemaining.Uint64(); }
  std::pair<uint64_t, int64_t> GetPcCountAndTimeUsed() const override { return {pcCount, timeUsed}; }
  bool IsReadOnly() const override { return readOnly; }
  void SetGasLimit(uint64_t gas) override { gasRemaining.SetUint64(gas); }
  void SetReadOnly() override { readOnly = true; }

  // A flat dynamic charge; "out of gas" leaves the gas as it was.
  bool UseGas(uint64_t cost);
  // Validates (offset, size), charges MemoryByteCost once and grows the
  // memory to exactly offset + size. Gas and memory are unchanged on error.
  utils::Result<memory::Increase> memoryGasCostAndMalloc(const Int& offset, const Int& size);
  bool Fail(const utils::Error& e) {
    err = e;
    return false;
  }

  stack::Stack& stack;
  memory::Memory& memory;
  storage::Storage& storage;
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
  RunMemory ownMemory;
  RunMemory* runMemory;

  // The running action's outcome.
  std::string ret;
  std::optional<utils::Error> err;
};

// The 20 bytes after the L2 prefix as a word (0 for a short address), and
// a word's low 160 bits as an L2 address.
Int AddressWord(const AddressCoin& a);
AddressCoin WordAddress(const Int& w);

// Shared between the table and the closure family.
bool logActionN(InstructionsContext& c, int n);
template <int N>
bool logAction(InstructionsContext& c) {
  return logActionN(c, N);
}
bool callAction(InstructionsContext& c);
bool callCodeAction(InstructionsContext& c);
bool delegateCallAction(InstructionsContext& c);
bool staticCallAction(InstructionsContext& c);
bool createAction(InstructionsContext& c);
bool create2Action(InstructionsContext& c);

}  // namespace zelb_l2::l2_chain::evm::vm::instructions
