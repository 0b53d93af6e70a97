// The chain's machine and the L2's run the same byte code through the
// instruction templates they share: one table with a column per machine
// keeps each machine's own rules from reaching the other, and the run's
// step budget holds on both alike.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/vm/evm.h"
#include "zelb_chain/evm/vm/instructions/instructions.h"
#include "zelb_chain/evm/vm/revert_loops_testing.h"
#include "zelb_chain/evm/vm/storage/memory_store_testing.h"
#include "zelb_l2/l2_chain/evm/vm/evm.h"
#include "zelb_l2/l2_chain/evm/vm/evm_test_util.h"
#include "zelb_l2/l2_chain/evm/vm/storage/memory_store_testing.h"

namespace zelb_l2::l2_chain::evm::vm {
namespace {

using ::zelb_chain::evm::vm::testing::GasBurner;
using ::zelb_chain::evm::vm::testing::LoopingCaller;
using testutil::Emit;
using testutil::H;
using testutil::Push;
using testutil::Reason;

struct ChainMachine {
  using EVM = ::zelb_chain::evm::vm::EVM;
  using Store = ::zelb_chain::evm::vm::storage::testing::MemoryStore;
  static AddressCoin Address(std::string_view word20) {
    return ::zelb_chain::evm::common::evmutils::AddressToAddressCoin(word20);
  }
};
struct L2Machine {
  using EVM = vm::EVM;
  using Store = storage::testing::MemoryStore;
  static AddressCoin Address(std::string_view word20) { return common::evmutils::AddressToAddressCoin(word20); }
};

// The 20-byte word of the contract named by tag.
std::string Word20(uint8_t tag) {
  std::string h(20, '\0');
  h[0] = '\x11';
  h[19] = static_cast<char>(tag);
  return h;
}

// CALL-family call of tag with no input and outLen bytes of output at 0.
std::string Call(uint8_t op, uint8_t tag, uint64_t value = 0, uint8_t outLen = 0) {
  std::string c = "\x60" + std::string(1, static_cast<char>(outLen)) + H("6000 6000 6000");
  if (op == 0xF1 || op == 0xF2) c += Push(value);
  return c + '\x73' + Word20(tag) + H("6000") + static_cast<char>(op);
}

// CREATE of init (copied from the code's tail to memory 0), then `after`,
// which must end the run before the init code.
std::string CreateThen(std::string_view init, std::string_view after) {
  const auto n = static_cast<uint16_t>(init.size());
  const std::string len{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
  const std::string tail = '\x61' + len + H("6000 6000 f0") + std::string(after);
  const auto off = static_cast<uint16_t>(9 + tail.size());
  return '\x61' + len + '\x61' + std::string{static_cast<char>(off >> 8), static_cast<char>(off & 0xff)} +
         H("6000 39") + tail + std::string(init);
}

// What one run of a top frame at Word20(0xAA), called by Word20(0xCC),
// gives.
struct Outcome {
  std::string err;
  std::vector<std::string> stack;  // top first
  std::string data;
  uint64_t gasUsed = 0;
  uint64_t steps = 0;
  uint64_t fetched = 0;  // instructions the loop read
};

struct World {
  std::map<uint8_t, std::string> contracts;
  std::map<uint8_t, uint64_t> balances;
  bool codeAtFirstCreate = false;  // code already where the top frame's first CREATE goes
};

template <class M>
Outcome RunOn(const std::string& code, uint64_t gas, const World& setup = {}) {
  typename M::Store store;
  for (const auto& [tag, c] : setup.contracts) store.SetCode(M::Address(Word20(tag)), std::string(c));
  for (const auto& [tag, v] : setup.balances) store.balances[M::Address(Word20(tag)).Bytes()] = Int::FromUint64(v);
  environment::Context ctx;
  ctx.Contract.Address = M::Address(Word20(0xAA));
  ctx.Contract.Code = code;
  ctx.Message.Caller = M::Address(Word20(0xCC));
  ctx.Transaction.GasLimit = Int::FromUint64(gas);
  ctx.Transaction.TxHash = std::string(32, '\x01');
  ctx.Transaction.Origin = ctx.Message.Caller;
  if (setup.codeAtFirstCreate) {
    typename M::Store scratch;
    store.SetCode(scratch.CreateAddressV1(ctx.Message.Caller, ctx.Contract.Address, ctx.Transaction, 0),
                  std::string(1, '\0'));
  }
  auto evm = M::EVM::New({.MaxStackDepth = 1024, .ExternalStore = &store, .ResultCallback = nullptr, .Context = &ctx});
  auto out = evm->ExecuteContract(false, opcodes::STOP);
  Outcome o;
  o.err = out.err ? out.err->message() : "";
  auto d = evm->Stack().GetData();
  for (auto it = d.rbegin(); it != d.rend(); ++it) o.stack.push_back(it->String());
  o.data = out.result.ResultData;
  o.gasUsed = gas - out.result.GasLeft;
  o.steps = evm->Interpreter().StepsUsed();
  o.fetched = evm->GetPcCountAndTimeUsed().first;
  return o;
}

struct Want {
  std::string err;
  std::vector<std::string> stack;
  std::string data = "";
  std::optional<uint64_t> gasUsed = std::nullopt;
};

void Expect(const Outcome& got, const Want& want, const std::string& what) {
  EXPECT_EQ(got.err, want.err) << what;
  EXPECT_EQ(got.stack, want.stack) << what;
  EXPECT_EQ(got.data, want.data) << what;
  if (want.gasUsed) EXPECT_EQ(got.gasUsed, *want.gasUsed) << what;
}

// Rows where the two machines must agree, and rows where their rules make
// them differ.
TEST(BothMachines, BytecodeTable) {
  const std::string max = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  const std::string ff32 = std::string(32, '\xff');
  const std::string reverts = H("6000 6000 fd");
  const std::string answers2a = Emit(H("2a"), 0xF3);
  const std::string init00 = Emit(H("00"), 0xF3);
  struct Row {
    const char* what;
    std::string code;
    Want chain, l2;
    World setup = {};
  };
  const auto same = [](const char* what, std::string code, Want w, World s = {}) {
    return Row{what, std::move(code), w, w, std::move(s)};
  };
  const std::vector<Row> rows = {
      // Arithmetic, comparison and bits.
      same("ADD wraps", '\x7f' + ff32 + H("6001 01"), {"", {"0"}}),
      same("SUB takes the top first", H("6007 6003 03"),
           {"", {"115792089237316195423570985008687907853269984665640564039457584007913129639932"}}),
      same("DIV and MOD by zero", H("6000 6005 04 6000 6005 06"), {"", {"0", "0"}}),
      same("ADDMOD at full precision", H("600a") + '\x7f' + ff32 + '\x7f' + ff32 + H("08"), {"", {"0"}}),
      same("EXP", H("600a 6002 0a"), {"", {"1024"}}),
      same("SLT reads signs", H("6001") + '\x7f' + ff32 + H("12"), {"", {"1"}}),
      same("shifts past 255", H("6001 610100 1b") + '\x7f' + ff32 + H("61012c 1d"), {"", {max, "0"}}),
      same("EXTCODEHASH below 16 is the empty code's hash", H("600f 3f"),
           {"", {Int::FromBytes(H("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470")).String()}}),
      // Jumps.
      same("JUMPI on zero goes on", H("6000 6006 57 6001 00"), {"", {"1"}}),
      same("jump into PUSH data", H("6004 56 605b 5b"), {"jump to non-OpCode", {}}),
      same("jump past the end", H("60ff 56"), {"jump out of range", {}}),
      // Memory, grown by the byte on both.
      same("MSTORE8, MSIZE, MLOAD", H("6001 6000 53 59 6000 51"),
           {"", {"452312848583266388373324160190187140051835877600158453279131187530910662656", "1"}}),
      // Calls, creates and read-only frames.
      same("a reverted CALL pushes 0 and the caller goes on", Call(0xF1, 0x01) + H("6007 00"), {"", {"7", "0"}},
           {.contracts = {{0x01, reverts}}}),
      same("a CALL copies the answer and pushes 1", Call(0xF1, 0x01, 0, 32) + H("6000 51 00"),
           {"", {"18997139640497188311679614727987859882177106859206655037723509876298247831552", "1"}},
           {.contracts = {{0x01, answers2a}}}),
      same("a CALL of no code pushes 1", Call(0xF1, 0x09) + H("00"), {"", {"1"}}),
      same("a CREATE deploys; its size is the init code's", CreateThen(init00, H("80 15 90 3b 00")),
           {"", {std::to_string(init00.size()), "0"}}),
      same("a CREATE whose init reverts fails with the reason", CreateThen(Emit(Reason("no"), 0xFD), H("00")),
           {"no", {"0"}, Reason("no")}),
      same("a STATICCALL child may not write", Call(0xFA, 0x01) + H("00"), {"write protection", {}},
           {.contracts = {{0x01, H("6001 6000 55 00")}}}),
      // Where the rules differ.
      {"SDIV: signed on the chain, the stored words on the L2", H("6002") + '\x7f' + ff32 + H("05"),
       {"", {"0"}},
       {"", {"57896044618658097711785492504343953926634992332820282019728792003956564819967"}}},
      {"SMOD likewise", H("6003") + '\x7f' + std::string(31, '\xff') + '\xf9' + H("07"), {"", {max}}, {"", {"0"}}},
      {"SIGNEXTEND: the index on top on the chain, the value on the L2", H("60ff 6000 0b"), {"", {max}},
       {"", {"0"}}},
      {"BYTE: of the word on the chain, of its minimal bytes on the L2", H("611234 6000 1a"), {"", {"0"}},
       {"", {"18"}}},
      {"constant costs", H("6001 6002 01 00"), {"", {"3"}, "", 12}, {"", {"3"}, "", 4}},
      {"memory by the byte against flat", H("6001 6040 52 00"), {"", {}, "", 204}, {"", {}, "", 5}},
      {"a value CALL from a read-only frame", Call(0xFA, 0x02) + H("00"), {"write protection", {}}, {"", {"1"}},
       {.contracts = {{0x02, Call(0xF1, 0x09, 1) + H("00")}}, .balances = {{0x02, 5}}}},
      {"read-only below a STATICCALL's child", Call(0xFA, 0x03) + H("00"), {"write protection", {}}, {"", {"1"}},
       {.contracts = {{0x03, Call(0xF1, 0x04) + H("00")}, {0x04, H("6001 6000 55 00")}}}},
      {"a CREATE where code is", CreateThen(init00, H("15 00")), {"contract address collision", {"0"}},
       {"", {"0"}}, {.codeAtFirstCreate = true}},
      {"the depth bound", Call(0xF1, 0x05) + H("00"), {"call depth limit exceeded", {}},
       {"max call depth exceeded", {}}, {.contracts = {{0x05, Call(0xF1, 0x05) + H("00")}}}},
      {"a stack failure after a CALL", Call(0xF1, 0x01) + H("01"), {"stack under flow", {"1"}},
       {"stack under flow", {"1"}, H("2a")}, {.contracts = {{0x01, answers2a}}}},
      {"RETURNDATACOPY of an offset past the size", Call(0xF1, 0x01) + H("6001 6002 6000 3e 6000 51 00"),
       {"", {"85939441230820613790931590436135556609848816744030106123034925630873025904640", "1"}},
       {"return data copy out of bounds", {"1"}}, {.contracts = {{0x01, Emit(H("deadbeef"), 0xF3)}}}},
  };
  for (const Row& r : rows) {
    Expect(RunOn<ChainMachine>(r.code, 1'000'000, r.setup), r.chain, std::string("chain: ") + r.what);
    Expect(RunOn<L2Machine>(r.code, 1'000'000, r.setup), r.l2, std::string("L2: ") + r.what);
  }
}

// Nested revert loops: each level calls the one below while its gas lasts,
// the innermost burns its gas, and every level reverts, so each reverted
// child hands its gas back. The run ends with "out of gas" once it has
// executed as many instructions as its gas, on both machines.
TEST(BothMachines, RevertLoopsEndAfterTheirGasInSteps) {
  constexpr uint8_t kLeaf = 0x30;
  constexpr uint16_t kFloor = 100;
  for (int levels = 1; levels <= 3; ++levels) {
    World setup;
    setup.contracts[kLeaf] = GasBurner(kFloor);
    for (int l = 1; l < levels; ++l) {
      setup.contracts[static_cast<uint8_t>(kLeaf + l)] = LoopingCaller(Word20(kLeaf + l - 1), kFloor);
    }
    const std::string top = LoopingCaller(Word20(static_cast<uint8_t>(kLeaf + levels - 1)), kFloor);
    for (uint64_t gas : {2'000, 7'000}) {
      const std::string what = std::to_string(levels) + " levels, gas " + std::to_string(gas);
      const Outcome chain = RunOn<ChainMachine>(top, gas, setup);
      EXPECT_EQ(chain.err, "out of gas") << what;
      EXPECT_EQ(chain.steps, gas) << what;
      const Outcome l2 = RunOn<L2Machine>(top, gas, setup);
      EXPECT_EQ(l2.err, "out of gas") << what;
      EXPECT_EQ(l2.steps, gas) << what;
    }
  }
}

// The budget keeps the charges: a reverted child still leaves its caller's
// gas as it was (only the call's own charges are taken), and a run whose
// gas was never handed back runs out of gas before its steps.
TEST(BothMachines, TheStepBudgetKeepsTheCharges) {
  std::string top;
  for (int i = 0; i < 3; ++i) top += Call(0xF1, 0x41) + H("50");
  top += H("5a 6000 52 6020 6000 f3");  // GAS, returned
  const World reverting{.contracts = {{0x41, H("6000 6000 fd")}}};
  const auto check = [&](const Outcome& withReverts, const Outcome& withoutCode, const char* machine) {
    EXPECT_EQ(withReverts.err, "") << machine;
    EXPECT_EQ(withReverts.data, withoutCode.data) << machine;
    EXPECT_EQ(withReverts.gasUsed, withoutCode.gasUsed) << machine;
    EXPECT_EQ(withReverts.steps, withoutCode.steps + 3 * 3) << machine;
  };
  check(RunOn<ChainMachine>(top, 100'000, reverting), RunOn<ChainMachine>(top, 100'000), "chain");
  check(RunOn<L2Machine>(top, 100'000, reverting), RunOn<L2Machine>(top, 100'000), "L2");

  const std::string spin = H("5b 6000 56");  // JUMPDEST, PUSH1 0, JUMP: 3 gas a round on the chain
  const Outcome chain = RunOn<ChainMachine>(spin, 3'000);
  EXPECT_EQ(chain.err, "out of gas");
  EXPECT_EQ(chain.steps, 1'000u);
  const Outcome l2 = RunOn<L2Machine>(spin, 3'000);
  EXPECT_EQ(l2.err, "out of gas");
  EXPECT_EQ(l2.steps, 3'000u);
}

// Loops of thousands of instructions that end by each failure of the
// loop's checks, with every gas amount near the end and near the start:
// the error, the gas used, the steps and the instructions read are those
// of a loop that checks every instruction, counted here from the code. All
// these instructions cost 3 on the chain and 1 on the L2.
TEST(BothMachines, LongRunsEndAsCheckedStepByStep) {
  struct Case {
    const char* name;
    std::string code;
    // Instructions charged before the run fails by itself (none for a
    // loop without end); whether the failing one is refused before its
    // charge (a stack error) or after (a bad jump).
    std::optional<uint64_t> charged;
    bool refusedBeforeCharge;
    std::string err;
    size_t stackLeft;
  };
  const Case cases[] = {
      // JUMPDEST, PUSH1 0, JUMP.
      {"spin", H("5b 6000 56"), std::nullopt, false, "", 0},
      // Each round leaves one word: the second PUSH of round 1023 finds
      // 1024 words.
      {"overflow", H("5b 6001 6000 56"), 1023 * 4 + 2, true, "stack over flow", 1024},
      // 200 rounds push a word under a counter, then 200 rounds of
      // JUMPDEST, POP, PUSH1 16, JUMP pop them, and the next POP finds
      // none.
      {"underflow", H("6100c8 5b 6007 90 6001 90 03 80 6003 57 50 5b 50 6010 56"), 1 + 200 * 9 + 1 + 200 * 4 + 1,
       true, "stack under flow", 0},
      // 100 rounds of a counter, then a JUMP to a byte that is no JUMPDEST.
      {"bad jump", H("6064 5b 6001 90 03 80 6002 57 600c 56"), 1 + 100 * 7 + 2, false, "invalid jump dest", 1},
  };
  const auto check = [](const Case& c, const Outcome& got, uint64_t gas, uint64_t cost, const char* machine) {
    const std::string what = std::string(machine) + " " + c.name + ", gas " + std::to_string(gas);
    const uint64_t affordable = gas / cost;
    if (c.charged && affordable >= *c.charged) {
      EXPECT_EQ(got.err, c.err) << what;
      EXPECT_EQ(got.gasUsed, *c.charged * cost) << what;
      EXPECT_EQ(got.steps, *c.charged) << what;
      EXPECT_EQ(got.fetched, *c.charged + (c.refusedBeforeCharge ? 1 : 0)) << what;
      EXPECT_EQ(got.stack.size(), c.stackLeft) << what;
    } else {
      EXPECT_EQ(got.err, "out of gas") << what;
      EXPECT_EQ(got.gasUsed, affordable * cost) << what;
      EXPECT_EQ(got.steps, affordable) << what;
      EXPECT_EQ(got.fetched, affordable + 1) << what;
    }
  };
  for (const Case& c : cases) {
    const uint64_t end = c.charged.value_or(3000);
    std::vector<uint64_t> gases;
    for (uint64_t g = 0; g < 200; ++g) gases.push_back(g);
    for (uint64_t g = end - 40; g <= end + 4; ++g) gases.push_back(g);
    for (uint64_t g : gases) {
      check(c, RunOn<ChainMachine>(c.code, 3 * g + g % 3, {}), 3 * g + g % 3, 3, "chain");
      check(c, RunOn<L2Machine>(c.code, g, {}), g, 1, "L2");
    }
    check(c, RunOn<ChainMachine>(c.code, 1'000'000, {}), 1'000'000, 3, "chain");
    check(c, RunOn<L2Machine>(c.code, 1'000'000, {}), 1'000'000, 1, "L2");
  }
}

// The budget is never the first limit of a run without reverts only while
// every instruction costs gas.
TEST(BothMachines, EveryInstructionCostsGas) {
  namespace chain = ::zelb_chain::evm::vm::instructions;
  chain::Load();
  instructions::Load();
  const auto chainGas = chain::DefaultGasSetting();
  const auto l2Gas = instructions::DefaultGasSetting();
  for (int op = 0; op < 256; ++op) {
    if (chain::instructionTable[op].enabled) EXPECT_GE(chainGas.ActionConstCost[op], 1u) << op;
    if (instructions::instructionTable[op].enabled) EXPECT_GE(l2Gas.ActionConstCost[op], 1u) << op;
  }
}

}  // namespace
}  // namespace zelb_l2::l2_chain::evm::vm
