// The chain's machine and the L2's run the same byte code through the
// instruction templates they share: one table with a column per machine
// keeps each machine's own rules from reaching the other, and the run's
// step budget holds on both alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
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
  std::vector<Int> words;  // the stack, the last on top
  std::string memory;
  int exitOp = 0;
  uint64_t segmentsMade = 0;  // by all frames of the run

  // All but segmentsMade, which only tells which path ran.
  bool SameEnd(const Outcome& o) const {
    return err == o.err && words == o.words && data == o.data && gasUsed == o.gasUsed && steps == o.steps &&
           fetched == o.fetched && memory == o.memory && exitOp == o.exitOp;
  }
};

// How a run starts beyond its code and gas.
struct Knobs {
  bool stepByStep = false;
  std::vector<Int> prefill;               // on the stack before the run, the last on top
  std::optional<uint64_t> stepBudget;     // below the gas, so the steps run out first
  int64_t maxStack = 1024;                // 0: unlimited
  bool decimalStack = true;               // Outcome::stack; words are always kept
};

struct World {
  std::map<uint8_t, std::string> contracts;
  std::map<uint8_t, uint64_t> balances;
  bool codeAtFirstCreate = false;  // code already where the top frame's first CREATE goes
};

template <class M>
Outcome RunOn(const std::string& code, uint64_t gas, const World& setup = {}, const Knobs& knobs = {}) {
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
  auto evm = M::EVM::New(
      {.MaxStackDepth = knobs.maxStack, .ExternalStore = &store, .ResultCallback = nullptr, .Context = &ctx});
  evm->Interpreter().stepByStep = knobs.stepByStep;
  if (knobs.stepBudget) evm->Interpreter().steps->budget = *knobs.stepBudget;
  for (const Int& w : knobs.prefill) evm->Stack().Push(w);
  auto out = evm->ExecuteContract(false, opcodes::STOP);
  Outcome o;
  o.err = out.err ? out.err->message() : "";
  auto d = evm->Stack().GetData();
  o.words.assign(d.begin(), d.end());
  if (knobs.decimalStack) {
    for (auto it = d.rbegin(); it != d.rend(); ++it) o.stack.push_back(it->String());
  }
  o.data = out.result.ResultData;
  o.gasUsed = gas - out.result.GasLeft;
  o.steps = evm->Interpreter().StepsUsed();
  o.fetched = evm->GetPcCountAndTimeUsed().first;
  o.memory = evm->Memory().All();
  o.exitOp = out.result.ExitOpCode;
  o.segmentsMade = evm->Interpreter().steps->segmentsMade;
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

// Random programs for comparing the straight-line segments with the
// checked step-by-step path: mostly loops of stack and arithmetic
// instructions closed by JUMP or JUMPI back edges (unconditional, on a
// random word, or on a counter kept in memory), with now and then an
// instruction that ends a segment, a jump to a random place, an invalid
// opcode, and an end by STOP, RETURN, REVERT, running off the code or a
// PUSH cut short by the code's end; some programs are random bytes.
class ProgramMaker {
 public:
  explicit ProgramMaker(uint64_t seed) : rng_(seed) {}

  uint64_t Below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool Chance(int percent) { return Below(100) < static_cast<uint64_t>(percent); }

  // A word biased to the edges the operations care about.
  Int Word() {
    switch (Below(6)) {
      case 0: return Int::FromUint64(Below(4));
      case 1: return Int::FromUint64(Below(300));
      case 2: return Int::FromBytes(std::string(32, '\xff'));
      case 3: return Int::FromUint64(rng_());
      default: {
        std::string b(1 + Below(32), '\0');
        for (char& ch : b) ch = static_cast<char>(rng_());
        return Int::FromBytes(b);
      }
    }
  }

  std::string Program() {
    if (Chance(8)) return RandomBytes();
    code_.clear();
    dests_.clear();
    dataDests_.clear();
    for (uint64_t i = Below(4); i > 0; --i) PushWord();
    const uint64_t loops = 1 + Below(3);
    for (uint64_t l = 0; l < loops; ++l) Loop();
    switch (Below(6)) {
      case 0: code_ += H("00"); break;
      case 1: code_ += H("6020 6000 f3"); break;
      case 2: code_ += H("6000 6000 fd"); break;
      case 3: code_ += static_cast<char>(0x60 + Below(32)) + std::string(Below(3), '\x07'); break;
      default: break;  // off the end
    }
    return code_;
  }

 private:
  std::string RandomBytes() {
    std::string c(1 + Below(200), '\0');
    for (char& ch : c) {
      // Half the bytes from the opcodes a segment takes.
      static constexpr uint8_t kPlain[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0b, 0x10,
                                           0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b,
                                           0x1c, 0x1d, 0x50, 0x56, 0x57, 0x58, 0x5b, 0x60, 0x61, 0x80, 0x81,
                                           0x82, 0x8f, 0x90, 0x91, 0x9f};
      ch = static_cast<char>(Chance(50) ? kPlain[Below(sizeof kPlain)] : rng_());
    }
    return c;
  }

  void PushWord() {
    if (Chance(4)) {
      dataDests_.push_back(code_.size() + 1);
      code_ += H("615b5b");
      return;
    }
    const Int w = Word();
    std::string b = w.Bytes();
    if (b.empty() || Chance(10)) b.insert(0, 1 + Below(3), '\0');  // leading zeros: a longer PUSH
    if (b.size() > 32) b = b.substr(b.size() - 32);
    code_ += static_cast<char>(0x5f + b.size()) + b;
  }
  void Push2(uint64_t v) {
    code_ += '\x61';
    code_ += static_cast<char>((v >> 8) & 0xff);
    code_ += static_cast<char>(v & 0xff);
  }
  uint64_t Dest() {
    dests_.push_back(code_.size());
    code_ += '\x5b';
    return dests_.back();
  }
  // Where a jump goes: mostly a JUMPDEST made so far, else a bad place.
  uint64_t Target() {
    const uint64_t r = Below(100);
    if (r < 20 || dests_.empty()) return BadTarget();
    return dests_[Below(dests_.size())];
  }
  // Anywhere in the code, past its end, or a JUMPDEST byte in PUSH data.
  uint64_t BadTarget() {
    const uint64_t r = Below(4);
    if (r == 0) return Below(code_.size() + 1);
    if (r == 1 || dataDests_.empty()) return 0xf000 + Below(0x1000);
    return dataDests_[Below(dataDests_.size())];
  }

  void Loop() {
    const bool counted = Chance(30);
    if (counted) {
      Push2(1 + Below(100));
      code_ += H("6000 52");  // the counter at memory 0
    }
    const uint64_t head = Dest();
    const uint64_t items = 1 + Below(40);
    for (uint64_t i = 0; i < items; ++i) Item();
    if (counted) {
      code_ += H("6000 51 6001 90 03 80 6000 52");  // counter - 1, stored back
      Push2(head);
      code_ += H("57");
      if (Chance(30)) {
        // The loop's end is a jump that fails.
        Push2(BadTarget());
        code_ += H("56");
      }
      return;
    }
    switch (Below(10)) {
      case 0: case 1: case 2: case 3: Push2(head); code_ += H("56"); break;
      case 4: case 5: case 6: Push2(head); code_ += H("57"); break;
      case 7: Push2(Target()); code_ += H("56"); break;
      case 8: Push2(Target()); code_ += H("57"); break;
      default: break;  // falls through into the next loop
    }
  }

  void Item() {
    static constexpr uint8_t kOps[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0b, 0x10, 0x11,
                                       0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d};
    const uint64_t r = Below(100);
    if (r < 30) {
      PushWord();
    } else if (r < 42) {
      code_ += static_cast<char>(0x80 + (Chance(70) ? Below(4) : Below(16)));  // DUPn
    } else if (r < 52) {
      code_ += static_cast<char>(0x90 + (Chance(70) ? Below(4) : Below(16)));  // SWAPn
    } else if (r < 80) {
      code_ += static_cast<char>(kOps[Below(sizeof kOps)]);
    } else if (r < 86) {
      code_ += H("50");  // POP
    } else if (r < 89) {
      code_ += H("58");  // PC
    } else if (r < 91) {
      Dest();
    } else if (r < 93) {
      // A conditional jump on whatever is below.
      Push2(Target());
      code_ += H("57");
    } else {
      // An instruction that ends a segment.
      switch (Below(9)) {
        case 0: code_ += H("5a"); break;       // GAS
        case 1: code_ += H("59"); break;       // MSIZE
        case 2: code_ += H("0a"); break;       // EXP
        case 3: code_ += H("6040 51"); break;  // MLOAD at 64
        case 4: code_ += H("6060 52"); break;  // MSTORE at 96
        case 5: code_ += H("30"); break;       // ADDRESS
        case 6: code_ += H("36"); break;       // CALLDATASIZE
        case 7: code_ += H("6020 6000 20"); break;  // SHA3
        default: code_ += Chance(50) ? H("fe") : H("0c"); break;  // invalid
      }
    }
  }

  std::mt19937_64 rng_;
  std::string code_;
  std::vector<uint64_t> dests_;
  std::vector<uint64_t> dataDests_;  // 0x5B bytes inside PUSH data
};

std::string Show(const Outcome& o) {
  return "err '" + o.err + "' gasUsed " + std::to_string(o.gasUsed) + " steps " + std::to_string(o.steps) +
         " fetched " + std::to_string(o.fetched) + " stack " + std::to_string(o.words.size()) + " top '" +
         (o.words.empty() ? "" : o.words.back().String()) + "' memory " + std::to_string(o.memory.size()) + " data " +
         common::Bytes2Hex(o.data) + " exit " + std::to_string(o.exitOp);
}

// One program on both paths of machine M; a divergence is reported with
// everything needed to make it a table row.
template <class M>
bool SamePaths(const char* machine, const std::string& code, uint64_t gas, Knobs knobs, Outcome* segmented,
               const World& setup = {}) {
  knobs.decimalStack = false;
  knobs.stepByStep = true;
  const Outcome checked = RunOn<M>(code, gas, setup, knobs);
  knobs.stepByStep = false;
  *segmented = RunOn<M>(code, gas, setup, knobs);
  EXPECT_EQ(checked.segmentsMade, 0u) << machine;
  if (checked.SameEnd(*segmented)) return true;
  ADD_FAILURE() << machine << ": the segments diverge on code " << common::Bytes2Hex(code) << ", gas " << gas << ", step budget "
                << (knobs.stepBudget ? std::to_string(*knobs.stepBudget) : "-") << ", max stack " << knobs.maxStack
                << ", prefill " << knobs.prefill.size() << "\n  checked:  " << Show(checked)
                << "\n  segments: " << Show(*segmented);
  return false;
}

// Thousands of seeded random programs on both machines, each run once with
// segments and once checked step by step: the result, the error, the gas,
// the steps and instructions read, and the stack and memory at the end are
// the same. Random gas and step budgets, a random stack below the code (up
// to the 1024 limit), and for some programs every gas amount from zero, so
// the run ends out of gas at every position of its loops; last, programs
// run as a called contract.
TEST(BothMachines, SegmentsEndAsTheCheckedPath) {
  ProgramMaker make(0x5e9d1ff);
  constexpr int kPrograms = 2000;
  int divergences = 0, withSegments = 0;
  std::map<std::string, int> endsWithSegments;  // by error, runs that made segments
  const auto record = [&](const Outcome& o) {
    if (o.segmentsMade == 0) return;
    ++withSegments;
    ++endsWithSegments[o.err];
  };
  for (int i = 0; i < kPrograms && divergences < 5; ++i) {
    const std::string code = make.Program();
    Knobs knobs;
    const uint64_t shape = make.Below(10);
    if (shape < 3) {
      for (uint64_t k = make.Below(20); k > 0; --k) knobs.prefill.push_back(make.Word());
    } else if (shape < 6) {
      for (uint64_t k = 1000 + make.Below(25); k > 0; --k) knobs.prefill.push_back(make.Word());
    } else if (shape < 7) {
      for (uint64_t k = make.Below(1025); k > 0; --k) knobs.prefill.push_back(make.Word());
    }
    if (make.Chance(8)) knobs.maxStack = 0;
    if (make.Chance(5)) knobs.maxStack = static_cast<int64_t>(knobs.prefill.size() + make.Below(40));
    if (knobs.maxStack > 0 && knobs.prefill.size() > static_cast<size_t>(knobs.maxStack)) {
      knobs.prefill.resize(static_cast<size_t>(knobs.maxStack));
    }
    const uint64_t gas = make.Chance(5) ? make.Below(200) : make.Below(make.Chance(20) ? 12'000 : 3'000);
    if (make.Chance(15)) knobs.stepBudget = make.Below(gas + 1);
    Outcome chain, l2;
    if (!SamePaths<ChainMachine>("chain", code, gas, knobs, &chain)) ++divergences;
    if (!SamePaths<L2Machine>("L2", code, gas, knobs, &l2)) ++divergences;
    record(chain);
    record(l2);
    if (i % 200 == 0) {
      // Every gas amount up to a little past what the run used, on the chain
      // (3 a step, so also each remainder) and the L2 (1 a step).
      knobs.stepBudget.reset();
      const Outcome chainAll = RunOn<ChainMachine>(code, 900, {}, knobs);
      const Outcome l2All = RunOn<L2Machine>(code, 400, {}, knobs);
      for (uint64_t g = 0; g <= chainAll.gasUsed + 3 && divergences < 5; ++g) {
        if (!SamePaths<ChainMachine>("chain", code, g, knobs, &chain)) ++divergences;
        record(chain);
      }
      for (uint64_t g = 0; g <= l2All.gasUsed + 1 && divergences < 5; ++g) {
        if (!SamePaths<L2Machine>("L2", code, g, knobs, &l2)) ++divergences;
        record(l2);
      }
    }
  }
  // In a called frame: the frame takes its caller's path, and a child's
  // steps count in the run whether or not it reverts.
  int childSegments = 0;
  for (int i = 0; i < 60 && divergences < 5; ++i) {
    const World setup{.contracts = {{0x01, make.Program()}}};
    const std::string top = Call(0xF1, 0x01, 0, 32) + H("6000 51 00");
    const uint64_t gas = 1'000 + make.Below(8'000);
    Outcome chain, l2;
    if (!SamePaths<ChainMachine>("chain, called", top, gas, {}, &chain, setup)) ++divergences;
    if (!SamePaths<L2Machine>("L2, called", top, gas, {}, &l2, setup)) ++divergences;
    childSegments += chain.segmentsMade > 0 ? 1 : 0;
    childSegments += l2.segmentsMade > 0 ? 1 : 0;
  }
  EXPECT_GT(childSegments, 5) << childSegments;
  EXPECT_EQ(divergences, 0);
  // The comparison means something only where segments ran, and ended in
  // each way a segment's check or jump can end a run.
  EXPECT_GT(withSegments, kPrograms / 2);
  for (const char* err : {"", "out of gas", "stack over flow", "stack under flow", "invalid jump dest",
                          "jump out of range", "jump to non-OpCode"}) {
    EXPECT_GT(endsWithSegments[err], 5) << "'" << err << "'";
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
