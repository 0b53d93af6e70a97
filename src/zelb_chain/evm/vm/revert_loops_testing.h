// Byte code of revert loops for the machines' tests, the same on both: a
// burner that spends its gas down to a floor and reverts, and a caller that
// calls one contract again and again while its gas is above the floor and
// then reverts. A reverted child hands its gas back to its caller, so
// without a bound on the run's steps each level of nesting multiplies the
// work by about the gas.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelb_chain::evm::vm::testing {

inline std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// JUMPDEST; while GAS > floor jump back; REVERT(0, 0).
inline std::string GasBurner(uint16_t floor) {
  return "\x5b\x61" + U16(floor) + std::string("\x5a\x11\x60\x00\x57\x60\x00\x60\x00\xfd", 10);
}

// While GAS > floor: CALL(gas, callee20, value 0, no data, no output), POP;
// then REVERT(0, 0). callee20 is the 20-byte address word of the callee.
inline std::string LoopingCaller(std::string_view callee20, uint16_t floor) {
  std::string c = "\x5b\x61" + U16(floor) + std::string("\x5a\x11\x15\x60\x30\x57", 6);  // to 0x30 when low
  c += std::string("\x60\x00\x60\x00\x60\x00\x60\x00\x60\x00", 10);  // out len, out at, in len, in at, value
  c += '\x73' + std::string(callee20);
  c += std::string("\x60\x00\xf1\x50\x60\x00\x56", 7);  // gas operand, CALL, POP, back to 0
  c += std::string("\x5b\x60\x00\x60\x00\xfd", 6);      // 0x30: REVERT(0, 0)
  return c;
}

}  // namespace zelb_chain::evm::vm::testing
