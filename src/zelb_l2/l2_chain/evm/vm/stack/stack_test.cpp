// The frame's data records: the stack and the memory it uses.
#include "zelb_l2/l2_chain/evm/vm/stack/stack.h"

#include <gtest/gtest.h>

#include <functional>

#include "zelb_l2/l2_chain/evm/vm/errors.h"
#include "zelb_l2/l2_chain/evm/vm/math/math.h"
#include "zelb_l2/l2_chain/evm/vm/memory/memory.h"
#include "zelb_l2/l2_chain/evm/vm/params/params.h"
#include "zelb_l2/l2_chain/evm/vm/precompiledContracts/precompiled.h"

namespace zelb_l2::l2_chain::evm::vm::stack {
namespace {

Int W(uint64_t v) { return Int::FromUint64(v); }
Int S(std::string_view s) { return Int::FromString(s); }

// Lists the stack bottom first, so the top is the last element. The tests compare whole stacks
// this way, which also shows that the items below the touched ones stayed put.
std::vector<uint64_t> Items(const Stack& s) {
  std::vector<uint64_t> out;
  for (const Int& v : s.GetData()) out.push_back(v.Uint64());
  return out;
}

// The last value listed ends on top. The 1024 is the depth limit given to the base's constructor.
Stack Of(std::initializer_list<uint64_t> vs) {
  Stack s(1024);
  for (uint64_t v : vs) s.Push(W(v));
  return s;
}

TEST(L2StackTest, Operations) {
  // a, b, c, d = 1, 2, 3, 4 with d on top.
  Stack s = Of({1, 2, 3, 4});
  // PopN takes 4, 3 and 2 off in that order and leaves 1.
  auto top = s.PopN(3);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->size(), 3u);
  EXPECT_EQ((*top)[0].Uint64(), 4u);
  EXPECT_EQ((*top)[1].Uint64(), 3u);
  EXPECT_EQ((*top)[2].Uint64(), 2u);
  EXPECT_EQ(Items(s), (std::vector<uint64_t>{1}));

  Stack p = Of({1, 2, 3});
  // PeekN removes nothing and keeps the stack's own order, the reverse of PopN. Asking for more
  // than there is gives an empty list, not an error.
  auto two = p.PeekN(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Uint64(), 2u);  // deepest first
  EXPECT_EQ(two[1].Uint64(), 3u);
  EXPECT_TRUE(p.PeekN(4).empty());
  EXPECT_EQ(Items(p), (std::vector<uint64_t>{1, 2, 3}));

  Stack w = Of({1, 2, 3});
  // Swap counts from the item below the top: Swap(2) exchanges 3 and 1, and Swap(1) then exchanges
  // 1 and 2.
  ASSERT_TRUE(w.Swap(2));
  EXPECT_EQ(Items(w), (std::vector<uint64_t>{3, 2, 1}));
  ASSERT_TRUE(w.Swap(1));
  EXPECT_EQ(Items(w), (std::vector<uint64_t>{3, 1, 2}));

  Stack d = Of({1, 2, 3});
  // Dup counts the top itself as 1, so Dup(3) on three items copies the deepest one.
  ASSERT_TRUE(d.Dup(3));
  EXPECT_EQ(Items(d), (std::vector<uint64_t>{1, 2, 3, 1}));
  // A copy, not a shared word.
  d.Back().SetUint64(9);
  EXPECT_EQ(Items(d), (std::vector<uint64_t>{1, 2, 3, 9}));

  // A limit of 0 means no practical limit: Max reports INT64_MAX and PushN takes both items. Peek
  // gives null on an empty stack, so its result must be tested before use.
  Stack e(0);
  EXPECT_EQ(e.Peek(), nullptr);
  EXPECT_EQ(e.Max(), INT64_MAX);
  e.PushN(std::vector<Int>{W(5), W(6)});
  EXPECT_EQ(Items(e), (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(e.Peek()->Uint64(), 6u);
  auto v = e.Pop();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Uint64(), 6u);
}

// Each row is exactly one item short of what its operation needs; Swap(1), for example, needs two
// and gets one.
TEST(L2StackTest, ShortStacksAreRefusedUntouched) {
  struct Row {
    const char* what;
    std::vector<uint64_t> items;
    std::function<utils::Status(Stack&)> op;
  };
  // Drops the popped value and keeps the error, so that Pop fits the table's Status signature.
  const auto pop = [](Stack& s) -> utils::Status {
    auto r = s.Pop();
    return r ? utils::Status{} : utils::Fail(r.error());
  };
  const std::vector<Row> rows = {
      {"Pop on empty", {}, pop},
      {"PopN(3) of 2", {7, 8}, [](Stack& s) -> utils::Status {
         auto r = s.PopN(3);
         return r ? utils::Status{} : utils::Fail(r.error());
       }},
      {"Swap(2) of 2", {7, 8}, [](Stack& s) { return s.Swap(2); }},
      {"Dup(3) of 2", {7, 8}, [](Stack& s) { return s.Dup(3); }},
      {"Swap(1) of 1", {7}, [](Stack& s) { return s.Swap(1); }},
      {"Dup(1) of 0", {}, [](Stack& s) { return s.Dup(1); }},
  };
  for (const auto& r : rows) {
    Stack s(1024);
    for (uint64_t v : r.items) s.Push(W(v));
    auto st = r.op(s);
    ASSERT_FALSE(st) << r.what;
    EXPECT_EQ(st.error(), ErrStackUnderFlow) << r.what;
    EXPECT_EQ(Items(s), r.items) << r.what;
  }
}

TEST(L2StackTest, DepthCheck) {
  Stack full(3);
  // Fills the stack to its limit, so one more item would make 3 + 1 > 3, while using the 3 already
  // there passes.
  for (int i = 0; i < 3; ++i) full.Push(W(i));
  EXPECT_EQ(full.CheckStackDepth(0, 1).error(), ErrStackOverFlow);
  EXPECT_TRUE(full.CheckStackDepth(3, 0));
  Stack one = Of({1});
  EXPECT_EQ(one.CheckStackDepth(2, 0).error(), ErrStackUnderFlow);
  // Under flow is tested first.
  EXPECT_EQ(full.CheckStackDepth(4, 1).error(), ErrStackUnderFlow);
}

TEST(L2MemoryTest, WillIncreaseAndGrowth) {
  const Int max = Int::Max();
  const Int two64 = S("0x10000000000000000");
  struct Row {
    const char* what;
    Int offset, size;
    // Null means the row must succeed, and only then are o, n and grow compared.
    const utils::Error* err;
    uint64_t o = 0, n = 0, grow = 0;
  };
  // The end is offset + size. A size of 2^64 or more, or an end that wraps at 2^256, gives
  // ErrGasUintOverFlow. An end that does not wrap but needs more than 64 bits gives
  // ErrOutOfMemory. A size of 0 still counts its offset, so offset 5 grows an empty memory by 5.
  const std::vector<Row> rows = {
      {"end wraps to 0", max, W(1), &ErrGasUintOverFlow},
      {"size 2^64", W(0), two64, &ErrGasUintOverFlow},
      {"size 2^256-1", W(0), max, &ErrGasUintOverFlow},
      {"offset 2^64 size 0", two64, W(0), &ErrOutOfMemory},
      {"end 2^64", S("0xffffffffffffffff"), W(1), &ErrOutOfMemory},
      {"10 + 22", W(10), W(22), nullptr, 10, 22, 32},
      {"size 0 at 5", W(5), W(0), nullptr, 5, 0, 5},
  };
  for (const auto& r : rows) {
    memory::Memory m;
    auto inc = m.WillIncrease(r.offset, r.size);
    if (r.err) {
      ASSERT_FALSE(inc) << r.what;
      EXPECT_EQ(inc.error(), *r.err) << r.what;
      continue;
    }
    ASSERT_TRUE(inc) << r.what;
    EXPECT_EQ(inc->offset, r.o) << r.what;
    EXPECT_EQ(inc->size, r.n) << r.what;
    EXPECT_EQ(inc->grow, r.grow) << r.what;
    EXPECT_EQ(m.Size(), 0u) << r.what;  // nothing changes
    // The memory starts empty, so the growth foretold equals the size after Malloc: 10 + 22 = 32.
    ASSERT_TRUE(m.Malloc(inc->offset, inc->size)) << r.what;
    EXPECT_EQ(m.Size(), r.grow) << r.what;
  }
  memory::Memory one;
  ASSERT_TRUE(one.Malloc(0, 1));
  EXPECT_EQ(one.Size(), 1u);  // not rounded to 32
  ASSERT_TRUE(one.Set(0, 0xAB));
  EXPECT_EQ(one.Copy(0, 1).value(), "\xAB");
  EXPECT_EQ(one.Copy(0, 0).value(), "");
  // With one byte allocated, each access below ends past it and is refused, since these calls do
  // not grow the memory.
  EXPECT_EQ(one.Copy(0, 2).error(), ErrOutOfMemory);
  EXPECT_EQ(one.Store(1, "x").error(), ErrOutOfMemory);
  EXPECT_EQ(one.StoreNBytes(0, 2, "xy").error(), ErrOutOfMemory);
  EXPECT_EQ(one.Map(1, 1).error(), ErrOutOfMemory);
  memory::Memory empty;
  EXPECT_EQ(empty.Set(0, 1).error(), ErrOutOfMemory);
  memory::Memory n;
  ASSERT_TRUE(n.Malloc(0, 4));
  ASSERT_TRUE(n.StoreNBytes(0, 3, "ab"));  // only min(n, len) bytes written
  // The explicit length 4 keeps the two zero bytes; without it the expected text would end after
  // "ab".
  EXPECT_EQ(n.All(), std::string("ab\0\0", 4));
}

TEST(L2MachineConstantsTest, Values) {
  EXPECT_EQ(params::StackLimit, 1024u);
  EXPECT_EQ(params::CallCreateDepth, 1024u);
  EXPECT_EQ(params::MaxCodeSize, 24576u);
  EXPECT_EQ(precompiledContracts::ContractsMaxAddress, 16u);
  // The bound is exclusive: 15 is inside the range and 16 is not.
  EXPECT_TRUE(precompiledContracts::IsPrecompiledContract(W(15)));
  EXPECT_FALSE(precompiledContracts::IsPrecompiledContract(W(16)));
  EXPECT_EQ(math::BigPow(2, 10), 1024);
  EXPECT_EQ(math::MaxBig63, math::BigInt(math::MaxInt64));
  // BigInt is not reduced to 256 bits, so the sum is 2^256 and not 0.
  EXPECT_EQ(math::MaxBig256 + 1, math::BigPow(2, 256));
  EXPECT_EQ(kFrameMemoryLimit, 32u << 20);
  EXPECT_EQ(kRunMemoryLimit, 64u << 20);
}

}  // namespace
}  // namespace zelb_l2::l2_chain::evm::vm::stack
