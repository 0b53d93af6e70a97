/*
 * Sets the default L2 gas prices and keeps a frame's gas and memory within their bounds. A frame
 * joins the run's shared memory count, or its own if given none; growth adds to that count and the
 * destructor takes the frame's size off again. Both charging functions compare before they
 * subtract, so gasRemaining cannot wrap below zero.
 */
#include <algorithm>

#include "zelb_l2/l2_chain/evm/vm/errors.h"
#include "zelb_l2/l2_chain/evm/vm/instructions/instructions.h"

namespace zelb_l2::l2_chain::evm::vm::instructions {

GasSetting DefaultGasSetting() {
  using namespace opcodes;
  GasSetting g;
  g.ActionConstCost.fill(1);
  // LOG1 costs 2 and LOG4 5; LOG0 keeps the 1 from the fill, which must come first.
  for (int n = 1; n <= 4; ++n) g.ActionConstCost[LOG0 + n] = static_cast<uint64_t>(n + 1);
  g.ActionConstCost[SSTORE] = 3;
  g.ActionConstCost[CREATE] = 50;
  g.ActionConstCost[CREATE2] = 50;
  g.ActionConstCost[SELFDESTRUCT] = 50;
  g.NewAccountCost = 0;
  g.DynamicCost = {.EXPBytesCost = 1, .SHA3ByteCost = 1, .MemoryByteCost = 1, .LogByteCost = 1};
  return g;
}

InstructionsContext::InstructionsContext(std::any vmIn, stack::Stack* st, memory::Memory* mem,
                                         storage::Storage* sto, environment::Context* env,
                                         const GasSetting* gs, ClosureExecute closure, RunMemory* run)
    : BasicInterpreter(std::move(vmIn), st, mem, sto, env, gs ? *gs : DefaultGasSetting(), closure),
      runMemory(run ? run : &ownMemory) {
  Load();
}

// The frame's memory leaves the run's budget with the frame.
InstructionsContext::~InstructionsContext() {
  runMemory->live -= std::min<uint64_t>(runMemory->live, memory.Size());
}

bool InstructionsContext::UseGas(uint64_t cost) {
  const uint64_t g = gasRemaining.Uint64();
  if (g < cost) return Fail(ErrOutOfGas);
  gasRemaining.SetUint64(g - cost);
  return true;
}

utils::Result<memory::Increase> InstructionsContext::memoryGasCostAndMalloc(const Int& offset, const Int& size) {
  auto inc = memory.WillIncrease(offset, size);
  if (!inc) return inc;
  if (inc->grow) {
    const uint64_t end = inc->offset + inc->size;
    // Compares against the room left rather than adding grow to live, which could overflow; the
    // inner min keeps that room at 0 when live is over the limit.
    if (end > kFrameMemoryLimit || inc->grow > kRunMemoryLimit - std::min(runMemory->live, kRunMemoryLimit)) {
      return utils::Fail(ErrOutOfMemory);
    }
  }
  const uint64_t g = gasRemaining.Uint64();
  const uint64_t cost = gasSetting.DynamicCost.MemoryByteCost;
  // Checked before Malloc but deducted after it, so a failed growth costs nothing.
  if (g < cost) return utils::Fail(ErrOutOfGas);
  if (inc->grow) {
    if (auto m = memory.Malloc(inc->offset, inc->size); !m) return utils::Fail(m.error());
    runMemory->live += inc->grow;
  }
  gasRemaining.SetUint64(g - cost);
  return inc;
}

}  // namespace zelb_l2::l2_chain::evm::vm::instructions
