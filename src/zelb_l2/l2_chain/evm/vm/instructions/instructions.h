// The interpreter of one L2 frame: the fetch-execute loop over the
// process-wide 256-row table, with its stack, gas and read-only checks and
// the memory charge every memory-touching action uses.
//
// The L2 network's rules (not the public instruction set's): every dynamic
// charge is one flat amount per use (memory, hashing, exponent, logs);
// SDIV and SMOD are DIV and MOD on the stored words; SIGNEXTEND takes the
// value from the top and the byte index below it; BYTE indexes the minimal
// big-endian bytes; running off the end of the code is a STOP. As memory
// costs a flat amount, its size is bounded instead (errors.h). The loop
// and the actions are the chain machine's, under these rules (table.cpp),
// and so is the bound on a run's instructions by its top frame's gas.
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
using opCodeAction = bool (*)(InstructionsContext& ctx);
using opCodeInstruction = ::zelb_chain::evm::vm::instructions::BasicOpCodeInstruction<InstructionsContext>;

// Fills the table; later calls do nothing.
void Load();
extern std::array<opCodeInstruction, 256> instructionTable;

// The memory all live frames of one run hold together.
struct RunMemory {
  uint64_t live = 0;
};

class InstructionsContext final
    : public ::zelb_chain::evm::vm::instructions::BasicInterpreter<InstructionsContext, stack::Stack,
                                                                    storage::Storage> {
 public:
  // runMemory is shared by the frames of one run; none gives the frame a
  // budget of its own.
  InstructionsContext(std::any vm, stack::Stack* stack, memory::Memory* memory, storage::Storage* storage,
                      environment::Context* environment, const GasSetting* gasSetting, ClosureExecute closureExec,
                      RunMemory* runMemory = nullptr);
  ~InstructionsContext() override;

  // The loop, into out, which the frame keeps on the heap.
  void Run(bool isCreate, ExecuteOutput& out);
  // A flat dynamic charge; "out of gas" leaves the gas as it was.
  bool UseGas(uint64_t cost);
  // Validates (offset, size), charges MemoryByteCost once and grows the
  // memory to exactly offset + size. Gas and memory are unchanged on error.
  utils::Result<memory::Increase> memoryGasCostAndMalloc(const Int& offset, const Int& size);

  RunMemory ownMemory;
  RunMemory* runMemory;
};

// The 20 bytes after the L2 prefix as a word (0 for a short address), and
// a word's low 160 bits as an L2 address.
Int AddressWord(const AddressCoin& a);
AddressCoin WordAddress(const Int& w);

}  // namespace zelb_l2::l2_chain::evm::vm::instructions
