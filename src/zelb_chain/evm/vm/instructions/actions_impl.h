// The actions, the table fill and the fetch-execute loop that both contract
// machines (the chain's and the L2's) share, as templates over a machine's
// rules M. Where the two machines' rules differ, M decides:
//   using Ctx                        the machine's interpreter
//   AddressWord(a), WordAddress(w)   its address <-> word conversions
//   Charge(units, perUnit)           a dynamic charge (by the unit or flat)
//   PrecompiledCodeHash()            EXTCODEHASH below ContractsMaxAddress
//   SDiv, SMod                       the word operations of SDIV and SMOD
//   signExtendAction, byteAction,    its own actions of these opcodes
//   returnDataCopyAction
//   kValueCallWriteProtected         a read-only frame may not CALL with value
//   kCreateCollisionCheck            a creation refuses an address in use
//   kEarlyFailureKeepsData           a failure before an action (stack, gas)
//                                    keeps the last call's or return's bytes
//   Now()                            the clock of timeUsed
//
// Heavy: only each machine's table.cpp includes it, and instantiates it once.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/vm/errors.h"
#include "zelb_chain/evm/vm/instructions/instructions.h"
#include "zelb_chain/evm/vm/precompiledContracts/precompiled.h"

namespace zelb_chain::evm::vm::instructions {

[[gnu::noinline]] inline utils::Error InvalidOpCode(uint8_t op) {
  return utils::Error(fmt::format("invalid op code: 0x{:X}", op));
}

template <class M>
struct Actions {
  using Ctx = typename M::Ctx;
  using Row = BasicOpCodeInstruction<Ctx>;
  using Words = ::zelb_chain::evm::vm::stack::Stack;

  // The word stack under the machine's own: the actions run after the
  // loop's depth test, so they take the unchecked operations.
  static Words& S(Ctx& c) { return c.stack; }

  // ---- arithmetic: a is popped, b is the top, the result sets the top.
  static bool stopAction(Ctx&) { return true; }
  static bool addAction(Ctx& c) {
    Int a = S(c).Pop();
    S(c).Back().Add(a);
    return true;
  }
  static bool mulAction(Ctx& c) {
    Int a = S(c).Pop();
    S(c).Back().Mul(a);
    return true;
  }
  // a OP b into b's word, for the operations that take a as the receiver.
  template <Int& (Int::*F)(const Int&)>
  static bool onA(Ctx& c) {
    Int a = S(c).Pop();
    Int& b = S(c).Back();
    (a.*F)(b);
    b = a;
    return true;
  }
  template <Int& (Int::*F)(const Int&, const Int&)>
  static bool onAB(Ctx& c) {
    Int a = S(c).Pop();
    Int b = S(c).Pop();
    Int& m = S(c).Back();
    (a.*F)(b, m);
    m = a;
    return true;
  }
  static bool subAction(Ctx& c) { return onA<&Int::Sub>(c); }
  static bool divAction(Ctx& c) { return onA<&Int::Div>(c); }
  static bool sDivAction(Ctx& c) { return onA<M::SDiv>(c); }
  static bool modAction(Ctx& c) { return onA<&Int::Mod>(c); }
  static bool sModAction(Ctx& c) { return onA<M::SMod>(c); }
  static bool addModAction(Ctx& c) { return onAB<&Int::AddMod>(c); }
  static bool mulModAction(Ctx& c) { return onAB<&Int::MulMod>(c); }
  static bool signExtendAction(Ctx& c) { return M::signExtendAction(c); }
  static bool expAction(Ctx& c) {
    Int a = S(c).Pop();
    Int& b = S(c).Back();
    if (!b.IsZero()) {
      const uint64_t bytes = (static_cast<uint64_t>(b.BitLen()) + 7) / 8;
      if (!c.UseGas(M::Charge(bytes, c.gasSetting.DynamicCost.EXPBytesCost))) return false;
    }
    a.Exp(b);
    b = a;
    return true;
  }

  // ---- comparison
  template <bool (Int::*F)(const Int&) const>
  static bool cmp(Ctx& c) {
    Int a = S(c).Pop();
    Int& b = S(c).Back();
    b.SetUint64((a.*F)(b) ? 1 : 0);
    return true;
  }
  static bool ltAction(Ctx& c) { return cmp<&Int::LT>(c); }
  static bool gtAction(Ctx& c) { return cmp<&Int::GT>(c); }
  static bool sltAction(Ctx& c) { return cmp<&Int::SLT>(c); }
  static bool sgtAction(Ctx& c) { return cmp<&Int::SGT>(c); }
  static bool eqAction(Ctx& c) { return cmp<&Int::EQ>(c); }
  static bool isZeroAction(Ctx& c) {
    Int& a = S(c).Back();
    a.SetUint64(a.IsZero() ? 1 : 0);
    return true;
  }

  // ---- bits
  template <Int& (Int::*F)(const Int&)>
  static bool onB(Ctx& c) {
    Int a = S(c).Pop();
    (S(c).Back().*F)(a);
    return true;
  }
  static bool andAction(Ctx& c) { return onB<&Int::And>(c); }
  static bool orAction(Ctx& c) { return onB<&Int::Or>(c); }
  static bool xorAction(Ctx& c) { return onB<&Int::XOr>(c); }
  static bool notAction(Ctx& c) {
    Int& a = S(c).Back();
    a.Not(a);
    return true;
  }
  // By the low 64 bits of the count.
  template <Int& (Int::*F)(uint64_t)>
  static bool shift(Ctx& c) {
    const uint64_t n = S(c).Pop().Uint64();
    (S(c).Back().*F)(n);
    return true;
  }
  static bool byteAction(Ctx& c) { return M::byteAction(c); }
  static bool shlAction(Ctx& c) { return shift<&Int::SHL>(c); }
  static bool shrAction(Ctx& c) { return shift<&Int::SHR>(c); }
  static bool sarAction(Ctx& c) { return shift<&Int::SAR>(c); }

  // ---- stack
  static bool popAction(Ctx& c) {
    S(c).Drop(1);
    return true;
  }
  // Zero bytes past the end of the code.
  template <int N>
  static bool pushAction(Ctx& c) {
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
    S(c).Push(Int(l));
    c.pc += N;
    return true;
  }
  template <int N>
  static bool dupAction(Ctx& c) {
    S(c).Dup(N);
    return true;
  }
  template <int N>
  static bool swapAction(Ctx& c) {
    S(c).Swap(N);
    return true;
  }

  // ---- flow
  static bool jumpAction(Ctx& c) {
    const uint64_t dest = S(c).Pop().Uint64();
    if (auto st = c.environment.Contract.IsValidJump(dest); !st) return c.Fail(st.error());
    c.pc = dest;
    return true;
  }
  static bool jumpIAction(Ctx& c) {
    const uint64_t dest = S(c).Back(0).Uint64();
    const bool cond = !S(c).Back(1).IsZero();
    S(c).Drop(2);
    if (!cond) {
      ++c.pc;
      return true;
    }
    if (auto st = c.environment.Contract.IsValidJump(dest); !st) return c.Fail(st.error());
    c.pc = dest;
    return true;
  }
  static bool pcAction(Ctx& c) {
    S(c).Push(Int::FromUint64(c.pc));
    return true;
  }
  // A jump target marks a place and does nothing.
  static bool jumpDestAction(Ctx& c) { return stopAction(c); }

  // ---- memory
  static inline const Int kWordSize = Int::FromUint64(32);
  static inline const Int kByteSize = Int::FromUint64(1);

  static bool mLoadAction(Ctx& c) {
    Int& a = S(c).Back();
    auto m = c.memoryGasCostAndMalloc(a, kWordSize);
    if (!m) return c.Fail(m.error());
    a = Int::FromBytes(std::string_view(c.memory.All()).substr(m->offset, 32));
    return true;
  }
  // MSTORE (the whole word) and MSTORE8 (its low byte).
  template <bool Word>
  static bool storeToMemory(Ctx& c) {
    Int a = S(c).Pop();
    Int b = S(c).Pop();
    auto m = c.memoryGasCostAndMalloc(a, Word ? kWordSize : kByteSize);
    if (!m) return c.Fail(m.error());
    if constexpr (Word) {
      const auto w = b.Bytes32();
      std::memcpy(c.memory.data() + m->offset, w.data(), 32);
    } else {
      c.memory.data()[m->offset] = static_cast<uint8_t>(b.Uint64());
    }
    return true;
  }
  static bool mStoreAction(Ctx& c) { return storeToMemory<true>(c); }
  static bool mStore8Action(Ctx& c) { return storeToMemory<false>(c); }
  static bool mSizeAction(Ctx& c) {
    S(c).Push(Int::FromUint64(c.memory.Size()));
    return true;
  }

  // ---- storage
  static bool sLoadAction(Ctx& c) {
    Int& a = S(c).Back();
    auto v = c.storage.SLoad(c.environment.Contract.Address, a);
    if (!v) return c.Fail(v.error());
    a = *v;
    return true;
  }
  static bool sStoreAction(Ctx& c) {
    Int a = S(c).Pop();
    Int b = S(c).Pop();
    c.storage.SStore(c.environment.Contract.Address, a, b);
    return true;
  }

  // ---- environment
  static bool push(Ctx& c, const Int& v) {
    S(c).Push(v);
    return true;
  }
  static bool addressAction(Ctx& c) { return push(c, M::AddressWord(c.environment.Contract.Address)); }
  static bool originAction(Ctx& c) { return push(c, M::AddressWord(c.environment.Transaction.Origin)); }
  static bool callerAction(Ctx& c) { return push(c, M::AddressWord(c.environment.Message.Caller)); }
  static bool callValueAction(Ctx& c) { return push(c, c.environment.Message.Value); }
  static bool callDataSizeAction(Ctx& c) { return push(c, Int::FromUint64(c.environment.Message.DataSize())); }
  static bool codeSizeAction(Ctx& c) { return push(c, Int::FromUint64(c.environment.Contract.Code.size())); }
  static bool gasPriceAction(Ctx& c) { return push(c, c.environment.Transaction.GasPrice); }
  static bool returnDataSizeAction(Ctx& c) { return push(c, Int::FromUint64(c.lastReturn.size())); }
  static bool returnDataCopyAction(Ctx& c) { return M::returnDataCopyAction(c); }
  static bool coinbaseAction(Ctx& c) { return push(c, M::AddressWord(c.environment.Block.Coinbase)); }
  static bool timestampAction(Ctx& c) { return push(c, c.environment.Block.Timestamp); }
  static bool numberAction(Ctx& c) { return push(c, c.environment.Block.Number); }
  static bool difficultyAction(Ctx& c) { return push(c, c.environment.Block.Difficulty); }
  // The block's limit, not the transaction's.
  static bool gasLimitAction(Ctx& c) { return push(c, c.environment.Block.GasLimit); }
  // After this instruction's constant cost.
  static bool gasAction(Ctx& c) { return push(c, c.gasRemaining); }

  // The top word replaced by what the store says of it.
  template <class F>
  static bool replaceTop(Ctx& c, F read) {
    Int& a = S(c).Back();
    auto v = read(a);
    if (!v) return c.Fail(v.error());
    a = *v;
    return true;
  }
  static bool balanceAction(Ctx& c) {
    return replaceTop(c, [&c](const Int& a) { return c.storage.Balance(M::WordAddress(a)); });
  }
  static bool extCodeSizeAction(Ctx& c) {
    return replaceTop(c, [&c](const Int& a) { return c.storage.GetCodeSize(M::WordAddress(a)); });
  }
  static bool blockHashAction(Ctx& c) {
    return replaceTop(c, [&c](const Int& a) { return c.storage.GetBlockHash(a); });
  }
  static bool extCodeHashAction(Ctx& c) {
    Int& a = S(c).Back();
    if (precompiledContracts::IsPrecompiledContract(a)) {
      a = M::PrecompiledCodeHash();
      return true;
    }
    return replaceTop(c, [&c](const Int& w) { return c.storage.GetCodeHash(M::WordAddress(w)); });
  }
  static bool selfBalanceAction(Ctx& c) {
    auto v = c.storage.Balance(c.environment.Contract.Address);
    if (!v) return c.Fail(v.error());
    S(c).Push(*v);
    return true;
  }
  static bool callDataLoadAction(Ctx& c) {
    Int& a = S(c).Back();
    a = Int::FromBytes(common::evmutils::GetDataFrom(c.environment.Message.Data, a.Uint64(), 32));
    return true;
  }
  // Memory step (a, size), then size bytes of src from the low 64 bits of
  // from, zeros past its end.
  static bool copyToMemory(Ctx& c, const Int& a, const Int& from, const Int& size, std::string_view src) {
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
  static bool callDataCopyAction(Ctx& c) {
    Int a = S(c).Pop(), b = S(c).Pop(), s = S(c).Pop();
    return copyToMemory(c, a, b, s, c.environment.Message.Data);
  }
  static bool codeCopyAction(Ctx& c) {
    Int a = S(c).Pop(), b = S(c).Pop(), s = S(c).Pop();
    return copyToMemory(c, a, b, s, c.environment.Contract.Code);
  }
  static bool extCodeCopyAction(Ctx& c) {
    Int a = S(c).Pop(), b = S(c).Pop(), o = S(c).Pop(), s = S(c).Pop();
    auto code = c.storage.GetCode(M::WordAddress(a));
    if (!code) return c.Fail(code.error());
    return copyToMemory(c, b, o, s, *code);
  }

  // ---- hashing, logs and halting
  static bool sha3Action(Ctx& c) {
    Int a = S(c).Pop();
    Int& b = S(c).Back();
    auto m = c.memoryGasCostAndMalloc(a, b);
    if (!m) return c.Fail(m.error());
    if (!c.UseGas(M::Charge(m->size, c.gasSetting.DynamicCost.SHA3ByteCost))) return false;
    b = Int::FromBytes(common::evmutils::Keccak256(std::string_view(c.memory.All()).substr(m->offset, m->size)));
    return true;
  }
  template <int N>
  static bool logAction(Ctx& c) {
    Int off = S(c).Pop(), size = S(c).Pop();
    auto m = c.memoryGasCostAndMalloc(off, size);
    if (!m) return c.Fail(m.error());
    if (!c.UseGas(M::Charge(m->size, c.gasSetting.DynamicCost.LogByteCost))) return false;
    std::vector<std::string> topics;
    topics.reserve(N);
    for (int i = 0; i < N; ++i) topics.push_back(common::evmutils::EVMIntToHashBytes(S(c).Pop()));
    std::string data = c.memory.All().substr(m->offset, m->size);
    c.storage.Log(c.environment.Contract.Address, std::move(topics), std::move(data), c.environment);
    return true;
  }
  // RETURN and REVERT.
  static bool returnAction(Ctx& c) {
    Int a = S(c).Pop(), b = S(c).Pop();
    auto m = c.memoryGasCostAndMalloc(a, b);
    if (!m) return c.Fail(m.error());
    c.ret.assign(c.memory.All(), m->offset, m->size);
    return true;
  }
  static bool revertAction(Ctx& c) { return returnAction(c); }
  // Credits the beneficiary; the contract itself is not debited.
  static bool selfDestructAction(Ctx& c) {
    AddressCoin beneficiary = M::WordAddress(S(c).Pop());
    auto bal = c.storage.Balance(c.environment.Contract.Address);
    if (!bal) return c.Fail(bal.error());
    c.storage.BalanceModify(beneficiary, *bal, false);
    c.storage.Destruct(c.environment.Contract.Address);
    return true;
  }

  // ---- calls and creations
  // A call's or creation's state lives on the heap: a deep chain of frames
  // then costs little native stack per level.
  struct ClosureState {
    ClosureParam param;
    ClosureResult result;
    Int retOff, retLen;
  };

  // Pops the operands, charges the argument memory and reads the target.
  [[gnu::noinline]] static std::unique_ptr<ClosureState> prepareCall(Ctx& c, OpCode op) {
    auto st = std::make_unique<ClosureState>();
    S(c).Pop();  // the gas operand: a child gets all the gas left
    AddressCoin target = M::WordAddress(S(c).Pop());
    std::optional<Int> value;
    if (op == opcodes::CALL || op == opcodes::CALLCODE) value = S(c).Pop();
    Int argOff = S(c).Pop(), argLen = S(c).Pop();
    st->retOff = S(c).Pop();
    st->retLen = S(c).Pop();
    if constexpr (M::kValueCallWriteProtected) {
      // A read-only frame may not move value to another account.
      if (op == opcodes::CALL && c.readOnly && !value->IsZero()) {
        c.Fail(ErrWriteProtection);
        return nullptr;
      }
    }
    auto m = c.memoryGasCostAndMalloc(argOff, argLen);
    if (!m) {
      c.Fail(m.error());
      return nullptr;
    }
    auto code = c.storage.GetCode(target);
    if (!code) {
      c.Fail(code.error());
      return nullptr;
    }
    auto hash = c.storage.GetCodeHash(target);
    if (!hash) {
      c.Fail(hash.error());
      return nullptr;
    }
    st->param = ClosureParam{c.vm,  op,    &c.gasRemaining, std::move(target), *hash, std::move(*code),
                             c.memory.All().substr(m->offset, m->size), value, std::nullopt};
    return st;
  }

  [[gnu::noinline]] static bool finishCall(Ctx& c, ClosureState& st) {
    ClosureResult& r = st.result;
    if (r.err && !r.reverted) return c.Fail(*r.err);
    c.ret = std::move(r.data);
    auto rm = c.memoryGasCostAndMalloc(st.retOff, st.retLen);
    if (!rm) return c.Fail(rm.error());
    const uint64_t k = std::min<uint64_t>(rm->size, c.ret.size());
    if (k) std::memcpy(c.memory.data() + rm->offset, c.ret.data(), k);
    S(c).Push(Int::FromUint64(r.reverted ? 0 : 1));
    return true;
  }

  // Pops the operands, copies the init code, asks the store for the address
  // and seeds the creator's read caches with the init code's hash and size.
  [[gnu::noinline]] static std::unique_ptr<ClosureState> prepareCreate(Ctx& c, OpCode op) {
    Int value = S(c).Pop(), off = S(c).Pop(), size = S(c).Pop();
    Int salt;
    if (op == opcodes::CREATE2) salt = S(c).Pop();
    auto m = c.memoryGasCostAndMalloc(off, size);
    if (!m) {
      c.Fail(m.error());
      return nullptr;
    }
    std::string init = c.memory.All().substr(m->offset, m->size);
    const std::string hash = common::evmutils::Keccak256(init);
    auto& env = c.environment;
    AddressCoin addr =
        op == opcodes::CREATE
            ? c.storage.CreateAddressV1(env.Message.Caller, env.Contract.Address, env.Transaction, env.Cfg.AddrType)
            : c.storage.CreateFixedAddressV1(env.Message.Caller, env.Contract.Address, salt, env.Transaction,
                                             env.Cfg.AddrType, hash);
    if constexpr (M::kCreateCollisionCheck) {
      // A live or dead contract already there is never overwritten.
      auto existing = c.storage.ExternalStorage()->GetCodeHash(addr);
      if (!existing) {
        c.Fail(existing.error());
        return nullptr;
      }
      if (!existing->IsZero()) {
        S(c).Push(Int());
        c.Fail(ErrContractAddressCollision);
        return nullptr;
      }
    }
    c.storage.SetCodeHash(addr, Int::FromBytes(hash));
    c.storage.SetCodeSize(addr, Int::FromUint64(init.size()));
    auto st = std::make_unique<ClosureState>();
    st->param = ClosureParam{c.vm,  op,   &c.gasRemaining, std::move(addr), std::nullopt, std::move(init),
                             std::string(), value, salt};
    return st;
  }

  [[gnu::noinline]] static bool finishCreate(Ctx& c, ClosureState& st) {
    ClosureResult& r = st.result;
    c.ret = std::move(r.data);
    if (r.err) {
      S(c).Push(Int());
      return c.Fail(*r.err);
    }
    c.storage.SetCode(st.param.ContractAddress, c.ret);
    S(c).Push(M::AddressWord(st.param.ContractAddress));
    return true;
  }

  // CALL, CALLCODE, DELEGATECALL, STATICCALL, CREATE and CREATE2: the
  // operands, the child frame through the frame factory, the outcome.
  template <OpCode Op>
  static bool closureAction(Ctx& c) {
    constexpr bool create = Op == opcodes::CREATE || Op == opcodes::CREATE2;
    std::unique_ptr<ClosureState> st = create ? prepareCreate(c, Op) : prepareCall(c, Op);
    if (!st) return false;
    c.closureExec(st->param, st->result);
    return create ? finishCreate(c, *st) : finishCall(c, *st);
  }
  static bool createAction(Ctx& c) { return closureAction<opcodes::CREATE>(c); }
  static bool callAction(Ctx& c) { return closureAction<opcodes::CALL>(c); }
  static bool callCodeAction(Ctx& c) { return closureAction<opcodes::CALLCODE>(c); }
  static bool delegateCallAction(Ctx& c) { return closureAction<opcodes::DELEGATECALL>(c); }
  static bool create2Action(Ctx& c) { return closureAction<opcodes::CREATE2>(c); }
  static bool staticCallAction(Ctx& c) { return closureAction<opcodes::STATICCALL>(c); }

  // ---- the table
  struct RowSpec {
    int depth = 0;
    int grows = 0;
    bool jumps = false, writer = false, returns = false, finished = false, data = false;
  };

  static void Set(std::array<Row, 256>& t, uint8_t op, bool (*a)(Ctx&), RowSpec s) {
    t[op] = Row{a, s.depth, s.grows, true, s.jumps, s.writer, s.returns, s.finished, s.data};
  }
  template <int... N>
  static void setPush(std::array<Row, 256>& t, std::integer_sequence<int, N...>) {
    ((Set(t, static_cast<uint8_t>(opcodes::PUSH1 + N), &pushAction<N + 1>, {0, 1})), ...);
  }
  template <int... N>
  static void setDupSwap(std::array<Row, 256>& t, std::integer_sequence<int, N...>) {
    ((Set(t, static_cast<uint8_t>(opcodes::DUP1 + N), &dupAction<N + 1>, {N + 1, 1})), ...);
    ((Set(t, static_cast<uint8_t>(opcodes::SWAP1 + N), &swapAction<N + 1>, {N + 2, 0})), ...);
  }

  static void Fill(std::array<Row, 256>& t) {
    using namespace opcodes;
    // Stack family.
    setPush(t, std::make_integer_sequence<int, 32>{});
    setDupSwap(t, std::make_integer_sequence<int, 16>{});
    Set(t, POP, popAction, {1, 0});
    // Memory.
    Set(t, MLOAD, mLoadAction, {1, 0});
    Set(t, MSTORE, mStoreAction, {2, 0});
    Set(t, MSTORE8, mStore8Action, {2, 0});
    Set(t, MSIZE, mSizeAction, {0, 1});
    // Storage.
    Set(t, SLOAD, sLoadAction, {1, 0});
    Set(t, SSTORE, sStoreAction, {.depth = 2, .writer = true});
    // Arithmetic.
    Set(t, STOP, stopAction, {.finished = true});
    Set(t, ADD, addAction, {2, 0});
    Set(t, MUL, mulAction, {2, 0});
    Set(t, SUB, subAction, {2, 0});
    Set(t, DIV, divAction, {2, 0});
    Set(t, SDIV, sDivAction, {2, 0});
    Set(t, MOD, modAction, {2, 0});
    Set(t, SMOD, sModAction, {2, 0});
    Set(t, ADDMOD, addModAction, {3, 0});
    Set(t, MULMOD, mulModAction, {3, 0});
    Set(t, EXP, expAction, {2, 0});
    Set(t, SIGNEXTEND, signExtendAction, {2, 0});
    // Bits.
    Set(t, AND, andAction, {2, 0});
    Set(t, OR, orAction, {2, 0});
    Set(t, XOR, xorAction, {2, 0});
    Set(t, NOT, notAction, {1, 0});
    Set(t, BYTE, byteAction, {2, 0});
    Set(t, SHL, shlAction, {2, 0});
    Set(t, SHR, shrAction, {2, 0});
    Set(t, SAR, sarAction, {2, 0});
    // Comparison.
    Set(t, LT, ltAction, {2, 0});
    Set(t, GT, gtAction, {2, 0});
    Set(t, SLT, sltAction, {2, 0});
    Set(t, SGT, sgtAction, {2, 0});
    Set(t, EQ, eqAction, {2, 0});
    Set(t, ISZERO, isZeroAction, {1, 0});
    // Environment.
    Set(t, ADDRESS, addressAction, {0, 1});
    Set(t, BALANCE, balanceAction, {1, 0});
    Set(t, ORIGIN, originAction, {0, 1});
    Set(t, CALLER, callerAction, {0, 1});
    Set(t, CALLVALUE, callValueAction, {0, 1});
    Set(t, CALLDATALOAD, callDataLoadAction, {1, 0});
    Set(t, CALLDATASIZE, callDataSizeAction, {0, 1});
    Set(t, CALLDATACOPY, callDataCopyAction, {3, 0});
    Set(t, CODESIZE, codeSizeAction, {0, 1});
    Set(t, CODECOPY, codeCopyAction, {3, 0});
    Set(t, GASPRICE, gasPriceAction, {0, 1});
    Set(t, EXTCODESIZE, extCodeSizeAction, {1, 0});
    Set(t, EXTCODECOPY, extCodeCopyAction, {4, 0});
    Set(t, RETURNDATASIZE, returnDataSizeAction, {0, 1});
    Set(t, RETURNDATACOPY, returnDataCopyAction, {3, 0});
    Set(t, EXTCODEHASH, extCodeHashAction, {1, 0});
    Set(t, BLOCKHASH, blockHashAction, {1, 0});
    Set(t, COINBASE, coinbaseAction, {0, 1});
    Set(t, TIMESTAMP, timestampAction, {0, 1});
    Set(t, NUMBER, numberAction, {0, 1});
    Set(t, DIFFICULTY, difficultyAction, {0, 1});
    Set(t, GASLIMIT, gasLimitAction, {0, 1});
    Set(t, SELFBALANCE, selfBalanceAction, {0, 1});
    Set(t, GAS, gasAction, {0, 1});
    // Logs.
    Set(t, LOG0, logAction<0>, {.depth = 2, .writer = true});
    Set(t, LOG1, logAction<1>, {.depth = 3, .writer = true});
    Set(t, LOG2, logAction<2>, {.depth = 4, .writer = true});
    Set(t, LOG3, logAction<3>, {.depth = 5, .writer = true});
    Set(t, LOG4, logAction<4>, {.depth = 6, .writer = true});
    // Hashing and halting.
    Set(t, SHA3, sha3Action, {2, 0});
    Set(t, RETURN, returnAction, {.depth = 2, .finished = true, .data = true});
    Set(t, REVERT, revertAction, {.depth = 2, .returns = true, .finished = true, .data = true});
    Set(t, SELFDESTRUCT, selfDestructAction, {.depth = 1, .writer = true, .finished = true});
    // Calls and creations.
    Set(t, CREATE, createAction, {.depth = 3, .writer = true, .returns = true, .data = true});
    Set(t, CALL, callAction, {.depth = 7, .returns = true, .data = true});
    Set(t, CALLCODE, callCodeAction, {.depth = 7, .returns = true, .data = true});
    Set(t, DELEGATECALL, delegateCallAction, {.depth = 6, .returns = true, .data = true});
    Set(t, CREATE2, create2Action, {.depth = 4, .writer = true, .returns = true, .data = true});
    Set(t, STATICCALL, staticCallAction, {.depth = 6, .returns = true, .data = true});
    // Flow.
    Set(t, JUMP, jumpAction, {.depth = 1, .jumps = true});
    Set(t, JUMPI, jumpIAction, {.depth = 2, .jumps = true});
    Set(t, JUMPDEST, jumpDestAction, {0, 0});
    Set(t, PC, pcAction, {0, 1});
  }

  // ---- the loop
  static void Run(Ctx& c, const std::array<Row, 256>& table, bool isCreate, ExecuteOutput& out) {
    c.pc = 0;
    c.pcCount = 0;
    c.timeUsed = 0;
    const std::string& code = c.environment.Contract.Code;
    if (code.empty()) {
      out.gasLeft = c.GetGasLeft();
      out.err = ErrCodeIsNull;
      return;
    }
    const auto start = M::Now();
    const auto* bytes = reinterpret_cast<const uint8_t*>(code.data());
    const uint64_t n = code.size();
    bool haveData = false;
    c.ret.clear();
    for (;;) {
      ++c.pcCount;
      // Past the end of the code the run stops as on STOP.
      const uint8_t op = c.pc < n ? bytes[c.pc] : static_cast<uint8_t>(opcodes::STOP);
      const Row& row = table[op];
      if (!row.enabled) {
        out.gasLeft = c.GetGasLeft();
        out.err = InvalidOpCode(op);
        return;
      }
      if (row.isWriter && c.readOnly) {
        out.gasLeft = c.GetGasLeft();
        out.err = ErrWriteProtection;
        return;
      }
      if constexpr (!M::kEarlyFailureKeepsData) haveData = false;
      const int64_t len = c.stack.Len();
      if (len < row.requireStackDepth) {
        c.err = ErrStackUnderFlow;
        break;
      }
      if (len > c.stack.Max() - row.willIncreaseStack) {
        c.err = ErrStackOverFlow;
        break;
      }
      // A step of the run's budget, whatever frame runs it and whether or
      // not the frame reverts later.
      if (c.steps->used >= c.steps->budget) {
        c.err = ErrOutOfGas;
        break;
      }
      if (!c.UseGas(c.gasSetting.ActionConstCost[op])) break;
      ++c.steps->used;
      if (row.data) c.ret.clear();
      const bool ok = row.action(c);
      haveData = row.data;
      if (row.returns) c.lastReturn = c.ret;
      if (!ok) break;
      if (!row.jumps) ++c.pc;
      if (row.finished) {
        c.exitOpCode = static_cast<OpCode>(op);
        if (isCreate) {
          // Finishing on the last byte keeps the whole code as the head.
          const uint64_t p = std::min<uint64_t>(c.pc + 1, n);
          out.byteCodeHead = code.substr(0, p);
          out.byteCodeBody = code.substr(p);
        }
        break;
      }
    }
    c.timeUsed = std::chrono::duration_cast<std::chrono::microseconds>(M::Now() - start).count();
    if (haveData) out.result = std::move(c.ret);
    c.ret.clear();
    out.gasLeft = c.GetGasLeft();
    if (c.err) {
      out.err = std::move(c.err);
      c.err.reset();
    }
  }
};

}  // namespace zelb_chain::evm::vm::instructions
