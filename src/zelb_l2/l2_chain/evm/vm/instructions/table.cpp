// The action table and the actions on the stack, memory, environment and
// storage. The calls, creations and logs are in closure.cpp.
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"
#include "zelb_l2/l2_chain/evm/vm/errors.h"
#include "zelb_l2/l2_chain/evm/vm/instructions/instructions.h"
#include "zelb_l2/l2_chain/evm/vm/precompiledContracts/precompiled.h"

namespace zelb_l2::l2_chain::evm::vm::instructions {
namespace {

using namespace opcodes;
using Ctx = InstructionsContext;
namespace eu = common::evmutils;

// ---- arithmetic: a is popped, b is the top, the result sets the top.
bool stopAction(Ctx&) { return true; }
bool addAction(Ctx& c) {
  Int a = c.stack.Back();
  c.stack.Drop(1);
  c.stack.Back().Add(a);
  return true;
}
bool mulAction(Ctx& c) {
  Int a = c.stack.Back();
  c.stack.Drop(1);
  c.stack.Back().Mul(a);
  return true;
}
// a OP b, into the top.
template <Int& (Int::*F)(const Int&)>
bool onA(Ctx& c) {
  Int a = c.stack.Back();
  c.stack.Drop(1);
  Int& b = c.stack.Back();
  (a.*F)(b);
  b = a;
  return true;
}
bool subAction(Ctx& c) { return onA<&Int::Sub>(c); }
bool divAction(Ctx& c) { return onA<&Int::Div>(c); }
// The L2 network divides the stored (unsigned) words: DIV and MOD.
bool sDivAction(Ctx& c) { return onA<&Int::Div>(c); }
bool modAction(Ctx& c) { return onA<&Int::Mod>(c); }
bool sModAction(Ctx& c) { return onA<&Int::Mod>(c); }
template <Int& (Int::*F)(const Int&, const Int&)>
bool onAB(Ctx& c) {
  Int a = c.stack.Back(0);
  Int b = c.stack.Back(1);
  c.stack.Drop(2);
  Int& m = c.stack.Back();
  (a.*F)(b, m);
  m = a;
  return true;
}
bool addModAction(Ctx& c) { return onAB<&Int::AddMod>(c); }
bool mulModAction(Ctx& c) { return onAB<&Int::MulMod>(c); }
bool expAction(Ctx& c) {
  Int a = c.stack.Back();
  c.stack.Drop(1);
  Int& b = c.stack.Back();
  if (!b.IsZero() && !c.UseGas(c.gasSetting.DynamicCost.EXPBytesCost)) return false;
  a.Exp(b);
  b = a;
  return true;
}
// The value on top, the byte index below it.
bool signExtendAction(Ctx& c) {
  Int a = c.stack.Back();
  c.stack.Drop(1);
  Int& b = c.stack.Back();
  a.SignExtend(b);
  b = a;
  return true;
}

// ---- comparison
template <bool (Int::*F)(const Int&) const>
bool cmp(Ctx& c) {
  Int a = c.stack.Back();
  c.stack.Drop(1);
  Int& b = c.stack.Back();
  b.SetUint64((a.*F)(b) ? 1 : 0);
  return true;
}
bool isZeroAction(Ctx& c) {
  Int& a = c.stack.Back();
  a.SetUint64(a.IsZero() ? 1 : 0);
  return true;
}

// ---- bits
template <Int& (Int::*F)(const Int&)>
bool onB(Ctx& c) {
  Int a = c.stack.Back();
  c.stack.Drop(1);
  (c.stack.Back().*F)(a);
  return true;
}
bool notAction(Ctx& c) {
  Int& a = c.stack.Back();
  a.Not(a);
  return true;
}
// Position 0 is the most significant non-zero byte; 0 is the one byte 00;
// a position at or past the length gives 0.
bool byteAction(Ctx& c) {
  const uint64_t i = c.stack.Back().Uint64();
  c.stack.Drop(1);
  Int& x = c.stack.Back();
  const uint64_t len = x.IsZero() ? 1 : (static_cast<uint64_t>(x.BitLen()) + 7) / 8;
  x.SetUint64(i < len ? x.ByteAt(static_cast<int64_t>(len - 1 - i)) : 0);
  return true;
}
// By the low 64 bits of the count.
template <Int& (Int::*F)(uint64_t)>
bool shift(Ctx& c) {
  const uint64_t n = c.stack.Back().Uint64();
  c.stack.Drop(1);
  (c.stack.Back().*F)(n);
  return true;
}

// ---- stack
bool popAction(Ctx& c) {
  c.stack.Drop(1);
  return true;
}
// Zero bytes past the end of the code.
template <int N>
bool pushAction(Ctx& c) {
  const std::string& code = c.environment.Contract.Code;
  const uint64_t start = c.pc + 1;
  std::array<uint8_t, 32> buf{};
  if (start < code.size()) {
    const uint64_t k = std::min<uint64_t>(N, code.size() - start);
    std::memcpy(buf.data() + (32 - N), code.data() + start, k);
  }
  Int::Limbs l{};
  for (int i = 0; i < 4; ++i) {
    uint64_t v = 0;
    for (int j = 0; j < 8; ++j) v = (v << 8) | buf[(3 - i) * 8 + j];
    l[i] = v;
  }
  c.stack.Push(Int(l));
  c.pc += N;
  return true;
}
template <int N>
bool dupAction(Ctx& c) {
  c.stack.Base::Dup(N);
  return true;
}
template <int N>
bool swapAction(Ctx& c) {
  c.stack.Base::Swap(N);
  return true;
}

// ---- flow
bool jumpAction(Ctx& c) {
  const uint64_t dest = c.stack.Back().Uint64();
  c.stack.Drop(1);
  if (auto st = c.environment.Contract.IsValidJump(dest); !st) return c.Fail(st.error());
  c.pc = dest;
  return true;
}
bool jumpIAction(Ctx& c) {
  const uint64_t dest = c.stack.Back(0).Uint64();
  const bool cond = !c.stack.Back(1).IsZero();
  c.stack.Drop(2);
  if (!cond) {
    ++c.pc;
    return true;
  }
  if (auto st = c.environment.Contract.IsValidJump(dest); !st) return c.Fail(st.error());
  c.pc = dest;
  return true;
}
bool pcAction(Ctx& c) {
  c.stack.Push(Int::FromUint64(c.pc));
  return true;
}
bool jumpDestAction(Ctx&) { return true; }

// ---- memory
const Int kWord = Int::FromUint64(32);
const Int kByte = Int::FromUint64(1);

bool mLoadAction(Ctx& c) {
  Int& a = c.stack.Back();
  auto m = c.memoryGasCostAndMalloc(a, kWord);
  if (!m) return c.Fail(m.error());
  a = Int::FromBytes(std::string_view(c.memory.All()).substr(m->offset, 32));
  return true;
}
bool mStoreAction(Ctx& c) {
  Int a = c.stack.Back(0), b = c.stack.Back(1);
  c.stack.Drop(2);
  auto m = c.memoryGasCostAndMalloc(a, kWord);
  if (!m) return c.Fail(m.error());
  const auto w = b.Bytes32();
  std::memcpy(c.memory.data() + m->offset, w.data(), 32);
  return true;
}
bool mStore8Action(Ctx& c) {
  Int a = c.stack.Back(0), b = c.stack.Back(1);
  c.stack.Drop(2);
  auto m = c.memoryGasCostAndMalloc(a, kByte);
  if (!m) return c.Fail(m.error());
  c.memory.data()[m->offset] = static_cast<uint8_t>(b.Uint64());
  return true;
}
bool mSizeAction(Ctx& c) {
  c.stack.Push(Int::FromUint64(c.memory.Size()));
  return true;
}

// ---- storage
bool sLoadAction(Ctx& c) {
  Int& a = c.stack.Back();
  auto v = c.storage.SLoad(c.environment.Contract.Address, a);
  if (!v) return c.Fail(v.error());
  a = *v;
  return true;
}
bool sStoreAction(Ctx& c) {
  Int a = c.stack.Back(0), b = c.stack.Back(1);
  c.stack.Drop(2);
  c.storage.SStore(c.environment.Contract.Address, a, b);
  return true;
}

// ---- environment
bool addressAction(Ctx& c) {
  c.stack.Push(AddressWord(c.environment.Contract.Address));
  return true;
}
bool balanceAction(Ctx& c) {
  Int& a = c.stack.Back();
  auto v = c.storage.Balance(WordAddress(a));
  if (!v) return c.Fail(v.error());
  a = *v;
  return true;
}
bool originAction(Ctx& c) {
  c.stack.Push(AddressWord(c.environment.Transaction.Origin));
  return true;
}
bool callerAction(Ctx& c) {
  c.stack.Push(AddressWord(c.environment.Message.Caller));
  return true;
}
bool callValueAction(Ctx& c) {
  c.stack.Push(c.environment.Message.Value);
  return true;
}
bool callDataLoadAction(Ctx& c) {
  Int& a = c.stack.Back();
  a = Int::FromBytes(eu::GetDataFrom(c.environment.Message.Data, a.Uint64(), 32));
  return true;
}
bool callDataSizeAction(Ctx& c) {
  c.stack.Push(Int::FromUint64(c.environment.Message.DataSize()));
  return true;
}
// Memory charge (a, size), then size bytes of src from the low 64 bits of
// from, zeros past its end.
bool copyToMemory(Ctx& c, const Int& a, const Int& from, const Int& size, std::string_view src) {
  auto m = c.memoryGasCostAndMalloc(a, size);
  if (!m) return c.Fail(m.error());
  if (m->size == 0) return true;
  uint8_t* dst = c.memory.data() + m->offset;
  const uint64_t o = from.Uint64();
  uint64_t k = 0;
  if (o < src.size()) {
    k = std::min<uint64_t>(m->size, src.size() - o);
    std::memcpy(dst, src.data() + o, k);
  }
  std::memset(dst + k, 0, m->size - k);
  return true;
}
bool callDataCopyAction(Ctx& c) {
  Int a = c.stack.Back(0), b = c.stack.Back(1), s = c.stack.Back(2);
  c.stack.Drop(3);
  return copyToMemory(c, a, b, s, c.environment.Message.Data);
}
bool codeSizeAction(Ctx& c) {
  c.stack.Push(Int::FromUint64(c.environment.Contract.Code.size()));
  return true;
}
bool codeCopyAction(Ctx& c) {
  Int a = c.stack.Back(0), b = c.stack.Back(1), s = c.stack.Back(2);
  c.stack.Drop(3);
  return copyToMemory(c, a, b, s, c.environment.Contract.Code);
}
bool gasPriceAction(Ctx& c) {
  c.stack.Push(c.environment.Transaction.GasPrice);
  return true;
}
bool extCodeSizeAction(Ctx& c) {
  Int& a = c.stack.Back();
  auto v = c.storage.GetCodeSize(WordAddress(a));
  if (!v) return c.Fail(v.error());
  a = *v;
  return true;
}
bool extCodeCopyAction(Ctx& c) {
  Int a = c.stack.Back(0), b = c.stack.Back(1), o = c.stack.Back(2), s = c.stack.Back(3);
  c.stack.Drop(4);
  auto code = c.storage.GetCode(WordAddress(a));
  if (!code) return c.Fail(code.error());
  return copyToMemory(c, b, o, s, *code);
}
bool returnDataSizeAction(Ctx& c) {
  c.stack.Push(Int::FromUint64(c.lastReturn.size()));
  return true;
}
// Copies lastReturn[d, s) to m: s - d bytes into the charged range of s.
// An offset past the size is out of bounds.
bool returnDataCopyAction(Ctx& c) {
  Int m = c.stack.Back(0), d = c.stack.Back(1), s = c.stack.Back(2);
  c.stack.Drop(3);
  Int end = d;
  end.Add(s);
  if (end.LT(d) || !end.IsUint64() || end.Uint64() > c.lastReturn.size() || d.GT(s)) {
    return c.Fail(ErrReturnDataCopyOutOfBounds);
  }
  auto r = c.memoryGasCostAndMalloc(m, s);
  if (!r) return c.Fail(r.error());
  const uint64_t from = d.Uint64(), k = s.Uint64() - from;
  if (k) std::memcpy(c.memory.data() + r->offset, c.lastReturn.data() + from, k);
  return true;
}
bool extCodeHashAction(Ctx& c) {
  Int& a = c.stack.Back();
  if (precompiledContracts::IsPrecompiledContract(a)) {
    a = Int::FromBytes(eu::ZeroHash.Bytes());
    return true;
  }
  auto v = c.storage.GetCodeHash(WordAddress(a));
  if (!v) return c.Fail(v.error());
  a = *v;
  return true;
}
bool blockHashAction(Ctx& c) {
  Int& a = c.stack.Back();
  auto v = c.storage.GetBlockHash(a);
  if (!v) return c.Fail(v.error());
  a = *v;
  return true;
}
bool coinbaseAction(Ctx& c) {
  c.stack.Push(AddressWord(c.environment.Block.Coinbase));
  return true;
}
bool timestampAction(Ctx& c) {
  c.stack.Push(c.environment.Block.Timestamp);
  return true;
}
bool numberAction(Ctx& c) {
  c.stack.Push(c.environment.Block.Number);
  return true;
}
bool difficultyAction(Ctx& c) {
  c.stack.Push(c.environment.Block.Difficulty);
  return true;
}
// The block's limit, not the transaction's.
bool gasLimitAction(Ctx& c) {
  c.stack.Push(c.environment.Block.GasLimit);
  return true;
}
bool selfBalanceAction(Ctx& c) {
  auto v = c.storage.Balance(c.environment.Contract.Address);
  if (!v) return c.Fail(v.error());
  c.stack.Push(*v);
  return true;
}
// After this instruction's constant cost.
bool gasAction(Ctx& c) {
  c.stack.Push(c.gasRemaining);
  return true;
}

// ---- hashing and ending
bool sha3Action(Ctx& c) {
  Int a = c.stack.Back();
  c.stack.Drop(1);
  Int& b = c.stack.Back();
  auto m = c.memoryGasCostAndMalloc(a, b);
  if (!m) return c.Fail(m.error());
  if (!c.UseGas(c.gasSetting.DynamicCost.SHA3ByteCost)) return false;
  b = Int::FromBytes(eu::Keccak256(std::string_view(c.memory.All()).substr(m->offset, m->size)));
  return true;
}
bool returnAction(Ctx& c) {
  Int a = c.stack.Back(0), b = c.stack.Back(1);
  c.stack.Drop(2);
  auto m = c.memoryGasCostAndMalloc(a, b);
  if (!m) return c.Fail(m.error());
  c.ret.assign(c.memory.All(), m->offset, m->size);
  return true;
}
bool revertAction(Ctx& c) { return returnAction(c); }
// Credits the beneficiary; the contract itself is not debited.
bool selfDestructAction(Ctx& c) {
  AddressCoin beneficiary = WordAddress(c.stack.Back());
  c.stack.Drop(1);
  auto bal = c.storage.Balance(c.environment.Contract.Address);
  if (!bal) return c.Fail(bal.error());
  c.storage.BalanceModify(beneficiary, *bal, false);
  c.storage.Destruct(c.environment.Contract.Address);
  return true;
}

struct RowSpec {
  int depth = 0;
  int grows = 0;
  bool jumps = false, writer = false, returns = false, finished = false, data = false;
};

void Set(uint8_t op, opCodeAction a, RowSpec s) {
  instructionTable[op] = opCodeInstruction{a, s.depth, s.grows, true, s.jumps, s.writer, s.returns, s.finished, s.data};
}

template <int... N>
void setPush(std::integer_sequence<int, N...>) {
  ((Set(static_cast<uint8_t>(PUSH1 + N), &pushAction<N + 1>, {0, 1})), ...);
}
template <int... N>
void setDupSwap(std::integer_sequence<int, N...>) {
  ((Set(static_cast<uint8_t>(DUP1 + N), &dupAction<N + 1>, {N + 1, 1})), ...);
  ((Set(static_cast<uint8_t>(SWAP1 + N), &swapAction<N + 1>, {N + 2, 0})), ...);
}

void loadStack() {
  setPush(std::make_integer_sequence<int, 32>{});
  setDupSwap(std::make_integer_sequence<int, 16>{});
  Set(POP, popAction, {1, 0});
}

void loadArithmetic() {
  Set(ADD, addAction, {2, 0});
  Set(MUL, mulAction, {2, 0});
  Set(SUB, subAction, {2, 0});
  Set(DIV, divAction, {2, 0});
  Set(SDIV, sDivAction, {2, 0});
  Set(MOD, modAction, {2, 0});
  Set(SMOD, sModAction, {2, 0});
  Set(ADDMOD, addModAction, {3, 0});
  Set(MULMOD, mulModAction, {3, 0});
  Set(EXP, expAction, {2, 0});
  Set(SIGNEXTEND, signExtendAction, {2, 0});
}

void loadBitOperations() {
  Set(AND, onB<&Int::And>, {2, 0});
  Set(OR, onB<&Int::Or>, {2, 0});
  Set(XOR, onB<&Int::XOr>, {2, 0});
  Set(NOT, notAction, {1, 0});
  Set(BYTE, byteAction, {2, 0});
  Set(SHL, shift<&Int::SHL>, {2, 0});
  Set(SHR, shift<&Int::SHR>, {2, 0});
  Set(SAR, shift<&Int::SAR>, {2, 0});
}

void loadEnvironment() {
  Set(ADDRESS, addressAction, {0, 1});
  Set(BALANCE, balanceAction, {1, 0});
  Set(ORIGIN, originAction, {0, 1});
  Set(CALLER, callerAction, {0, 1});
  Set(CALLVALUE, callValueAction, {0, 1});
  Set(CALLDATALOAD, callDataLoadAction, {1, 0});
  Set(CALLDATASIZE, callDataSizeAction, {0, 1});
  Set(CALLDATACOPY, callDataCopyAction, {3, 0});
  Set(CODESIZE, codeSizeAction, {0, 1});
  Set(CODECOPY, codeCopyAction, {3, 0});
  Set(GASPRICE, gasPriceAction, {0, 1});
  Set(EXTCODESIZE, extCodeSizeAction, {1, 0});
  Set(EXTCODECOPY, extCodeCopyAction, {4, 0});
  Set(RETURNDATASIZE, returnDataSizeAction, {0, 1});
  Set(RETURNDATACOPY, returnDataCopyAction, {3, 0});
  Set(EXTCODEHASH, extCodeHashAction, {1, 0});
  Set(BLOCKHASH, blockHashAction, {1, 0});
  Set(COINBASE, coinbaseAction, {0, 1});
  Set(TIMESTAMP, timestampAction, {0, 1});
  Set(NUMBER, numberAction, {0, 1});
  Set(DIFFICULTY, difficultyAction, {0, 1});
  Set(GASLIMIT, gasLimitAction, {0, 1});
  Set(SELFBALANCE, selfBalanceAction, {0, 1});
}

void loadClosure() {
  Set(CREATE, createAction, {.depth = 3, .writer = true, .returns = true, .data = true});
  Set(CALL, callAction, {.depth = 7, .returns = true, .data = true});
  Set(CALLCODE, callCodeAction, {.depth = 7, .returns = true, .data = true});
  Set(DELEGATECALL, delegateCallAction, {.depth = 6, .returns = true, .data = true});
  Set(CREATE2, create2Action, {.depth = 4, .writer = true, .returns = true, .data = true});
  Set(STATICCALL, staticCallAction, {.depth = 6, .returns = true, .data = true});
}

void Fill() {
  loadStack();
  loadArithmetic();
  loadBitOperations();
  loadEnvironment();
  loadClosure();
  Set(STOP, stopAction, {.finished = true});
  Set(LT, cmp<&Int::LT>, {2, 0});
  Set(GT, cmp<&Int::GT>, {2, 0});
  Set(SLT, cmp<&Int::SLT>, {2, 0});
  Set(SGT, cmp<&Int::SGT>, {2, 0});
  Set(EQ, cmp<&Int::EQ>, {2, 0});
  Set(ISZERO, isZeroAction, {1, 0});
  Set(MLOAD, mLoadAction, {1, 0});
  Set(MSTORE, mStoreAction, {2, 0});
  Set(MSTORE8, mStore8Action, {2, 0});
  Set(MSIZE, mSizeAction, {0, 1});
  Set(SLOAD, sLoadAction, {1, 0});
  Set(SSTORE, sStoreAction, {.depth = 2, .writer = true});
  Set(JUMP, jumpAction, {.depth = 1, .jumps = true});
  Set(JUMPI, jumpIAction, {.depth = 2, .jumps = true});
  Set(JUMPDEST, jumpDestAction, {0, 0});
  Set(PC, pcAction, {0, 1});
  Set(GAS, gasAction, {0, 1});
  Set(SHA3, sha3Action, {2, 0});
  Set(LOG0, logAction<0>, {.depth = 2, .writer = true});
  Set(LOG1, logAction<1>, {.depth = 3, .writer = true});
  Set(LOG2, logAction<2>, {.depth = 4, .writer = true});
  Set(LOG3, logAction<3>, {.depth = 5, .writer = true});
  Set(LOG4, logAction<4>, {.depth = 6, .writer = true});
  Set(RETURN, returnAction, {.depth = 2, .finished = true, .data = true});
  Set(REVERT, revertAction, {.depth = 2, .returns = true, .finished = true, .data = true});
  Set(SELFDESTRUCT, selfDestructAction, {.depth = 1, .writer = true, .finished = true});
}

std::once_flag loaded;

}  // namespace

std::array<opCodeInstruction, 256> instructionTable;

Int AddressWord(const AddressCoin& a) { return storage::AddressCore(a); }
AddressCoin WordAddress(const Int& w) { return eu::AddressToAddressCoin(eu::BigToAddress(w).Bytes()); }

void Load() { std::call_once(loaded, Fill); }

}  // namespace zelb_l2::l2_chain::evm::vm::instructions
