/*
 * Checks the word order of each stack operation and the edges of the depth test. The first test
 * works on one stack throughout, so every step starts from what the last one left.
 */
#include "zelb_chain/evm/vm/stack/stack.h"

#include <gtest/gtest.h>

#include "zelb_chain/evm/vm/errors.h"

namespace zelb_chain::evm::vm::stack {
namespace {

std::vector<uint64_t> Vals(const std::vector<Int>& v) {
  std::vector<uint64_t> out;
  for (const Int& w : v) out.push_back(w.Uint64());
  return out;
}

TEST(StackTest, Orders) {
  Stack s(1024);
  for (uint64_t v : {1, 2, 3, 4}) s.Push(Int::FromUint64(v));  // a b c d, d on top
  EXPECT_EQ(Vals(s.PeekN(2)), (std::vector<uint64_t>{3, 4}));
  EXPECT_TRUE(s.PeekN(5).empty());
  // PopN gives the top first, the reverse of PeekN above.
  EXPECT_EQ(Vals(s.PopN(3)), (std::vector<uint64_t>{4, 3, 2}));
  EXPECT_EQ(s.Len(), 1);
  EXPECT_EQ(s.Peek()->Uint64(), 1u);
  s.Pop();
  EXPECT_EQ(s.Peek(), nullptr);
  for (uint64_t v : {1, 2, 3}) s.Push(Int::FromUint64(v));
  // Swaps the top with the word two below it, so 1 2 3 becomes 3 2 1.
  s.Swap(2);
  EXPECT_EQ(Vals(s.PeekN(3)), (std::vector<uint64_t>{3, 2, 1}));
  s.Dup(3);
  EXPECT_EQ(s.Peek()->Uint64(), 3u);
  // Dup copies: changing the copy leaves the original.
  s.Peek()->SetUint64(9);
  // The original is the bottom word, which the change to the copy must not reach.
  EXPECT_EQ(s.GetData()[0].Uint64(), 3u);
}

TEST(StackTest, DepthCheck) {
  Stack s(1024);
  for (int i = 0; i < 1024; ++i) s.Push(Int());
  EXPECT_TRUE(s.CheckStackDepth(0, 1).error() == ErrStackOverFlow);
  // A full stack still passes when nothing is added.
  EXPECT_TRUE(s.CheckStackDepth(1024, 0));
  EXPECT_TRUE(s.CheckStackDepth(1025, 0).error() == ErrStackUnderFlow);
  Stack small(1024);
  for (int i = 0; i < 15; ++i) small.Push(Int());
  // Fifteen words cannot serve an instruction that reads sixteen, though there is room to add one.
  EXPECT_TRUE(small.CheckStackDepth(16, 1).error() == ErrStackUnderFlow);
  Stack unlimited(0);
  EXPECT_EQ(unlimited.Max(), INT64_MAX);
  EXPECT_TRUE(unlimited.CheckStackDepth(0, 1));
}

}  // namespace
}  // namespace zelb_chain::evm::vm::stack
