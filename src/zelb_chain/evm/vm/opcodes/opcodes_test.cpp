/*
 * Pins the opcode name table: how many byte values have a name, the spelling of chosen names,
 * empty text for the unused ones, and four numeric codes that byte code depends on.
 */
#include "zelb_chain/evm/vm/opcodes/opcodes.h"

#include <gtest/gtest.h>

#include <string>

namespace zelb_chain::evm::vm::opcodes {
namespace {

TEST(EvmOpcodesTest, NamesTable) {
  int named = 0;
  for (int b = 0; b < MaxOpCodesCount; ++b) named += !String(static_cast<OpCode>(b)).empty();
  // Naming another opcode or dropping a name changes this total, so it must be updated with the
  // table.
  EXPECT_EQ(named, 141);
  struct Case {
    OpCode op;
    const char* name;
  };
  // Only the first entry spells out Case; it fixes the list's element type for the braces that
  // follow.
  for (const Case& c : {Case{STOP, "STOP"}, {SIGNEXTEND, "SIGNEXTEND"}, {SAR, "SAR"}, {SHA3, "SHA3"},
                        {DIFFICULTY, "DIFFICULTY"}, {GASLIMIT, "GASLIMIT"}, {SELFBALANCE, "SELFBALANCE"},
                        {JUMPDEST, "JUMPDEST"}, {PUSH1, "PUSH1"}, {PUSH32, "PUSH32"}, {DUP16, "DUP16"},
                        {SWAP1, "SWAP1"}, {LOG4, "LOG4"}, {CREATE2, "CREATE2"}, {STATICCALL, "STATICCALL"},
                        {REVERT, "REVERT"}, {INVALID, "INVALID"}, {SELFDESTRUCT, "SELFDESTRUCT"},
                        {unusedX46, ""}, {unusedx48, ""}, {unusedX5F, ""}, {unusedX0C, ""}, {unusedXFB, ""}}) {
    EXPECT_EQ(String(c.op), c.name) << int(c.op);
  }
  EXPECT_EQ(int(SHA3), 0x20);
  EXPECT_EQ(int(PUSH32), 0x7F);
  EXPECT_EQ(int(SELFBALANCE), 0x47);
  EXPECT_EQ(int(INVALID), 0xFE);
}

}  // namespace
}  // namespace zelb_chain::evm::vm::opcodes
