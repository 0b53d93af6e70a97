/*
 * Checks the memory's range arithmetic and its bounds. The first test runs a table of offset and
 * size pairs against one empty memory, so the expected growth is simply the end of the range. The
 * second grows a memory to 32 and then 40 bytes and probes both sides of that edge, so its steps
 * depend on their order.
 */
#include "zelb_chain/evm/vm/memory/memory.h"

#include <gtest/gtest.h>

#include "zelb_chain/evm/vm/errors.h"

namespace zelb_chain::evm::vm::memory {
namespace {

Int W(std::string_view s) { return Int::FromString(s); }

TEST(MemoryTest, WillIncrease) {
  // The largest 256-bit word: adding 2 wraps to 1, below the offset. It must outlive the table,
  // which keeps its c_str() pointer.
  const std::string max = "0x" + std::string(64, 'f');
  struct Case {
    const char* offset;
    const char* size;
    uint64_t grow;
    const utils::Error* err;
  };
  const Case cases[] = {
      {"0", "0x10000000000000000", 0, &ErrGasUintOverFlow},          // size 2^64
      {"0xffffffffffffffff", "1", 0, &ErrOutOfMemory},                // end 2^64
      {max.c_str(), "2", 0, &ErrGasUintOverFlow},                     // wrapped end
      {"0x8000000000000000", "32", 0x8000000000000020ull, nullptr},  // fits; the charge does not
      {"0", "32", 32, nullptr},
      {"100", "0", 100, nullptr},  // a zero size still counts the offset
      {"0x10000000000000000", "0", 0, &ErrOutOfMemory},
  };
  Memory m;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.offset) + "+" + c.size);
    auto r = m.WillIncrease(W(c.offset), W(c.size));
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error() == *c.err);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->grow, c.grow);
    }
  }
  EXPECT_EQ(m.Size(), 0u) << "asking changes nothing";
}

TEST(MemoryTest, GrowsByTheByteAndChecksBounds) {
  Memory m;
  ASSERT_TRUE(m.Malloc(0, 32));
  EXPECT_EQ(m.WillIncrease(W("0"), W("32"))->grow, 0u);
  EXPECT_EQ(m.WillIncrease(W("10"), W("5"))->grow, 0u);
  // Bytes 30 to 34 end at 35, three past the present 32.
  EXPECT_EQ(m.WillIncrease(W("30"), W("5"))->grow, 3u);
  // A zero size still grows the memory up to its offset, here from 32 to 40.
  ASSERT_TRUE(m.Malloc(40, 0));
  EXPECT_EQ(m.Size(), 40u);
  EXPECT_TRUE(m.Set(39, 7));
  EXPECT_TRUE(m.Set(40, 7).error() == ErrOutOfMemory);
  EXPECT_TRUE(m.Store(38, "ab"));
  EXPECT_TRUE(m.Store(39, "ab").error() == ErrOutOfMemory);
  // Four of the five letters are written, which the copy below confirms.
  EXPECT_TRUE(m.StoreNBytes(36, 4, "xyzzy"));
  EXPECT_EQ(*m.Copy(36, 4), "xyzz");
  EXPECT_TRUE(m.StoreNBytes(37, 4, "q").error() == ErrOutOfMemory);
  // An empty range exactly at the end is in bounds.
  EXPECT_EQ(*m.Copy(40, 0), "");
  EXPECT_TRUE(m.Copy(39, 2).error() == ErrOutOfMemory);
  // The offset alone is past the end, so it is refused without forming the wrapping sum.
  EXPECT_TRUE(m.Map(UINT64_MAX, 2).error() == ErrOutOfMemory);
  EXPECT_EQ(m.Map(0, 40)->size(), 40u);
  Memory empty;
  EXPECT_TRUE(empty.Set(0, 1).error() == ErrOutOfMemory);
  // A request no allocator can meet is refused, not an abort.
  EXPECT_TRUE(empty.Malloc(0, UINT64_MAX - 1).error() == ErrOutOfMemory);
  EXPECT_EQ(empty.Size(), 0u);
}

}  // namespace
}  // namespace zelb_chain::evm::vm::memory
