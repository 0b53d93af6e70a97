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
#include <limits>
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

  // The straight-line actions are bodies over the stack's end pointer sp
  // (one past the top word): the checked loop runs them through OnStack,
  // a straight-line segment with sp and pc held in registers.
  using Body = Int* (*)(Int* sp);
  template <Body F>
  static bool OnStack(Ctx& c) {
    S(c).SetEnd(F(S(c).End()));
    return true;
  }

  // ---- arithmetic: a is popped, b is the top, the result sets the top.
  static bool stopAction(Ctx&) { return true; }
  static Int* add(Int* sp) {
    sp[-2].Add(sp[-1]);
    return sp - 1;
  }
  static Int* mul(Int* sp) {
    sp[-2].Mul(sp[-1]);
    return sp - 1;
  }
  static bool addAction(Ctx& c) { return OnStack<add>(c); }
  static bool mulAction(Ctx& c) { return OnStack<mul>(c); }
  // a OP b into b's word, for the operations that take a as the receiver.
  template <Int& (Int::*F)(const Int&)>
  static Int* onA(Int* sp) {
    Int a = sp[-1];
    (a.*F)(sp[-2]);
    sp[-2] = a;
    return sp - 1;
  }
  template <Int& (Int::*F)(const Int&, const Int&)>
  static Int* onAB(Int* sp) {
    Int a = sp[-1];
    (a.*F)(sp[-2], sp[-3]);
    sp[-3] = a;
    return sp - 2;
  }
  static bool subAction(Ctx& c) { return OnStack<onA<&Int::Sub>>(c); }
  static bool divAction(Ctx& c) { return OnStack<onA<&Int::Div>>(c); }
  static bool sDivAction(Ctx& c) { return OnStack<onA<M::SDiv>>(c); }
  static bool modAction(Ctx& c) { return OnStack<onA<&Int::Mod>>(c); }
  static bool sModAction(Ctx& c) { return OnStack<onA<M::SMod>>(c); }
  static bool addModAction(Ctx& c) { return OnStack<onAB<&Int::AddMod>>(c); }
  static bool mulModAction(Ctx& c) { return OnStack<onAB<&Int::MulMod>>(c); }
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
  static Int* cmp(Int* sp) {
    const bool r = (sp[-1].*F)(sp[-2]);
    sp[-2].SetUint64(r ? 1 : 0);
    return sp - 1;
  }
  static bool ltAction(Ctx& c) { return OnStack<cmp<&Int::LT>>(c); }
  static bool gtAction(Ctx& c) { return OnStack<cmp<&Int::GT>>(c); }
  static bool sltAction(Ctx& c) { return OnStack<cmp<&Int::SLT>>(c); }
  static bool sgtAction(Ctx& c) { return OnStack<cmp<&Int::SGT>>(c); }
  static bool eqAction(Ctx& c) { return OnStack<cmp<&Int::EQ>>(c); }
  static Int* isZero(Int* sp) {
    sp[-1].SetUint64(sp[-1].IsZero() ? 1 : 0);
    return sp;
  }
  static bool isZeroAction(Ctx& c) { return OnStack<isZero>(c); }

  // ---- bits
  template <Int& (Int::*F)(const Int&)>
  static Int* onB(Int* sp) {
    (sp[-2].*F)(sp[-1]);
    return sp - 1;
  }
  static bool andAction(Ctx& c) { return OnStack<onB<&Int::And>>(c); }
  static bool orAction(Ctx& c) { return OnStack<onB<&Int::Or>>(c); }
  static bool xorAction(Ctx& c) { return OnStack<onB<&Int::XOr>>(c); }
  static Int* bitNot(Int* sp) {
    sp[-1].Not(sp[-1]);
    return sp;
  }
  static bool notAction(Ctx& c) { return OnStack<bitNot>(c); }
  // By the low 64 bits of the count.
  template <Int& (Int::*F)(uint64_t)>
  static Int* shift(Int* sp) {
    (sp[-2].*F)(sp[-1].Uint64());
    return sp - 1;
  }
  static bool byteAction(Ctx& c) { return M::byteAction(c); }
  static bool shlAction(Ctx& c) { return OnStack<shift<&Int::SHL>>(c); }
  static bool shrAction(Ctx& c) { return OnStack<shift<&Int::SHR>>(c); }
  static bool sarAction(Ctx& c) { return OnStack<shift<&Int::SAR>>(c); }

  // ---- stack
  static Int* pop(Int* sp) { return sp - 1; }
  static bool popAction(Ctx& c) { return OnStack<pop>(c); }
  // The n bytes at p as a big-endian number (n at most 8).
  static uint64_t BigEndian(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  }
  // The immediate of PUSHn at pc onto sp (room for it made); zero bytes
  // past the end of the code. The limbs are built in registers and stored
  // once.
  template <int N>
  static Int* push(Int* sp, const std::string& code, uint64_t pc) {
    const uint64_t start = pc + 1;
    uint64_t l[4] = {0, 0, 0, 0};
    if (start + N <= code.size()) [[likely]] {
      const auto* p = reinterpret_cast<const uint8_t*>(code.data()) + start;
      // Limb k holds bytes N-8(k+1) .. N-8k-1 of the immediate.
      for (int k = 0; k < 4; ++k) {
        const int hi = N - 8 * k, lo = hi - 8 < 0 ? 0 : hi - 8;
        if (hi > 0) l[k] = BigEndian(p + lo, hi - lo);
      }
    } else {
      std::array<uint8_t, N> buf{};
      if (start < code.size()) std::memcpy(buf.data(), code.data() + start, code.size() - start);
      for (int k = 0; k < 4; ++k) {
        const int hi = N - 8 * k, lo = hi - 8 < 0 ? 0 : hi - 8;
        if (hi > 0) l[k] = BigEndian(buf.data() + lo, hi - lo);
      }
    }
    Words::Store(sp, l[0], l[1], l[2], l[3]);
    return sp + 1;
  }
  template <int N>
  static bool pushAction(Ctx& c) {
    S(c).Reserve(1);
    S(c).SetEnd(push<N>(S(c).End(), c.environment.Contract.Code, c.pc));
    c.pc += N;
    return true;
  }
  // DUPn: a copy of the n-th word from the top (room for it made).
  template <int N>
  static Int* dup(Int* sp) {
    *sp = sp[-N];
    return sp + 1;
  }
  template <int N>
  static bool dupAction(Ctx& c) {
    S(c).Reserve(1);
    return OnStack<dup<N>>(c);
  }
  // SWAPn: the top with the word n places below it.
  template <int N>
  static Int* swap(Int* sp) {
    std::swap(sp[-1], sp[-1 - N]);
    return sp;
  }
  template <int N>
  static bool swapAction(Ctx& c) {
    return OnStack<swap<N>>(c);
  }

  // ---- flow
  // The jumps as bodies over sp and pc, which they change only on success
  // (the operands are popped either way).
  static bool jumpTo(Ctx& c, uint64_t dest, uint64_t& pc) {
    if (auto st = c.environment.Contract.IsValidJump(dest); !st) return c.Fail(st.error());
    pc = dest;
    return true;
  }
  static bool jump(Ctx& c, Int*& sp, uint64_t& pc) {
    const uint64_t dest = sp[-1].Uint64();
    sp -= 1;
    return jumpTo(c, dest, pc);
  }
  static bool jumpI(Ctx& c, Int*& sp, uint64_t& pc) {
    const uint64_t dest = sp[-1].Uint64();
    const bool cond = !sp[-2].IsZero();
    sp -= 2;
    if (!cond) {
      ++pc;
      return true;
    }
    return jumpTo(c, dest, pc);
  }
  template <bool (*F)(Ctx&, Int*&, uint64_t&)>
  static bool OnFlow(Ctx& c) {
    Int* sp = S(c).End();
    const bool ok = F(c, sp, c.pc);
    S(c).SetEnd(sp);
    return ok;
  }
  static bool jumpAction(Ctx& c) { return OnFlow<jump>(c); }
  static bool jumpIAction(Ctx& c) { return OnFlow<jumpI>(c); }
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

  // ---- straight-line segments
  // A run of instructions from one pc that the loop may take without the
  // checks of each: every one enabled, no writer, no dynamic charge, an
  // action that touches only the stack and pc and cannot fail; a JUMP or
  // JUMPI may end it (its own failure comes after its charge, as in the
  // checked loop). When the stack, the step budget and the gas at its start
  // pass for the whole run, every check of each instruction would pass,
  // so the outcome is the same; otherwise the loop takes its instructions
  // one by one with their checks.
  static constexpr int kNotPlain = 127;
  // The net change of the stack, or kNotPlain.
  static constexpr int PlainDelta(uint8_t op) {
    using namespace opcodes;
    if (op >= PUSH1 && op <= PUSH32) return 1;
    if (op >= DUP1 && op <= DUP16) return 1;
    if (op >= SWAP1 && op <= SWAP16) return 0;
    switch (op) {
      case ADD: case MUL: case SUB: case DIV: case SDIV: case MOD: case SMOD: case SIGNEXTEND:
      case LT: case GT: case SLT: case SGT: case EQ: case AND: case OR: case XOR: case BYTE:
      case SHL: case SHR: case SAR: case POP: case JUMP:
        return -1;
      case ADDMOD: case MULMOD: case JUMPI:
        return -2;
      case ISZERO: case NOT: case JUMPDEST:
        return 0;
      case PC:
        return 1;
      default:
        return kNotPlain;
    }
  }

  struct Segment {
    uint64_t gas = 0;    // the constant charges, summed
    uint32_t count = 0;  // instructions
    int32_t need = 0;    // the least stack length at the start
    int32_t grow = 0;    // the most the stack rises above its start length
  };

  // The segment from pc; none (count 0) when its first instruction is
  // not plain.
  static Segment Analyse(const Ctx& c, const std::array<Row, 256>& table, const uint8_t* bytes, uint64_t n,
                         uint64_t pc) {
    Segment s;
    int32_t delta = 0;
    constexpr uint32_t kMaxCount = 1024;
    constexpr uint64_t kMaxGas = uint64_t{1} << 62;
    while (pc < n && s.count < kMaxCount) {
      const uint8_t op = bytes[pc];
      const int d = PlainDelta(op);
      const Row& row = table[op];
      if (d == kNotPlain || !row.enabled || row.isWriter || row.returns || row.finished || row.data) break;
      const uint64_t cost = c.gasSetting.ActionConstCost[op];
      if (cost > kMaxGas - s.gas) break;
      s.gas += cost;
      s.need = std::max(s.need, row.requireStackDepth - delta);
      s.grow = std::max(s.grow, delta + row.willIncreaseStack);
      delta += d;
      ++s.count;
      if (row.jumps) break;
      pc += 1 + (op >= opcodes::PUSH1 && op <= opcodes::PUSH32 ? op - opcodes::PUSH1 + 1 : 0);
    }
    return s;
  }

  // Segments by start pc, made the first time the loop reaches each: 0 not
  // yet made, 1 none, else the index into `made` plus 2. Kept only once a
  // run has gone far enough for the table to pay for itself.
  struct SegmentCache {
    std::vector<uint32_t> at;
    std::vector<Segment> made;

    const Segment* Find(Ctx& c, const std::array<Row, 256>& table, const uint8_t* bytes, uint64_t n,
                        uint64_t pc) {
      uint32_t& slot = at[pc];
      if (slot == 0) {
        const Segment s = Analyse(c, table, bytes, n, pc);
        if (s.count == 0) {
          slot = 1;
        } else {
          made.push_back(s);
          ++c.steps->segmentsMade;
          slot = static_cast<uint32_t>(made.size() + 1);
        }
      }
      return slot == 1 ? nullptr : &made[slot - 2];
    }
  };

  // The segments from c.pc, one after another, while each one's checks
  // pass for it as a whole: their charges and counts taken at its start,
  // then its instructions without their checks, with the stack's end and
  // pc in registers and every body laid inline (SIGNEXTEND, BYTE and PC
  // through their actions). -1 when a jump failed, 0 when none ran, else 1.
  [[gnu::flatten, gnu::noinline]] static int RunSegments(Ctx& c, const std::array<Row, 256>& table,
                                                         const uint8_t* bytes, uint64_t n, SegmentCache& segments) {
    using namespace opcodes;
    Words& st = S(c);
    const std::string& code = c.environment.Contract.Code;
    int ran = 0;
    while (c.pc < n) {
      const Segment* s = segments.Find(c, table, bytes, n, c.pc);
      if (s == nullptr) break;
      const int64_t len = st.Len();
      if (len < s->need || len > st.Max() - s->grow || c.steps->used > c.steps->budget ||
          c.steps->budget - c.steps->used < s->count || s->gas > c.GetGasLeft()) {
        break;
      }
      c.pcCount += s->count;
      c.steps->used += s->count;
      c.UseGas(s->gas);
      ran = 1;
      st.Reserve(static_cast<size_t>(s->grow));
      Int* sp = st.End();
      uint64_t pc = c.pc;
      bool ok = true;
      for (uint32_t k = 0; k < s->count && ok; ++k) {
        const uint8_t op = bytes[pc];
        switch (op) {
#define ZELB_EVM_N16(F) F(1) F(2) F(3) F(4) F(5) F(6) F(7) F(8) F(9) F(10) F(11) F(12) F(13) F(14) F(15) F(16)
#define ZELB_EVM_PUSH(n)                   \
  case PUSH1 + n - 1:                      \
    sp = push<n>(sp, code, pc);            \
    pc += n;                               \
    break;                                 \
  case PUSH1 + n + 15:                     \
    sp = push<n + 16>(sp, code, pc);       \
    pc += n + 16;                          \
    break;
#define ZELB_EVM_DUP(n) case DUP1 + n - 1: sp = dup<n>(sp); break;
#define ZELB_EVM_SWAP(n) case SWAP1 + n - 1: sp = swap<n>(sp); break;
          ZELB_EVM_N16(ZELB_EVM_PUSH)
          ZELB_EVM_N16(ZELB_EVM_DUP)
          ZELB_EVM_N16(ZELB_EVM_SWAP)
#undef ZELB_EVM_SWAP
#undef ZELB_EVM_DUP
#undef ZELB_EVM_PUSH
#undef ZELB_EVM_N16
          case ADD: sp = add(sp); break;
          case MUL: sp = mul(sp); break;
          case SUB: sp = onA<&Int::Sub>(sp); break;
          case DIV: sp = onA<&Int::Div>(sp); break;
          case SDIV: sp = onA<M::SDiv>(sp); break;
          case MOD: sp = onA<&Int::Mod>(sp); break;
          case SMOD: sp = onA<M::SMod>(sp); break;
          case ADDMOD: sp = onAB<&Int::AddMod>(sp); break;
          case MULMOD: sp = onAB<&Int::MulMod>(sp); break;
          case LT: sp = cmp<&Int::LT>(sp); break;
          case GT: sp = cmp<&Int::GT>(sp); break;
          case SLT: sp = cmp<&Int::SLT>(sp); break;
          case SGT: sp = cmp<&Int::SGT>(sp); break;
          case EQ: sp = cmp<&Int::EQ>(sp); break;
          case ISZERO: sp = isZero(sp); break;
          case AND: sp = onB<&Int::And>(sp); break;
          case OR: sp = onB<&Int::Or>(sp); break;
          case XOR: sp = onB<&Int::XOr>(sp); break;
          case NOT: sp = bitNot(sp); break;
          case SHL: sp = shift<&Int::SHL>(sp); break;
          case SHR: sp = shift<&Int::SHR>(sp); break;
          case SAR: sp = shift<&Int::SAR>(sp); break;
          case POP: sp = pop(sp); break;
          case JUMPDEST: break;
          // The jumps end their segment; pc is theirs to set.
          case JUMP: ok = jump(c, sp, pc); continue;
          case JUMPI: ok = jumpI(c, sp, pc); continue;
          default: {
            st.SetEnd(sp);
            c.pc = pc;
            table[op].action(c);  // none of these fails
            sp = st.End();
            pc = c.pc;
            break;
          }
        }
        ++pc;
      }
      st.SetEnd(sp);
      c.pc = pc;
      if (!ok) return -1;
    }
    return ran;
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
    SegmentCache segments;
    // Instructions taken one by one before the segment table is made;
    // never, step by step.
    const uint64_t tableAfter = c.stepByStep ? std::numeric_limits<uint64_t>::max() : 64 + n / 16;
    for (;;) {
      if (!segments.at.empty()) {
        // The checked step below then takes the instruction the segments
        // stopped at.
        const int r = RunSegments(c, table, bytes, n, segments);
        if (r != 0) haveData = false;
        if (r < 0) break;
      } else if (c.pcCount >= tableAfter) {
        segments.at.assign(n, 0);
        continue;
      }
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
