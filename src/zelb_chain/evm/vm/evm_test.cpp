#include "zelb_chain/evm/vm/evm.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "utils/task_pool.h"
#include "zelb_chain/evm/common/bytes.h"
#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/vm/errors.h"
#include "zelb_chain/evm/vm/storage/memory_store_testing.h"

namespace zelb_chain::evm::vm {
namespace {

namespace eu = common::evmutils;
using storage::testing::MemoryStore;
using AddressCoin = keystore::v2::coin_address::AddressCoin;

// Hex with blanks allowed.
std::string H(std::string_view hex) {
  std::string s;
  for (char ch : hex) {
    if (ch != ' ') s += ch;
  }
  return common::FromHex(s);
}
Int W(std::string_view s) { return Int::FromString(s); }
std::string Hex(const Int& v) { return "0x" + common::Bytes2Hex(v.Bytes()); }

AddressCoin Addr(uint8_t tag) {
  std::string h(20, '\0');
  h[0] = '\x11';
  h[19] = static_cast<char>(tag);
  return eu::AddressToAddressCoin(h);
}
// The word a contract pushes to name Addr(tag).
std::string AddrWord(uint8_t tag) { return "0x11" + std::string(36, '0') + common::Bytes2Hex(std::string(1, tag)); }

// PUSH1 v for each v.
std::string Pushes(int from, int to) {
  std::string c;
  for (int v = from; v <= to; ++v) c += std::string{'\x60', static_cast<char>(v)};
  return c;
}

// Code that hands back `data` through RETURN (0xF3) or REVERT (0xFD).
std::string Emit(std::string_view data, uint8_t op) {
  std::string c;
  for (size_t o = 0; o < data.size(); o += 32) {
    std::string chunk(data.substr(o, 32));
    chunk.resize(32, '\0');
    c += '\x7f' + chunk + '\x61' + static_cast<char>(o >> 8) + static_cast<char>(o & 0xff) + '\x52';
  }
  c += std::string{'\x61', static_cast<char>(data.size() >> 8), static_cast<char>(data.size() & 0xff)};
  c += std::string{'\x60', '\x00', static_cast<char>(op)};
  return c;
}

// The standard revert payload Error(reason).
std::string Reason(std::string_view text) {
  std::string r = H("08c379a0") + eu::EVMIntToHashBytes(Int::FromUint64(32)) +
                  eu::EVMIntToHashBytes(Int::FromUint64(text.size())) + std::string(text);
  r.resize(4 + 64 + (text.size() + 31) / 32 * 32, '\0');
  return r;
}

struct Frame {
  MemoryStore store;
  environment::Context ctx;
  std::unique_ptr<EVM> evm;
  ExecuteOutcome out;
  uint64_t gas = 0;

  uint64_t GasUsed() const { return gas - out.result.GasLeft; }
  std::string Err() const { return out.err ? out.err->message() : ""; }
  std::vector<std::string> StackTopFirst() {
    std::vector<std::string> s;
    auto d = evm->Stack().GetData();
    for (auto it = d.rbegin(); it != d.rend(); ++it) s.push_back(it->String());
    return s;
  }
  void Run(bool isCreate = false) {
    evm = EVM::New({.MaxStackDepth = 1024, .ExternalStore = &store, .ResultCallback = nullptr, .Context = &ctx});
    out = evm->ExecuteContract(isCreate, opcodes::STOP);
  }
};

std::unique_ptr<Frame> NewFrame(std::string code, uint64_t gas = 1'000'000, std::string data = "") {
  auto f = std::make_unique<Frame>();
  f->gas = gas;
  f->ctx.Contract.Address = Addr(0xAA);
  f->ctx.Contract.Code = std::move(code);
  f->ctx.Message.Caller = Addr(0xCC);
  f->ctx.Message.Data = std::move(data);
  f->ctx.Transaction.GasLimit = Int::FromUint64(gas);
  f->ctx.Transaction.TxHash = H("01");
  f->ctx.Transaction.Origin = Addr(0xCC);
  return f;
}

std::string Dec(std::string_view hexOrDec) { return W(hexOrDec).String(); }

// Straight-line programs of one frame: stack (top first), gas used, exit
// opcode, error, instructions fetched and memory size.
TEST(InterpreterTest, BytecodeTable) {
  const std::string max = "0x" + std::string(64, 'f');
  struct Row {
    const char* what;
    std::string code;
    std::vector<std::string> stack;
    uint64_t gasUsed;
    uint8_t exit;
    const char* err;
    uint64_t pcCount;
    int64_t msize = 0;
    uint64_t gas = 1'000'000;
    std::string data = "";
  };
  std::vector<std::string> dup16;
  dup16.push_back("1");
  for (int v = 16; v >= 1; --v) dup16.push_back(std::to_string(v));
  std::vector<std::string> swap16{"1"};
  for (int v = 16; v >= 2; --v) swap16.push_back(std::to_string(v));
  swap16.push_back("17");
  std::vector<std::string> fifteen;
  for (int v = 15; v >= 1; --v) fifteen.push_back(std::to_string(v));
  std::vector<std::string> sixteen;
  for (int v = 16; v >= 1; --v) sixteen.push_back(std::to_string(v));

  const std::vector<Row> rows = {
      // Jumps into and past PUSH data.
      {"60 5B 5B: dest 1 is data", H("6004 56 605B5B"), {}, 6, 0, "jump to non-OpCode", 2},
      {"60 5B 5B: dest 2 is valid", H("6005 56 605B5B"), {}, 12, 0, "", 4},
      {"61 5B 5B 5B: dest 1", H("6004 56 615B5B5B"), {}, 6, 0, "jump to non-OpCode", 2},
      {"61 5B 5B 5B: dest 2", H("6005 56 615B5B5B"), {}, 6, 0, "jump to non-OpCode", 2},
      {"61 5B 5B 5B: dest 3", H("6006 56 615B5B5B"), {}, 12, 0, "", 4},
      {"jump past the end", H("60FF 56"), {}, 6, 0, "jump out of range", 2},
      {"jump to a PUSH byte", H("6000 56"), {}, 6, 0, "invalid jump dest", 2},
      {"JUMPI 0 checks nothing", H("6000 6003 57 6001 00"), {"1"}, 15, 0, "", 5},
      {"JUMPI 1 jumps", H("6001 6006 57 00 5B"), {}, 15, 0, "", 5},
      {"JUMPI 1 to a bad dest", H("6001 6005 57 00"), {}, 9, 0, "invalid jump dest", 3},
      {"JUMP low 64 bits", H("69 0100000000000000000D 56 00 5B"), {}, 12, 0, "", 4},
      // Memory.
      {"MLOAD at 2^63: out of gas, nothing allocated", H("67 8000000000000000 51"), {Dec("0x8000000000000000")}, 6,
       0, "out of gas", 2},
      {"MLOAD at 2^64-32: out of memory", H("67 FFFFFFFFFFFFFFE0 51"), {Dec("0xFFFFFFFFFFFFFFE0")}, 6, 0,
       "out of memory", 2},
      {"MLOAD at 2^64-33: out of gas", H("67 FFFFFFFFFFFFFFDF 51"), {Dec("0xFFFFFFFFFFFFFFDF")}, 6, 0, "out of gas",
       2},
      {"CALLDATACOPY size 0 at 64", H("6000 6000 6040 37 00"), {}, 143, 0, "", 5, 64},
      {"CALLDATACOPY size 2^64", H("68 010000000000000000 6000 6000 37"), {}, 12, 0, "gas uint64 overflow", 4},
      {"RETURN at 2^256-1 size 2", H("6002 7F" + std::string(64, 'F') + " F3"), {}, 9, 0, "gas uint64 overflow", 3},
      {"RETURN at 2^64-1 size 1", H("6001 67FFFFFFFFFFFFFFFF F3"), {}, 9, 0, "out of memory", 3},
      {"MSTORE8 of 0x1234 at 10, MSIZE", H("611234 600A 53 59 00"), {"11"}, 37, 0, "", 5, 11},
      {"MSTORE then MLOAD", H("602A 6000 52 6000 51 00"), {"42"}, 82, 0, "", 6, 32},
      {"SHA3 inside grown memory costs no memory gas", H("6000 6000 52 6005 600A 20 00"),
       {Dec("0xc41589e7559804ea4a2080dad19d876a024ccb05117835447d72ce08c1d020ec")}, 142, 0, "", 7, 32},
      {"SHA3 of nothing", H("6000 6000 20 00"),
       {Dec("0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470")}, 39, 0, "", 4},
      {"SHA3 short of its bytes", H("6020 6000 20"), {"32"}, 6 + 30 + 64, 0, "out of gas", 3, 32, 6 + 30 + 64 + 191},
      {"CODECOPY past the end writes zeros", H("6004 6010 6000 39 6000 51 00"), {"0"}, 85, 0, "", 7, 32},
      {"CODECOPY", H("6002 6000 6000 39 6000 51 00"), {Dec("0x6002" + std::string(60, '0'))}, 85, 0, "", 7, 32},
      {"CALLDATALOAD at len-1", H("6001 35 00"), {Dec("0x02" + std::string(62, '0'))}, 9, 0, "", 3, 0, 1'000'000,
       H("0102")},
      {"CALLDATALOAD at len", H("6002 35 00"), {"0"}, 9, 0, "", 3, 0, 1'000'000, H("0102")},
      {"CALLDATALOAD at 2^72+1 reads 1", H("69 01000000000000000001 35 00"), {Dec("0x02" + std::string(62, '0'))},
       9, 0, "", 3, 0, 1'000'000, H("0102")},
      {"CALLDATASIZE", H("36 00"), {"2"}, 6, 0, "", 2, 0, 1'000'000, H("0102")},
      // Gas.
      {"LOG2 of 10 bytes", H("6002 6001 600A 6000 A2 00"), {}, 12 + 1225 + 3, 0, "", 6, 10},
      {"EXP 2^256", H("610100 6002 0A 00"), {"0"}, 119, 0, "", 4},
      {"EXP 0^0", H("6000 6000 0A 00"), {"1"}, 19, 0, "", 4},
      {"EXP short keeps b", H("610100 6002 0A"), {"256"}, 16, 0, "out of gas", 3, 0, 65},
      {"RETURN 1000/0", H("6000 6103E8 F3"), {}, 2009, 0xF3, "", 3, 1000},
      {"exact constant cost", H("6001 00"), {"1"}, 6, 0, "", 2, 0, 6},
      {"one gas short", H("6001 00"), {"1"}, 3, 0, "out of gas", 2, 0, 5},
      {"GAS after its own charge", H("5A 00"), {"97"}, 6, 0, "", 2, 0, 100},
      // Opcodes.
      {"byte 0x0C", H("0C"), {}, 0, 0, "invalid op code: 0xC", 1},
      {"INVALID", H("6001 FE"), {"1"}, 3, 0, "invalid op code: 0xFE", 2},
      {"PUSH2 as the last byte", H("61"), {"0"}, 6, 0, "", 2},
      {"PUSH2 one byte short", H("6001 61AB"), {Dec("0xAB00"), "1"}, 9, 0, "", 3},
      {"past the end is STOP", H("6001"), {"1"}, 6, 0, "", 2},
      {"PC", H("5B 58 00"), {"1"}, 9, 0, "", 3},
      {"DUP16", Pushes(1, 16) + H("8F"), dup16, 54, 0, "", 18},
      {"DUP16 on 15", Pushes(1, 15) + H("8F"), fifteen, 45, 0, "stack under flow", 16},
      {"SWAP16", Pushes(1, 17) + H("9F"), swap16, 57, 0, "", 19},
      {"SWAP16 on 16", Pushes(1, 16) + H("9F"), sixteen, 48, 0, "stack under flow", 17},
      {"CREATE2 on 3 words", H("6000 6000 6000 F5"), {"0", "0", "0"}, 9, 0, "stack under flow", 4},
      {"RETURNDATASIZE with no call", H("3D 00"), {"0"}, 6, 0, "", 2},
      {"RETURNDATACOPY 1 byte with no call", H("6001 6000 6000 3E"), {}, 12, 0, "return data copy out of bounds",
       4},
      {"RETURNDATACOPY 0 bytes with no call", H("6000 6000 6000 3E 00"), {}, 15, 0, "", 5},
      {"RETURNDATACOPY wrapped end", H("6002 7F" + std::string(64, 'F') + " 6000 3E"), {}, 12, 0,
       "return data copy out of bounds", 4},
      {"EXTCODEHASH of 15", H("600F 3F 00"),
       {Dec("0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470")}, 9, 0, "", 3},
      {"EXTCODEHASH of 16 asks the store", H("6010 3F 00"), {"0"}, 9, 0, "", 3},
      {"ADDRESS", H("30 00"), {Dec(AddrWord(0xAA))}, 6, 0, "", 2},
      {"CALLER", H("33 00"), {Dec(AddrWord(0xCC))}, 6, 0, "", 2},
      {"ORIGIN", H("32 00"), {Dec(AddrWord(0xCC))}, 6, 0, "", 2},
      {"COINBASE of an empty address", H("41 00"), {"0"}, 6, 0, "", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto f = NewFrame(r.code, r.gas, r.data);
    f->Run();
    EXPECT_EQ(f->StackTopFirst(), r.stack);
    EXPECT_EQ(f->GasUsed(), r.gasUsed);
    EXPECT_EQ(f->out.result.ExitOpCode, r.exit);
    EXPECT_EQ(f->Err(), r.err);
    EXPECT_EQ(f->evm->GetPcCountAndTimeUsed().first, r.pcCount);
    EXPECT_EQ(static_cast<int64_t>(f->evm->Memory().Size()), r.msize);
  }
}

TEST(InterpreterTest, FixedErrorsAreIdentities) {
  auto f = NewFrame(H("01"));
  f->Run();
  ASSERT_TRUE(f->out.err);
  EXPECT_TRUE(*f->out.err == ErrStackUnderFlow);
  auto g = NewFrame(H("6001 00"), 5);
  g->Run();
  EXPECT_TRUE(*g->out.err == ErrOutOfGas);
  auto e = NewFrame("");
  e->Run();
  EXPECT_FALSE(e->out.err) << "empty code runs nothing";
  EXPECT_EQ(e->GasUsed(), 0u);
}

TEST(InterpreterTest, FullStack) {
  std::string code;
  for (int i = 0; i < 1024; ++i) code += H("6001");
  auto f = NewFrame(code + H("6001"));
  f->Run();
  EXPECT_EQ(f->Err(), "stack over flow");
  EXPECT_EQ(f->evm->Stack().Len(), 1024);
  EXPECT_EQ(f->GasUsed(), 1024u * 3);
  auto d = NewFrame(code + H("80"));
  d->Run();
  EXPECT_EQ(d->Err(), "stack over flow");
  auto p = NewFrame(code + H("50 6001 00"));
  p->Run();
  EXPECT_EQ(p->Err(), "");
}

// A frame without a stack limit grows its stack past any first buffer,
// one checked instruction at a time and in long straight-line runs alike.
TEST(InterpreterTest, UnlimitedStackGrows) {
  for (const int pushes : {40, 3000}) {
    // JUMPDEST, PUSH1 1, PUSH1 0, JUMP: one word more a round, 4 charges of 3;
    // the gas ends the run at the start of round `pushes`.
    auto f = NewFrame(H("5b 6001 6000 56"), 3 * 4 * static_cast<uint64_t>(pushes) + 2);
    f->evm = EVM::New({.MaxStackDepth = 0, .ExternalStore = &f->store, .ResultCallback = nullptr, .Context = &f->ctx});
    f->out = f->evm->ExecuteContract(false, opcodes::STOP);
    EXPECT_EQ(f->Err(), "out of gas") << pushes;
    ASSERT_EQ(f->evm->Stack().Len(), pushes);
    for (const Int& w : f->evm->Stack().GetData()) ASSERT_EQ(w, Int::FromUint64(1));
    // Straight-line pushes: the first ones checked one by one, the rest in
    // straight-line runs.
    std::string code;
    for (int i = 0; i < pushes; ++i) code += H("6002");
    auto g = NewFrame(code);
    g->evm = EVM::New({.MaxStackDepth = 0, .ExternalStore = &g->store, .ResultCallback = nullptr, .Context = &g->ctx});
    g->out = g->evm->ExecuteContract(false, opcodes::STOP);
    EXPECT_EQ(g->Err(), "") << pushes;
    EXPECT_EQ(g->evm->Stack().Len(), pushes);
  }
}

TEST(InterpreterTest, MemoryBytesAndLog) {
  auto g = NewFrame(H("611234 6009 53 6002 6001 600A 6000 A2 00"));
  g->Run();
  ASSERT_EQ(g->Err(), "");
  EXPECT_EQ(g->evm->Memory().All(), std::string(9, '\0') + "\x34");
  auto& logs = g->evm->Storage().Result().Logs[Addr(0xAA).B58String()];
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Topics, (std::vector<std::string>{eu::EVMIntToHashBytes(W("1")), eu::EVMIntToHashBytes(W("2"))}));
  EXPECT_EQ(logs[0].Data, std::string(9, '\0') + "\x34");
  EXPECT_EQ(logs[0].Context.Contract.Address, Addr(0xAA));
}

TEST(InterpreterTest, CreateSplit) {
  // Constructor: RETURN of nothing, an INVALID byte, then the runtime code.
  auto f = NewFrame(H("6000 6000 F3 FE 6001 00"));
  f->Run(true);
  ASSERT_EQ(f->Err(), "");
  EXPECT_EQ(f->out.result.ByteCodeHead, H("6000 6000 F3 FE"));
  EXPECT_EQ(f->out.result.ByteCodeBody, H("6001 00"));
  // A finish on the last byte clamps the split; so does the end of the code.
  for (const std::string& code : {H("6000 6000 F3"), H("6001")}) {
    auto g = NewFrame(code);
    g->Run(true);
    ASSERT_EQ(g->Err(), "");
    EXPECT_EQ(g->out.result.ByteCodeHead, code);
    EXPECT_EQ(g->out.result.ByteCodeBody, "");
  }
  auto n = NewFrame(H("6000 6000 F3 FE"));
  n->Run(false);
  EXPECT_EQ(n->out.result.ByteCodeHead, "");
}

TEST(InterpreterTest, EnvironmentReads) {
  // BALANCE of a word past 20 bytes reads its low 20 bytes.
  const std::string aa = common::Bytes2Hex(eu::AddressCoinToAddress(Addr(0xAA)).Bytes());
  auto f = NewFrame(H("6001 40 7F" + std::string(24, 'F') + aa + " 31 47 60BB 3B 00"));
  f->ctx.Message.Data = "";
  f->store.blockHashes["1"] = W("0x1234");
  f->store.balances[Addr(0xAA).Bytes()] = W("500");
  f->Run();
  ASSERT_EQ(f->Err(), "");
  EXPECT_EQ(f->StackTopFirst(), (std::vector<std::string>{"0", "500", "500", Dec("0x1234")}));
  auto g = NewFrame(H("73" + common::Bytes2Hex(eu::AddressCoinToAddress(Addr(0xBB)).Bytes()) + " 3B 00"));
  g->store.code[Addr(0xBB).Bytes()] = H("600100");
  g->Run();
  EXPECT_EQ(g->StackTopFirst(), (std::vector<std::string>{"3"}));
  // A store error ends the frame with it.
  auto e = NewFrame(H("30 31 00"));
  e->store.balanceError = utils::Error("disk gone");
  e->Run();
  EXPECT_EQ(e->Err(), "disk gone");
  // EXTCODECOPY reads the code before the memory step.
  auto x = NewFrame(H("68 010000000000000000 6000 6000 60BB 3C"));
  x->store.codeError = utils::Error("no code here");
  x->Run();
  EXPECT_EQ(x->Err(), "no code here");
}

// Every arithmetic, comparison and bit opcode against python3's integers
// (testdata/arith_vectors.py): PUSH32 operands, OP, STOP.
TEST(InterpreterTest, ArithmeticAgainstPython) {
  std::ifstream in(std::string(ZELB_SOURCE_DIR) + "/src/zelb_chain/evm/vm/testdata/arith_vectors.txt");
  ASSERT_TRUE(in) << "testdata missing";
  std::string line;
  int rows = 0;
  std::map<int, int> perOp;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string op, a, b, c, res;
    uint64_t gas = 0;
    ls >> op >> a >> b >> c >> res >> gas;
    std::string code;
    for (const std::string& v : {c, b, a}) {
      if (v == "-") continue;
      code += '\x7f' + eu::EVMIntToHashBytes(W("0x" + v));
    }
    code += common::FromHex(op) + '\0';
    auto f = NewFrame(code);
    f->Run();
    SCOPED_TRACE(line);
    ASSERT_EQ(f->Err(), "");
    ASSERT_EQ(f->evm->Stack().Len(), 1);
    ASSERT_EQ(Hex(f->evm->Stack().GetData()[0]), Hex(W("0x" + res)));
    ASSERT_EQ(f->GasUsed(), gas);
    ++perOp[common::FromHex(op)[0]];
    ++rows;
  }
  EXPECT_EQ(perOp.size(), 25u);
  EXPECT_GT(rows, 8000);
}

// Random programs, calls and creates included, never read or write outside
// their buffers (the sanitizers watch) and never gain gas.
TEST(InterpreterTest, RandomPrograms) {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string code(1 + next() % 96, '\0');
    for (char& ch : code) {
      // Mostly small pushes, so operands are small enough to do work.
      const uint64_t r = next();
      ch = static_cast<char>(r % 3 == 0 ? 0x60 : (r >> 8) & 0xff);
    }
    auto f = NewFrame(code, 200000, std::string(40, '\x01'));
    f->store.code[Addr(0xAA).Bytes()] = code;
    f->store.balances[Addr(0xAA).Bytes()] = W("1000");
    f->Run(i % 2 == 1);
    ASSERT_LE(f->out.result.GasLeft, f->gas) << common::Bytes2Hex(code);
    if (f->out.err) EXPECT_EQ(f->out.result.ExitOpCode, 0);
  }
}

// ---- frames

// CALL to Addr(0xBB) with no arguments and a 32-byte result area at 0.
std::string CallBB(uint8_t op = 0xF1, uint8_t value = 0) {
  std::string c = H("6020 6000 6000 6000");
  if (op == 0xF1 || op == 0xF2) c += std::string{'\x60', static_cast<char>(value)};
  c += H("73" + common::Bytes2Hex(eu::AddressCoinToAddress(Addr(0xBB)).Bytes()) + "5A");
  c += static_cast<char>(op);
  return c;
}

TEST(FrameTest, CallResults) {
  // The child returns 42; the caller keeps exactly the child's gas left.
  auto f = NewFrame(CallBB() + H("6000 51 3D 00"));
  f->store.code[Addr(0xBB).Bytes()] = Emit(eu::EVMIntToHashBytes(W("42")), 0xF3);
  f->Run();
  ASSERT_EQ(f->Err(), "");
  EXPECT_EQ(f->StackTopFirst(), (std::vector<std::string>{"32", "42", "1"}));
  // Caller: 7 pushes (21), CALL 3, memory 64 for the result area; then
  // PUSH, MLOAD, RETURNDATASIZE, STOP (12). Child: PUSH32, PUSH2, MSTORE
  // (9 + 64), PUSH2, PUSH1, RETURN (9).
  EXPECT_EQ(f->GasUsed(), 21u + 3 + 64 + 12 + 9 + 64 + 9);

  // A revert with data pushes 0; the data reaches the result area and the
  // last return data; the caller's gas is as before the child ran.
  auto r = NewFrame(CallBB() + H("6000 51 3D 00"));
  const std::string reason = Reason("nope");
  r->store.code[Addr(0xBB).Bytes()] = Emit(reason, 0xFD);
  r->Run();
  ASSERT_EQ(r->Err(), "");
  EXPECT_EQ(r->StackTopFirst(),
            (std::vector<std::string>{std::to_string(reason.size()), Int::FromBytes(reason.substr(0, 32)).String(), "0"}));
  EXPECT_EQ(r->GasUsed(), 21u + 3 + 64 + 12);
  EXPECT_EQ(r->evm->Interpreter().lastReturn, reason);

  // REVERT(0,0) pushes 0 too: the revert is a flag, not the data.
  auto z = NewFrame(CallBB() + H("00"));
  z->store.code[Addr(0xBB).Bytes()] = H("6000 6000 FD");
  z->Run();
  ASSERT_EQ(z->Err(), "");
  EXPECT_EQ(z->StackTopFirst(), (std::vector<std::string>{"0"}));

  // No code at the target: success.
  auto n = NewFrame(CallBB() + H("00"));
  n->Run();
  ASSERT_EQ(n->Err(), "");
  EXPECT_EQ(n->StackTopFirst(), (std::vector<std::string>{"1"}));

  // A child out of gas ends the caller with its error.
  auto o = NewFrame(CallBB() + H("00"), 100000);
  o->store.code[Addr(0xBB).Bytes()] = H("5B 6000 56");
  o->Run();
  EXPECT_EQ(o->Err(), "out of gas");
  EXPECT_EQ(o->out.result.ExitOpCode, 0);

  // RETURNDATACOPY of 2 bytes from 4 of 32; then from 31 fails.
  auto d = NewFrame(CallBB() + H("6002 6004 6040 3E 6040 51 00"));
  d->store.code[Addr(0xBB).Bytes()] = Emit(H("00010203040506"), 0xF3);
  d->Run();
  ASSERT_EQ(d->Err(), "");
  EXPECT_EQ(d->StackTopFirst()[0], Dec("0x0405" + std::string(60, '0')));
  auto b = NewFrame(CallBB() + H("6002 601F 6040 3E 00"));
  b->store.code[Addr(0xBB).Bytes()] = Emit(std::string(32, '\x07'), 0xF3);
  b->Run();
  EXPECT_EQ(b->Err(), "return data copy out of bounds");
}

// Who the child sees as its address, caller and value, per call opcode.
TEST(FrameTest, CallContexts) {
  struct Case {
    uint8_t op;
    uint8_t value;
    uint8_t caller, address;
    const char* seenValue;
  };
  const Case cases[] = {
      {0xF1, 2, 0xAA, 0xBB, "2"}, {0xF2, 2, 0xAA, 0xAA, "2"}, {0xF4, 0, 0xCC, 0xAA, "5"}, {0xFA, 0, 0xAA, 0xBB, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    std::string code = H("6060 6000 6000 6000");
    if (c.op == 0xF1 || c.op == 0xF2) code += std::string{'\x60', static_cast<char>(c.value)};
    code += H("73" + common::Bytes2Hex(eu::AddressCoinToAddress(Addr(0xBB)).Bytes()) + "5A");
    code += static_cast<char>(c.op);
    code += H("6040 51 6020 51 6000 51 00");
    auto f = NewFrame(code);
    f->ctx.Message.Value = W("5");
    f->store.balances[Addr(0xCC).Bytes()] = W("5");
    // Returns CALLER, CALLVALUE, ADDRESS.
    f->store.code[Addr(0xBB).Bytes()] = H("33 6000 52 34 6020 52 30 6040 52 6060 6000 F3");
    f->Run();
    ASSERT_EQ(f->Err(), "");
    EXPECT_EQ(f->StackTopFirst(),
              (std::vector<std::string>{Dec(AddrWord(c.caller)), c.seenValue, Dec(AddrWord(c.address)), "1"}));
  }
}

TEST(FrameTest, ValueMovesAndInternalTx) {
  // The top frame's value moves from the caller; a failed move runs nothing.
  auto f = NewFrame(H("34 00"));
  f->ctx.Message.Value = W("5");
  f->store.balances[Addr(0xCC).Bytes()] = W("7");
  f->Run();
  ASSERT_EQ(f->Err(), "");
  EXPECT_EQ(f->StackTopFirst(), (std::vector<std::string>{"5"}));
  EXPECT_EQ(f->store.Balance(Addr(0xAA)).String(), "5");
  EXPECT_EQ(f->store.Balance(Addr(0xCC)).String(), "2");
  EXPECT_TRUE(f->evm->Storage().Result().InternalTxs.empty()) << "the caller has no code";

  auto poor = NewFrame(H("34 00"));
  poor->ctx.Message.Value = W("5");
  bool called = false;
  poor->evm = EVM::New({.MaxStackDepth = 1024,
                        .ExternalStore = &poor->store,
                        .ResultCallback = [&](const ExecuteResult&, const std::optional<utils::Error>&) { called = true; },
                        .Context = &poor->ctx});
  poor->out = poor->evm->ExecuteContract(false, opcodes::STOP);
  EXPECT_EQ(poor->Err(), "余额不足");
  EXPECT_FALSE(called);
  EXPECT_EQ(poor->evm->GetPcCountAndTimeUsed().first, 0u);

  // A CALL with value from a contract records the internal transfer, merged
  // into the caller on success.
  auto c = NewFrame(CallBB(0xF1, 3) + H("00"));
  c->store.balances[Addr(0xAA).Bytes()] = W("10");
  c->store.code[Addr(0xAA).Bytes()] = c->ctx.Contract.Code;
  c->Run();
  ASSERT_EQ(c->Err(), "");
  EXPECT_EQ(c->store.Balance(Addr(0xBB)).String(), "3");
  auto& txs = c->evm->Storage().Result().InternalTxs[Addr(0xAA).B58String()];
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].ToJson(), "{\"txHash\":\"01\",\"contract\":\"" + Addr(0xAA).B58String() + "\",\"from\":\"" +
                                 Addr(0xAA).B58String() + "\",\"to\":\"" + Addr(0xBB).B58String() +
                                 "\",\"value\":\"3\"}");
  EXPECT_EQ(c->evm->Storage().Result().Balance[Addr(0xBB).B58String()].Balance.String(), "3");
}

TEST(FrameTest, ReadOnly) {
  struct Case {
    const char* what;
    std::string child;
    std::string grandchild;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"SSTORE", H("6001 6000 55 00"), "", "write protection"},
      {"LOG0", H("6000 6000 A0 00"), "", "write protection"},
      {"CREATE", H("6000 6000 6000 F0 00"), "", "write protection"},
      {"SELFDESTRUCT", H("6000 FF"), "", "write protection"},
      {"CALL without value", H("6000 6000 6000 6000 6000 6000 5A F1 00"), "", ""},
      {"CALL with value", H("6000 6000 6000 6000 6001 6000 5A F1 00"), "", "write protection"},
      {"SSTORE in a grandchild", CallBB(0xF1, 0) + H("00"), H("6001 6000 55 00"), "write protection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The top STATICCALLs 0xDD; 0xDD's CALLs go to 0xBB.
    std::string top = H("6000 6000 6000 6000 73" + common::Bytes2Hex(eu::AddressCoinToAddress(Addr(0xDD)).Bytes()) +
                        "5A FA 00");
    auto f = NewFrame(top);
    f->store.code[Addr(0xDD).Bytes()] = c.child;
    f->store.balances[Addr(0xDD).Bytes()] = W("100");
    if (!c.grandchild.empty()) f->store.code[Addr(0xBB).Bytes()] = c.grandchild;
    f->Run();
    EXPECT_EQ(f->Err(), c.err);
  }
}

// The top's code at 0xAA calls itself with n - 1 until n is 0: n frames
// below the top one.
std::string Recurse() {
  return H("6000 35 80 6008 57 00 5B 6001 90 03 6000 52 6000 6000 6020 6000 6000 30 5A F1 00");
}

TEST(FrameTest, DepthBound) {
  auto run = [](uint64_t n) {
    auto f = NewFrame(Recurse(), 100'000'000, eu::EVMIntToHashBytes(Int::FromUint64(n)));
    f->store.code[Addr(0xAA).Bytes()] = f->ctx.Contract.Code;
    f->Run();
    return f->Err();
  };
  // As a pool task, on a pool thread's stack.
  std::string at1024, at1025;
  {
    utils::TaskPool pool;
    pool.Run([&] {
      at1024 = run(1024);
      at1025 = run(1025);
    });
    pool.WaitIdle();
  }
  EXPECT_EQ(at1024, "");
  EXPECT_EQ(at1025, "call depth limit exceeded");
}

// A creator that copies the init code after its own 18 bytes into memory
// and runs CREATE on it, then STOP.
std::string Creator(std::string_view init, std::string_view after = H("00")) {
  const auto n = static_cast<uint16_t>(init.size());
  const std::string len{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
  const uint16_t off = static_cast<uint16_t>(17 + after.size());
  std::string c = '\x61' + len + '\x61' + std::string{static_cast<char>(off >> 8), static_cast<char>(off & 0xff)} +
                  H("6000 39") + '\x61' + len + H("6000 6000 F0");
  return c + std::string(after) + std::string(init);
}

TEST(FrameTest, Create) {
  const std::string runtime = H("6001 6000 55 00");
  const std::string init = Emit(runtime, 0xF3);
  const AddressCoin fresh = Addr(0xEE);
  // Success: the returned bytes become the code; the address is pushed;
  // the creator's read caches keep the init code's size and hash.
  auto f = NewFrame(Creator(init, H("80 3B 81 3F 00")));
  f->store.nextAddress = fresh;
  f->Run();
  ASSERT_EQ(f->Err(), "");
  EXPECT_EQ(f->store.code[fresh.Bytes()], runtime);
  EXPECT_EQ(f->StackTopFirst(),
            (std::vector<std::string>{Int::FromBytes(eu::Keccak256(init)).String(), std::to_string(init.size()),
                                      Dec(AddrWord(0xEE))}));

  // A constructor's revert reason is the creator's error; 0 is pushed.
  auto r = NewFrame(Creator(Emit(Reason("not today"), 0xFD)));
  r->Run();
  EXPECT_EQ(r->Err(), "not today");
  EXPECT_EQ(r->StackTopFirst(), (std::vector<std::string>{"0"}));
  EXPECT_EQ(r->out.result.ExitOpCode, 0);
  // A revert whose data does not decode gives the decoder's error.
  auto e = NewFrame(Creator(H("6000 6000 FD")));
  e->Run();
  EXPECT_EQ(e->Err(), "invalid data for unpacking");
  // Other revert data gives its hex.
  auto x = NewFrame(Creator(Emit(H("4e487b71 0000000000000000000000000000000000000000000000000000000000000011"), 0xFD)));
  x->Run();
  EXPECT_EQ(x->Err(), "4e487b710000000000000000000000000000000000000000000000000000000000000011");

  // An address whose host code hash is not 0 is never overwritten.
  auto c = NewFrame(Creator(init));
  c->store.nextAddress = fresh;
  c->store.code[fresh.Bytes()] = H("00");
  c->store.balances[fresh.Bytes()] = W("9");
  c->Run();
  EXPECT_EQ(c->Err(), "contract address collision");
  EXPECT_EQ(c->store.code[fresh.Bytes()], H("00"));
  EXPECT_EQ(c->StackTopFirst(), (std::vector<std::string>{"0"}));
  // A destroyed contract keeps a code hash in the host: its balance is
  // never moved or revived by a create onto it.
  auto d = NewFrame(Creator(init));
  d->store.nextAddress = fresh;
  d->store.code[fresh.Bytes()] = runtime;
  d->store.suicided.insert(fresh.Bytes());
  d->store.balances[fresh.Bytes()] = W("9");
  d->Run();
  EXPECT_EQ(d->Err(), "contract address collision");
  EXPECT_EQ(d->store.Balance(fresh).String(), "9");
  EXPECT_TRUE(d->evm->Storage().Result().Balance.empty());
  // A host error reading the callee's code ends the caller.
  auto g = NewFrame(CallBB() + H("00"));
  g->store.codeError = utils::Error("code store down");
  g->Run();
  EXPECT_EQ(g->Err(), "code store down");
}

TEST(FrameTest, SelfDestructCreditsWithoutDebit) {
  auto f = NewFrame(H("30 FF"));
  f->store.balances[Addr(0xAA).Bytes()] = W("40");
  f->Run();
  ASSERT_EQ(f->Err(), "");
  EXPECT_EQ(f->out.result.ExitOpCode, 0xFF);
  EXPECT_EQ(f->store.Balance(Addr(0xAA)).String(), "80") << "the beneficiary is the contract itself";
  EXPECT_TRUE(f->store.suicided.count(Addr(0xAA).Bytes()));
  EXPECT_EQ(f->evm->Storage().Result().Destructs[Addr(0xAA).B58String()].String(), Dec(AddrWord(0xAA)));
}

TEST(FrameTest, MergesAndRevertedWrites) {
  // The top writes slot 2 of itself, DELEGATECALLs code that writes slot 1
  // and logs, then logs again.
  const std::string child = H("6007 6001 55 6000 6000 A0 00");
  const std::string top = H("6005 6002 55 6000 6000 A0") + CallBB(0xF4) + H("6001 6000 A0 00");
  for (uint32_t version : {0u, 2211u}) {
    SCOPED_TRACE(version);
    auto f = NewFrame(top);
    f->store.version = version;
    f->store.code[Addr(0xBB).Bytes()] = child;
    f->Run();
    ASSERT_EQ(f->Err(), "");
    auto& res = f->evm->Storage().Result();
    const auto& slots = res.CachedData.raw().at(Addr(0xAA).B58String());
    if (version == 0) {
      EXPECT_EQ(slots.size(), 1u) << "the child's map replaces the caller's";
      EXPECT_EQ(slots.at("01").String(), "7");
    } else {
      EXPECT_EQ(slots.size(), 2u);
      EXPECT_EQ(slots.at("02").String(), "5");
    }
    auto& logs = res.Logs[Addr(0xAA).B58String()];
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0].Data, "");
    EXPECT_EQ(logs[1].Context.Contract.Code, child);
    EXPECT_EQ(logs[2].Data, std::string(1, '\0'));
  }
  // A reverted child is not merged, but its host writes stay.
  auto r = NewFrame(CallBB() + H("00"));
  r->store.code[Addr(0xBB).Bytes()] = H("6009 6003 55 6000 6000 FD");
  r->Run();
  ASSERT_EQ(r->Err(), "");
  EXPECT_TRUE(r->evm->Storage().Result().CachedData.raw().empty());
  EXPECT_EQ(r->store.slots[Addr(0xBB).Bytes()]["03"].String(), "9");
}

}  // namespace
}  // namespace zelb_chain::evm::vm
