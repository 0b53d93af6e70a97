/*
 * Builds the gas table an interpreter falls back on when it is constructed without one.
 */
#include "zelb_chain/evm/vm/instructions/gas_setting.h"

#include "zelb_chain/evm/vm/opcodes/opcodes.h"

namespace zelb_chain::evm::vm::instructions {

GasSetting DefaultGasSetting() {
  using namespace opcodes;
  GasSetting g;
  // Must come first, since the lines below overwrite single entries; it also leaves no opcode
  // free, which the step budget in RunSteps counts on.
  g.ActionConstCost.fill(3);
  g.ActionConstCost[EXP] = 10;
  g.ActionConstCost[SHA3] = 30;
  g.ActionConstCost[SLOAD] = 800;
  g.ActionConstCost[SSTORE] = 5000;
  for (int n = 0; n <= 4; ++n) g.ActionConstCost[LOG0 + n] = 375 * (n + 1);
  g.ActionConstCost[CREATE] = 32000;
  g.ActionConstCost[CREATE2] = 32000;
  g.ActionConstCost[SELFDESTRUCT] = 30000;
  g.NewAccountCost = 0;
  g.DynamicCost = {.EXPBytesCost = 50, .SHA3ByteCost = 6, .MemoryByteCost = 2, .LogByteCost = 8};
  return g;
}

}  // namespace zelb_chain::evm::vm::instructions
