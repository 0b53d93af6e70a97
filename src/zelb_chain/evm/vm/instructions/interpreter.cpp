/*
 * Sets up a frame's interpreter and does its gas accounting; a charge that fails leaves the
 * remaining gas as it was.
 */
#include "zelb_chain/evm/vm/errors.h"
#include "zelb_chain/evm/vm/instructions/instructions.h"

namespace zelb_chain::evm::vm::instructions {

InstructionsContext::InstructionsContext(std::any vmIn, stack::Stack* st, memory::Memory* mem,
                                         storage::Storage* sto, environment::Context* env,
                                         const GasSetting* gs, ClosureExecute closure)
    : BasicInterpreter(std::move(vmIn), st, mem, sto, env, gs ? *gs : DefaultGasSetting(), closure) {
  Load();
}

bool InstructionsContext::UseGas(unsigned __int128 cost) {
  const auto& l = gasRemaining.limbs();
  // Compared at 128 bits, so the narrowing cast below cannot drop part of the cost.
  if (cost > l[0]) return Fail(ErrOutOfGas);
  gasRemaining = Int(Int::Limbs{l[0] - static_cast<uint64_t>(cost), l[1], l[2], l[3]});
  return true;
}

utils::Result<memory::Increase> InstructionsContext::memoryGasCostAndMalloc(const Int& offset, const Int& size) {
  auto inc = memory.WillIncrease(offset, size);
  if (!inc) return inc;
  const unsigned __int128 cost =
      static_cast<unsigned __int128>(inc->grow) * gasSetting.DynamicCost.MemoryByteCost;
  // Checked before growing, so a frame short of gas allocates nothing: at 2 per byte, 64 new bytes
  // need 128 gas. The error is only returned; the caller passes it to Fail.
  if (cost > gasRemaining.Uint64()) return utils::Fail(ErrOutOfGas);
  if (inc->grow) {
    if (auto m = memory.Malloc(inc->offset, inc->size); !m) return utils::Fail(m.error());
  }
  UseGas(cost);
  return inc;
}

}  // namespace zelb_chain::evm::vm::instructions
