// One frame's bytecode: the instruction set, the interpreter loop and gas.
#include "zelb_l2/l2_chain/evm/vm/evm.h"

#include <gtest/gtest.h>

#include "zelb_l2/l2_chain/evm/vm/errors.h"
#include "zelb_l2/l2_chain/evm/vm/evm_test_util.h"
#include "zelb_l2/l2_chain/evm/vm/storage/memory_store_testing.h"

namespace zelb_l2::l2_chain::evm::vm {
namespace {

using namespace testutil;
using storage::testing::MemoryStore;

const std::string kMax = "0x" + std::string(64, 'f');
// The same 32 bytes without the prefix, so they can be spliced into H() text behind 7f, the PUSH32
// opcode.
const std::string kFF32 = std::string(64, 'f');
// Keccak-256 of no bytes.
const std::string kEmptyHash = "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470";

// One program and the state its run must end in. The defaults describe a plain run: no error, exit
// opcode 0, plenty of gas, writes allowed, no call data and no result data.
struct Row {
  const char* what;
  std::string code;
  std::vector<std::string> stack;  // top first, decimal or 0x hex
  // The gas spent up to the end or the failure; a failed run keeps what it had charged.
  uint64_t gasUsed;
  // Instructions begun, including one that then fails: STOP with no gas at all uses 0 gas and
  // still counts 1.
  uint64_t pcCount;
  uint8_t exit = 0;
  const char* err = "";
  uint64_t gas = 1'000'000;
  bool readOnly = false;
  std::string data = "";
  std::string result = "";
};

// Runs the rows one by one, each over a store of its own, so that no row sees another's slots or
// balances. The checks are EXPECTs labelled with the row's name, so one bad row does not hide the
// rest.
void RunRows(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    MemoryStore store;
    // The key is the block number in decimal. The BLOCKHASH row pushes 0x0f4240, which is 1000000,
    // and so reads 7.
    store.blockHashes["1000000"] = Int::FromUint64(7);
    auto f = NewFrame(&store, r.code, r.gas, r.data);
    f->Run(false, r.readOnly);
    std::vector<std::string> want;
    // Rows mix decimal and hex; Dec brings both to the text that StackTopFirst gives.
    for (const auto& s : r.stack) want.push_back(Dec(s));
    EXPECT_EQ(f->Err(), r.err) << r.what;
    EXPECT_EQ(f->StackTopFirst(), want) << r.what;
    EXPECT_EQ(f->GasUsed(), r.gasUsed) << r.what;
    EXPECT_EQ(f->evm->GetPcCountAndTimeUsed().first, r.pcCount) << r.what;
    EXPECT_EQ(f->out.result.ExitOpCode, r.exit) << r.what;
    EXPECT_EQ(f->out.result.ResultData, r.result) << r.what;
  }
}

// The operand pushed last is the first one: SUB [7, 3] computes 3 - 7 = -4, which wraps to ff..fc.
// Most rows cost 4, that is two pushes, the operation and the STOP at 1 gas apiece. EXP adds 1 for
// a nonzero exponent whatever its length, so 0x0100 costs no more than 3. When that charge fails,
// the base is already popped and the exponent is still on the stack.
TEST(L2InterpreterTest, Arithmetic) {
  // The ADDMOD and MULMOD operands are chosen so that wrapping at 2^256 would show. 2^256 - 1 ends
  // in the decimal digit 5, so modulo 10 the full sum gives 0 and the full product 5; a wrapped
  // sum would give 4 and a wrapped product 1.
  RunRows({
      {"SUB [7, 3]", H("6007 6003 03 00"), {"0x" + std::string(63, 'f') + "c"}, 4, 4},
      {"DIV [7, 3]", H("6007 6003 04 00"), {"0"}, 4, 4},
      {"ADD wraps", H("6001 7f" + kFF32 + "01 00"), {"0"}, 4, 4},
      {"MUL", H("6007 6003 02 00"), {"21"}, 4, 4},
      {"DIV by 0", H("6000 6007 04 00"), {"0"}, 4, 4},
      {"MOD by 0", H("6000 6007 06 00"), {"0"}, 4, 4},
      {"MOD", H("6003 6007 06 00"), {"1"}, 4, 4},
      // The stored words divided as unsigned numbers.
      {"SDIV 2^256-1 by 2", H("6002 7f" + kFF32 + "05 00"), {"0x7" + std::string(63, 'f')}, 4, 4},
      {"SMOD 2^256-7 by 3", H("6003 7f" + std::string(62, 'f') + "f9 07 00"), {"0"}, 4, 4},
      {"SDIV by 0", H("6000 6007 05 00"), {"0"}, 4, 4},
      {"ADDMOD at full precision", H("600a 7f" + kFF32 + "7f" + kFF32 + "08 00"), {"0"}, 5, 5},
      {"MULMOD at full precision", H("600a 7f" + kFF32 + "7f" + kFF32 + "09 00"), {"5"}, 5, 5},
      {"ADDMOD mod 1", H("6001 6005 6007 08 00"), {"0"}, 5, 5},
      {"MULMOD mod 0", H("6000 6005 6007 09 00"), {"0"}, 5, 5},
      {"EXP by 0: no extra charge", H("6000 6002 0a 00"), {"1"}, 4, 4},
      {"EXP charges 1 flat", H("610100 6002 0a 00"), {"0"}, 5, 4},
      {"EXP 2^3", H("6003 6002 0a 00"), {"8"}, 5, 4},
      {"EXP out of gas", H("6003 6002 0a 00"), {"3"}, 3, 3, 0, "out of gas", 3},
      // The value on top, the byte index below it.
      {"SIGNEXTEND FF on top, 0 below", H("6000 60ff 0b 00"), {kMax}, 4, 4},
      {"SIGNEXTEND 0 on top, FF below", H("60ff 6000 0b 00"), {"0"}, 4, 4},
      {"SIGNEXTEND 7F by 0", H("6000 607f 0b 00"), {"0x7f"}, 4, 4},
      {"SIGNEXTEND 0x1FF by 0 clears", H("6000 6101ff 0b 00"), {kMax}, 4, 4},
      {"SIGNEXTEND 0x17F by 0 clears", H("6000 61017f 0b 00"), {"0x7f"}, 4, 4},
      {"SIGNEXTEND by 31 keeps", H("601f 6180ff 0b 00"), {"0x80ff"}, 4, 4},
  });
}

// Shifts take the count from the top and the value below it. A count of 2^64 + 1 acts as 1, so 4
// shifted right gives 2, while 256 fits in 64 bits and shifts everything out. BYTE indexes the
// value without leading zeros: index 0 of 0x1234 is 0x12, where a 32-byte view would give 0. SHA3
// costs 6 here: four instructions, 1 for memory and 1 for hashing, the same for 0 and 64 bytes.
TEST(L2InterpreterTest, ComparisonAndBits) {
  RunRows({
      {"LT", H("6002 6001 10 00"), {"1"}, 4, 4},
      {"GT", H("6002 6001 11 00"), {"0"}, 4, 4},
      {"SLT -1 < 1", H("6001 7f" + kFF32 + "12 00"), {"1"}, 4, 4},
      {"SGT -1 > 1", H("6001 7f" + kFF32 + "13 00"), {"0"}, 4, 4},
      {"EQ", H("6005 6005 14 00"), {"1"}, 4, 4},
      {"ISZERO", H("6000 15 00"), {"1"}, 3, 3},
      {"AND", H("600c 600a 16 00"), {"8"}, 4, 4},
      {"OR", H("600c 600a 17 00"), {"14"}, 4, 4},
      {"XOR", H("600c 600a 18 00"), {"6"}, 4, 4},
      {"NOT", H("6000 19 00"), {kMax}, 3, 3},
      // On the minimal big-endian bytes.
      {"BYTE 0 of 0x1234", H("611234 6000 1a 00"), {"0x12"}, 4, 4},
      {"BYTE 1 of 0x1234", H("611234 6001 1a 00"), {"0x34"}, 4, 4},
      {"BYTE 2 of 0x1234: past the end", H("611234 6002 1a 00"), {"0"}, 4, 4},
      {"BYTE 0 of 0", H("6000 6000 1a 00"), {"0"}, 4, 4},
      {"BYTE 2^64 of 0x1234: low 64 bits", H("611234 68010000000000000000 1a 00"), {"0x12"}, 4, 4},
      // Counts by their low 64 bits.
      {"SHL by 2^64 + 1", H("6001 68010000000000000001 1b 00"), {"2"}, 4, 4},
      {"SHR by 2^64 + 1", H("6004 68010000000000000001 1c 00"), {"2"}, 4, 4},
      {"SAR -4 by 2^64 + 1", H("7f" + std::string(63, 'f') + "c 68010000000000000001 1d 00"),
       {"0x" + std::string(63, 'f') + "e"}, 4, 4},
      {"SHL by 256", H("6001 610100 1b 00"), {"0"}, 4, 4},
      {"SAR -1 by 300", H("7f" + kFF32 + "61012c 1d 00"), {kMax}, 4, 4},
      {"SHA3 of no bytes", H("6000 6000 20 00"), {kEmptyHash}, 6, 4},
      {"SHA3 of 64 bytes: flat", H("6040 6000 20 00"), {"0xad3228b676f7d3cd4284a5443f17f1962b36e491b30a40b2405849e597ba5fb5"},
       6, 4},
  });
}

// Running off the end counts as one more instruction, a STOP that is charged 1: the lone push 6001
// gives 2 and 2. In 6005 56 605b 5b the byte at 4 is push data though it reads 5b, so a jump there
// fails, while the one at 5 is a real JUMPDEST. JUMPI checks its target when the jump is taken, so
// a bad one with condition 0 does no harm.
TEST(L2InterpreterTest, EnvironmentAndFlow) {
  // Five bytes, so a load at offset 1 finds four of them and fills the other 28 with zeros.
  const std::string data = H("0102030405");
  RunRows({
      {"ADDRESS", H("30 00"), {AddrWord(0xAA)}, 2, 2},
      {"CALLER", H("33 00"), {AddrWord(0xCC)}, 2, 2},
      {"ORIGIN", H("32 00"), {AddrWord(0xCC)}, 2, 2},
      {"CALLDATASIZE", H("36 00"), {"5"}, 2, 2, 0, "", 1'000'000, false, data},
      {"CALLDATALOAD padded", H("6001 35 00"), {"0x02030405" + std::string(56, '0')}, 3, 3, 0, "", 1'000'000, false,
       data},
      {"CALLDATALOAD past the data", H("6040 35 00"), {"0"}, 3, 3, 0, "", 1'000'000, false, data},
      {"CODESIZE", H("38 00"), {"2"}, 2, 2},
      {"RETURNDATASIZE", H("3d 00"), {"0"}, 2, 2},
      {"GASLIMIT of the block", H("45 00"), {"12345"}, 2, 2},
      {"BLOCKHASH of any number", H("620f4240 40 00"), {"7"}, 3, 3},
      {"BLOCKHASH not kept", H("6001 40 00"), {"0"}, 3, 3},
      {"EXTCODEHASH 15", H("600f 3f 00"), {kEmptyHash}, 3, 3},
      {"EXTCODEHASH 16", H("6010 3f 00"), {"0"}, 3, 3},
      {"EXTCODESIZE", H("6010 3b 00"), {"0"}, 3, 3},
      {"BALANCE", H("6010 31 00"), {"0"}, 3, 3},
      {"SELFBALANCE", H("47 00"), {"0"}, 2, 2},
      {"GAS after its own cost", H("5a 00"), {"99"}, 2, 2, 0, "", 100},
      {"PC", H("6000 58 00"), {"2", "0"}, 3, 3},
      {"DUP2", H("6001 6002 81 00"), {"1", "2", "1"}, 4, 4},
      {"SWAP1", H("6001 6002 90 00"), {"1", "2"}, 4, 4},
      {"POP", H("6001 6002 50 00"), {"1"}, 4, 4},
      // PUSH data runs past the code: zero bytes; the run then stops.
      {"61 AB", H("61ab"), {"0xab00"}, 2, 2},
      {"off the end is STOP", H("6001"), {"1"}, 2, 2},
      {"JUMP into PUSH1 data", H("6004 56 605b 5b"), {}, 2, 2, 0, "jump to non-OpCode"},
      {"JUMP to a JUMPDEST", H("6005 56 605b 5b"), {}, 4, 4},
      {"JUMP to the code length", H("6003 56"), {}, 2, 2, 0, "jump out of range"},
      {"JUMP to a non-JUMPDEST", H("6003 56 00"), {}, 2, 2, 0, "invalid jump dest"},
      {"JUMPI not taken", H("6000 6009 57 6001 00"), {"1"}, 5, 5},
      {"JUMPI taken", H("6001 6007 57 6002 5b 00"), {}, 5, 5},
      {"JUMPI to a bad dest, not taken", H("6000 60ff 57 00"), {}, 4, 4},
      {"RETURN", H("6001 6000 53 6001 6000 f3"), {}, 8, 6, 0xF3, "", 1'000'000, false, "", H("01")},
      {"REVERT", H("6002 6000 fd"), {}, 4, 3, 0xFD, "", 1'000'000, false, "", H("0000")},
      // The frame runs no interpreter for empty code.
      {"empty code", "", {}, 0, 0},
  });
}

// Memory grows to the exact end touched, not to whole words: copying 33 bytes leaves MSIZE at 33.
// The memory charge is 1 for each access, grown or not, so two MSTOREs at 0 pay it twice. The
// constant cost is taken first, then the operands are popped and the memory bound and charge
// follow, which is why a failed MSTORE leaves an empty stack and has used 3. SSTORE with 2 gas
// left fails on its constant cost of 3, so its operands stay and nothing is taken.
TEST(L2InterpreterTest, MemoryAndGas) {
  // Longer than the 33 bytes copied, so the copy needs no zero padding.
  const std::string data(40, '\x07');
  RunRows({
      {"memory 33 bytes long", H("6021 6000 6000 37 59 00"), {"33"}, 7, 6, 0, "", 1'000'000, false, data},
      {"MSTORE8 at 0: 1 byte", H("6001 6000 53 59 00"), {"1"}, 6, 5},
      {"memory charge on grown memory still 1", H("6001 6000 52 6001 6000 52 59 00"), {"32"}, 10, 8},
      {"MLOAD", H("6001 6000 52 6000 51 00"), {"1"}, 8, 6},
      {"CODECOPY zero past the code", H("6008 6000 6000 39 6000 51 00"), {"0x6008600060003960" + std::string(48, '0')},
       9, 7},
      {"RETURNDATACOPY past the data", H("6001 6000 6000 3e"), {}, 4, 4, 0, "return data copy out of bounds"},
      {"RETURNDATACOPY of nothing", H("6000 6000 6000 3e 00"), {}, 6, 5},
      {"LOG2 = 3 + 1 + 1", H("6002 6001 6000 6000 a2 00"), {}, 10, 6},
      {"LOG0 out of gas at the log charge", H("6000 6000 a0"), {}, 4, 3, 0, "out of gas", 4},
      {"MSTORE out of gas at the memory charge", H("6000 6000 52"), {}, 3, 3, 0, "out of gas", 3},
      {"offset 2^64: out of memory", H("6001 68010000000000000000 52"), {}, 3, 3, 0, "out of memory"},
      {"size 2^64: gas uint64 overflow", H("68010000000000000000 6000 20"), {"0x10000000000000000"}, 3, 3, 0,
       "gas uint64 overflow"},
      {"frame bound: end 32 MiB", H("6001 6301ffffff 53 59 00"), {"33554432"}, 6, 5},
      {"frame bound: end 32 MiB + 1", H("6001 6302000000 53"), {}, 3, 3, 0, "out of memory"},
      {"gas equal to the cost", H("00"), {}, 1, 1, 0, "", 1},
      {"gas one below the cost", H("00"), {}, 0, 1, 0, "out of gas", 0},
      {"SSTORE with gas 5 of 6", H("6001 6000 55 00"), {}, 5, 4, 0, "out of gas", 5},
      {"SSTORE one below its cost", H("6001 6000 55 00"), {"0", "1"}, 2, 3, 0, "out of gas", 4},
      {"SSTORE costs 3", H("6001 6000 55 00"), {}, 6, 4, 0, "", 6},
      {"stack under flow before gas", H("6001 01"), {"1"}, 1, 2, 0, "stack under flow"},
      {"0xFE", H("6001 fe"), {"1"}, 1, 2, 0, "invalid op code: 0xFE"},
      {"0x0C", H("0c"), {}, 0, 1, 0, "invalid op code: 0xC"},
      {"0x46", H("46"), {}, 0, 1, 0, "invalid op code: 0x46"},
  });
}

// Writers are refused under read-only mode, and the order of the checks matters: with an empty
// stack the error must still be the write protection, not the stack under flow, and the gas used
// must be 0.
TEST(L2InterpreterTest, WritersUnderReadOnly) {
  std::vector<Row> rows;
  // Before the stack test and any charge.
  for (const char* op : {"55", "a0", "a1", "a2", "a3", "a4", "f0", "f5", "ff"}) {
    rows.push_back({op, H(op), {}, 0, 1, 0, "write protection", 1'000'000, true});
  }
  // The two pushes are paid and stay on the stack; the refused SSTORE adds to the count but not to
  // the gas.
  rows.push_back({"after two pushes", H("6001 6000 55"), {"0", "1"}, 2, 3, 0, "write protection", 1'000'000, true});
  rows.push_back({"readers still run", H("6000 54 00"), {"0"}, 3, 3, 0, "", 1'000'000, true});
  // Seven pushes, 1 for the CALL, 1 for each of its two memory ranges and the STOP make 11. The
  // target has no code, and the call still succeeds with 1.
  rows.push_back({"CALL is no writer", H("6000 6000 6000 6000 6000 6010 6000 f1 00"), {"1"}, 11, 9, 0, "", 1'000'000,
                  true});
  RunRows(rows);
}

// The loop at offset 2 runs JUMPDEST, DUP1, PUSH1 2 and JUMP, so a round leaves one more item than
// it found.
TEST(L2InterpreterTest, StackOverFlow) {
  MemoryStore store;
  auto f = NewFrame(&store, H("6000 5b 80 6002 56"));
  f->Run();
  EXPECT_EQ(f->Err(), "stack over flow");
  EXPECT_EQ(f->evm->Stack().Len(), 1024);
  // The first push and 1022 full rounds make 1 + 4 * 1022 = 4089. JUMPDEST and DUP1 then bring it
  // to 4091 with 1024 items on the stack. The next PUSH1 is refused before it is charged, so it
  // shows up in the count alone.
  EXPECT_EQ(f->GasUsed(), 4091u);
  EXPECT_EQ(f->evm->GetPcCountAndTimeUsed().first, 4092u);
}

TEST(L2InterpreterTest, StoreAccess) {
  MemoryStore store;
  // Slots are keyed by the hex of the slot number without leading zeros: slot 5 is "05" and slot 0
  // is the empty string.
  store.slots[Addr(0xAA).Bytes()]["05"] = Int::FromUint64(9);
  // SLOAD 5 twice, SSTORE 0 := 7, SLOAD 0.
  auto f = NewFrame(&store, H("6005 54 6005 54 6007 6000 55 6000 54 00"));
  f->Run();
  ASSERT_EQ(f->Err(), "");
  EXPECT_EQ(f->StackTopFirst(), (std::vector<std::string>{"7", "9", "9"}));
  // The second SLOAD of 5 is answered from the frame's cache, and the SLOAD of 0 from the frame's
  // own write, so the store is asked once.
  EXPECT_EQ(store.loads, 1);
  EXPECT_EQ(store.stored, (std::vector<std::string>{""}));
  EXPECT_EQ(store.slots[Addr(0xAA).Bytes()][""].Uint64(), 7u);
  // The run's result carries both the slot that was read and the slot that was written.
  const auto& cached = f->evm->GetStorage().Result().CachedData;
  EXPECT_EQ(cached.Get(Addr(0xAA).B58String(), "05")->Uint64(), 9u);
  EXPECT_EQ(cached.Get(Addr(0xAA).B58String(), "")->Uint64(), 7u);
  // EXTCODEHASH below 16 never asks the store.
  auto h = NewFrame(&store, H("600f 3f 6010 3f 00"));
  h->Run();
  EXPECT_EQ(store.codeHashReads, 1);
  // A load failure ends the run with the wrapped text.
  store.loadError = utils::Error("gone");
  auto e = NewFrame(&store, H("6001 54 00"));
  e->Run();
  EXPECT_EQ(e->Err(), "no such data in the storage: gone");
}

// A failing store read ends the run with the store's error. The constant cost is charged before
// the read, so SELFDESTRUCT uses 1 for the push and 50 for itself.
TEST(L2InterpreterTest, StoreErrorsEndTheAction) {
  const utils::Error boom("store read failed");
  struct Row {
    const char* what;
    std::string code;
    // Picks the one read that fails; the others in that row's store keep working.
    int fault;  // 0 balance, 1 code, 2 block hash
    uint64_t gasUsed;
  };
  const std::vector<Row> rows = {
      {"BALANCE", H("6010 31 00"), 0, 2},
      {"SELFBALANCE", H("47 00"), 0, 1},
      {"SELFDESTRUCT", H("6010 ff"), 0, 51},
      // Before the memory charge: no memory, no charge.
      {"EXTCODECOPY", H("6004 6000 6000 6010 3c 00"), 1, 5},
      {"BLOCKHASH", H("6001 40 00"), 2, 2},
  };
  for (const auto& r : rows) {
    MemoryStore store;
    if (r.fault == 0) store.balanceError = boom;
    if (r.fault == 1) store.codeError = boom;
    if (r.fault == 2) store.blockHashError = boom;
    auto f = NewFrame(&store, r.code);
    f->Run();
    ASSERT_TRUE(f->out.err) << r.what;
    // The error comes back equal to the store's, with no text put around it, unlike the one from a
    // failed SLOAD.
    EXPECT_EQ(*f->out.err, boom) << r.what;
    EXPECT_EQ(f->GasUsed(), r.gasUsed) << r.what;
    EXPECT_EQ(f->evm->Memory().Size(), 0u) << r.what;
  }
  // EXTCODECOPY copies the other contract's code, zeros past its end.
  MemoryStore store;
  store.code[Addr(0x10).Bytes()] = H("aabb");
  auto f = NewFrame(&store, H("6004 6000 6000") + Push(W(AddrWord(0x10))) + H("3c 6000 51 00"));
  f->Run();
  ASSERT_EQ(f->Err(), "");
  EXPECT_EQ(f->StackTopFirst(), (std::vector<std::string>{Dec("0xaabb" + std::string(60, '0'))}));
  // The copy needs 4 bytes; the MLOAD at 0 that follows grows memory to 32.
  EXPECT_EQ(f->evm->Memory().Size(), 32u);
}

// One run that logs and then destroys its contract, checked in the frame's result as well as in
// the store. The store's maps are keyed by address bytes, the result's by the Base58 text.
TEST(L2InterpreterTest, LogsAndSelfDestruct) {
  MemoryStore store;
  store.balances[Addr(0xAA).Bytes()] = Int::FromUint64(40);
  // mem[0] = 0xAB; LOG2 (0, 1) topics 1, 2; SELFDESTRUCT to Addr(0x33).
  auto f = NewFrame(&store, H("60ab 6000 53 6002 6001 6001 6000 a2") + Push(W(AddrWord(0x33))) + H("ff"));
  f->Run();
  ASSERT_EQ(f->Err(), "");
  EXPECT_EQ(f->out.result.ExitOpCode, 0xFF);
  const auto& logs = f->evm->GetStorage().Result().Logs.at(Addr(0xAA).B58String());
  ASSERT_EQ(logs.size(), 1u);
  // Topics are popped in order, so the topic pushed last comes first; the pushes are 2, then 1.
  EXPECT_EQ(logs[0].Topics, (std::vector<std::string>{eu::EVMIntToHashBytes(Int::FromUint64(1)),
                                                      eu::EVMIntToHashBytes(Int::FromUint64(2))}));
  EXPECT_EQ(logs[0].Data, "\xab");
  EXPECT_EQ(logs[0].Context.Contract.Address, Addr(0xAA));
  // Credited, the contract not debited.
  EXPECT_EQ(store.Balance(Addr(0x33)).Uint64(), 40u);
  EXPECT_EQ(store.Balance(Addr(0xAA)).Uint64(), 40u);
  EXPECT_EQ(store.suicided.count(Addr(0xAA).Bytes()), 1u);
  const auto& r = f->evm->GetStorage().Result();
  EXPECT_EQ(r.Balance.at(Addr(0x33).B58String()).Text(), "40");
  // The record holds the destroyed contract's own address as a word, not the address that got the
  // balance.
  EXPECT_EQ(r.Destructs.at(Addr(0xAA).B58String()), W(AddrWord(0xAA)));
}

// A creation run also splits its code around the instruction that ended it. The head takes that
// instruction and one byte after it, and the body is the rest. With RETURN at offset 4 of an
// 8-byte code, the head is 6 bytes and the body 2; if RETURN is the last byte, the head is the
// whole code and the body is empty.
TEST(L2InterpreterTest, CreationSplitAndCounters) {
  struct Split {
    const char* what;
    std::string code;
    std::string head, body;
  };
  const std::vector<Split> rows = {
      {"RETURN then bytes", H("6000 6000 f3 fe aabb"), H("6000 6000 f3 fe"), H("aabb")},
      {"RETURN then one byte", H("6000 6000 f3 fe"), H("6000 6000 f3 fe"), ""},
      {"RETURN on the last byte", H("6000 6000 f3"), H("6000 6000 f3"), ""},
      {"STOP first", H("00 6001"), H("00 60"), H("01")},
  };
  for (const auto& r : rows) {
    MemoryStore store;
    auto f = NewFrame(&store, r.code);
    f->Run(true);
    EXPECT_EQ(f->Err(), "") << r.what;
    EXPECT_EQ(f->out.result.ByteCodeHead, r.head) << r.what;
    EXPECT_EQ(f->out.result.ByteCodeBody, r.body) << r.what;
  }
  // Not a creation run: no split.
  MemoryStore store;
  auto f = NewFrame(&store, H("6000 6000 f3 fe aabb"));
  f->Run(false);
  EXPECT_EQ(f->out.result.ByteCodeHead, "");
  // Three instructions: the count and a time that is never negative.
  auto t = NewFrame(&store, H("6001 6002 00"));
  t->Run();
  auto [count, micros] = t->evm->GetPcCountAndTimeUsed();
  // The closing STOP is counted along with the two pushes.
  EXPECT_EQ(count, 3u);
  EXPECT_GE(micros, 0);
  // Refused rows leave the time at 0.
  auto bad = NewFrame(&store, H("fe"));
  bad->Run();
  EXPECT_EQ(bad->evm->GetPcCountAndTimeUsed(), (std::pair<uint64_t, int64_t>{1, 0}));
}

// Run never starts the interpreter for empty code and reports no error, so the interpreter's own
// answer to it is reached by calling ExecuteContract directly. That answer is an error with all
// the gas left.
TEST(L2InterpreterTest, EmptyCode) {
  MemoryStore store;
  auto f = NewFrame(&store, "", 100);
  f->Run();
  auto out = f->evm->Interpreter().ExecuteContract(false);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(*out.err, ErrCodeIsNull);
  EXPECT_EQ(out.gasLeft, 100u);
  EXPECT_EQ(f->evm->GetPcCountAndTimeUsed().first, 0u);
}

TEST(L2InterpreterTest, GasTable) {
  const auto g = instructions::DefaultGasSetting();
  // All 256 entries are checked, so opcodes without a name must hold the default of 1 too.
  for (int op = 0; op < 256; ++op) {
    uint64_t want = 1;
    // One more than the number of topics: LOG1 costs 2 and LOG4 costs 5. LOG0 comes to 1, which is
    // the default already.
    if (op >= 0xA1 && op <= 0xA4) want = static_cast<uint64_t>(op - 0xA0 + 1);
    if (op == 0x55) want = 3;
    if (op == 0xF0 || op == 0xF5 || op == 0xFF) want = 50;
    EXPECT_EQ(g.ActionConstCost[op], want) << op;
  }
  EXPECT_EQ(g.NewAccountCost, 0u);
  EXPECT_EQ(g.DynamicCost.EXPBytesCost, 1u);
  EXPECT_EQ(g.DynamicCost.SHA3ByteCost, 1u);
  EXPECT_EQ(g.DynamicCost.MemoryByteCost, 1u);
  EXPECT_EQ(g.DynamicCost.LogByteCost, 1u);
  // The rows not enabled, and the enabled count.
  instructions::Load();
  int enabled = 0;
  for (const auto& row : instructions::instructionTable) enabled += row.enabled;
  EXPECT_EQ(enabled, 141 - 1);  // every named opcode but INVALID
  for (int op : {0x0C, 0x0F, 0x1E, 0x1F, 0x21, 0x2F, 0x46, 0x48, 0x4F, 0x5C, 0x5F, 0xA5, 0xEF, 0xF6, 0xF9, 0xFB,
                 0xFC, 0xFE}) {
    EXPECT_FALSE(instructions::instructionTable[op].enabled) << op;
  }
  const auto& create2 = instructions::instructionTable[0xF5];
  EXPECT_EQ(create2.requireStackDepth, 4);
  // CREATE2 sets return data but lets the run go on, whereas REVERT below has both flags because
  // it ends the run as well.
  EXPECT_TRUE(create2.isWriter && create2.returns && !create2.finished);
  const auto& revert = instructions::instructionTable[0xFD];
  EXPECT_TRUE(revert.returns && revert.finished);
  // Offset, size and four topics.
  EXPECT_EQ(instructions::instructionTable[0xA4].requireStackDepth, 6);
  // SWAP16 exchanges the top with the item 16 below it, so it needs 17; DUP16 reads the 16th item
  // and needs 16.
  EXPECT_EQ(instructions::instructionTable[0x9F].requireStackDepth, 17);
  EXPECT_EQ(instructions::instructionTable[0x8F].requireStackDepth, 16);
  EXPECT_EQ(instructions::instructionTable[0x8F].willIncreaseStack, 1);
}

}  // namespace
}  // namespace zelb_l2::l2_chain::evm::vm
