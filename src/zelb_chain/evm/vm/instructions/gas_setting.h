// The machine's gas table: a flat charge per opcode taken before each
// instruction, and the per-byte charges the actions take themselves.
#pragma once

#include <array>
#include <cstdint>

namespace zelb_chain::evm::vm::instructions {

struct DynamicGasCostSetting {
  uint64_t EXPBytesCost = 0;
  uint64_t SHA3ByteCost = 0;
  uint64_t MemoryByteCost = 0;
  uint64_t LogByteCost = 0;
};

struct GasSetting {
  std::array<uint64_t, 256> ActionConstCost{};
  uint64_t NewAccountCost = 0;
  DynamicGasCostSetting DynamicCost;
};

// 3 for every byte but EXP 10, SHA3 30, SLOAD 800, SSTORE 5000, LOGn
// 375(n+1), CREATE and CREATE2 32000, SELFDESTRUCT 30000; 50 per exponent
// byte, 6 per hashed byte, 2 per byte of memory growth, 8 per logged byte.
GasSetting DefaultGasSetting();

}  // namespace zelb_chain::evm::vm::instructions
