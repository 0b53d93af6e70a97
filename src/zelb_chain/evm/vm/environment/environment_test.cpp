/*
 * Checks the jump-destination rules of `Contract` row by row, then the defaults of a fresh
 * `Context`. Each row asks about the same destination twice, because the first check may build the
 * PUSH-data set that later checks reuse.
 */
#include "zelb_chain/evm/vm/environment/environment.h"

#include <gtest/gtest.h>

#include <vector>

#include "utils/hex.h"

namespace zelb_chain::evm::vm::environment {
namespace {

TEST(EvmEnvironmentTest, JumpRows) {
  struct Case {
    const char* code;
    uint64_t dest;
    const utils::Error* want;  // null: valid
  };
  // In 605b5b the PUSH1 at 0 claims the byte at 1, so only the 0x5B at 2 is a destination;
  // 615b5b5b claims two bytes, leaving 3.
  const std::vector<Case> cases = {
      {"", 0, &ErrJumpOutOfBounds},
      {"", ~uint64_t{0}, &ErrJumpOutOfBounds},
      {"605b5b", 0, &ErrInvalidJumpDest},
      {"605b5b", 1, &ErrJumpToNoneOpCode},
      {"605b5b", 2, nullptr},
      {"605b5b", 3, &ErrJumpOutOfBounds},
      {"615b5b5b", 1, &ErrJumpToNoneOpCode},
      {"615b5b5b", 2, &ErrJumpToNoneOpCode},
      {"615b5b5b", 3, nullptr},
      {"00000000000000000000005b", 11, nullptr},
      {"000000000000000000005b", 11, &ErrJumpOutOfBounds},
      // A PUSH32 cut short: its marks reach past the end and change nothing before it.
      {"5b7f5b5b", 0, nullptr},
      {"5b7f5b5b", 2, &ErrJumpToNoneOpCode},
      {"5b7f5b5b", 4, &ErrJumpOutOfBounds},
      // Bytes of 0x80 and above are one byte long.
      {"805b", 1, nullptr},
  };
  for (const auto& c : cases) {
    // A new contract per row, since the PUSH-data set is kept with the record and would not follow
    // a change of code.
    Contract contract;
    contract.Code = *utils::HexDecode(c.code);
    auto st = contract.IsValidJump(c.dest);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.code << " @" << c.dest << ": " << st.error();
    } else {
      ASSERT_FALSE(st) << c.code << " @" << c.dest;
      EXPECT_EQ(st.error(), *c.want) << c.code << " @" << c.dest << ": " << st.error();
    }
    // The set built at the first jump serves the next.
    auto again = contract.IsValidJump(c.dest);
    // Only validity is compared here; the error itself was checked above.
    EXPECT_EQ(bool(again), bool(st));
  }
  EXPECT_EQ(ErrJumpOutOfBounds.message(), "jump out of range");
  EXPECT_EQ(ErrInvalidJumpDest.message(), "invalid jump dest");
  EXPECT_EQ(ErrJumpToNoneOpCode.message(), "jump to non-OpCode");
}

TEST(EvmEnvironmentTest, RecordsAndDataSize) {
  Context ctx;
  EXPECT_EQ(ctx.Message.DataSize(), 0u);
  ctx.Message.Data = "abc";
  EXPECT_EQ(ctx.Message.DataSize(), 3u);
  EXPECT_EQ(ctx.Cfg.AddrType, 0);
  EXPECT_TRUE(ctx.Parameters.empty());
  EXPECT_TRUE(ctx.Block.Number.IsZero());
}

}  // namespace
}  // namespace zelb_chain::evm::vm::environment
