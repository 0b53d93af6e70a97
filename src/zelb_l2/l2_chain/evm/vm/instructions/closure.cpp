// LOG0-LOG4 and the call and creation actions: the instructions that
// record a log or hand work to the frame's sub-call function.
#include <cstring>
#include <memory>

#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"
#include "zelb_l2/l2_chain/evm/vm/errors.h"
#include "zelb_l2/l2_chain/evm/vm/instructions/instructions.h"

namespace zelb_l2::l2_chain::evm::vm::instructions {

using namespace opcodes;
namespace eu = common::evmutils;

// Operands from the top are offset, size, then the n topics. Once the first two are dropped,
// Back(0) is the first topic, so topics are recorded in top-first order.
bool logActionN(InstructionsContext& c, int n) {
  Int off = c.stack.Back(0), size = c.stack.Back(1);
  c.stack.Drop(2);
  auto m = c.memoryGasCostAndMalloc(off, size);
  if (!m) return c.Fail(m.error());
  // One flat charge whatever the size or topic count. It comes after the memory charge, so running
  // out here leaves that charge spent and the memory grown.
  if (!c.UseGas(c.gasSetting.DynamicCost.LogByteCost)) return false;
  std::vector<std::string> topics;
  topics.reserve(n);
  for (int i = 0; i < n; ++i) topics.push_back(eu::EVMIntToHashBytes(c.stack.Back(i)));
  c.stack.Drop(n);
  auto data = c.memory.Copy(m->offset, m->size);
  if (!data) return c.Fail(data.error());
  c.storage.Log(c.environment.Contract.Address, std::move(topics), std::move(*data), c.environment);
  return true;
}

namespace {

// A call's or creation's state lives on the heap, so a deep chain of
// frames costs little native stack per level.
struct ClosureState {
  ClosureParam param;
  ClosureResult result;
  // The caller's output range, popped before the child runs but charged and written only
  // afterwards. Creations leave it unset.
  Int retOff, retLen;
};

// Pops the operands, charges the input memory and reads the target.
[[gnu::noinline]] std::unique_ptr<ClosureState> prepareCall(InstructionsContext& c, OpCode op) {
  // A null return means c.Fail has already recorded the error, so the caller only has to stop.
  auto st = std::make_unique<ClosureState>();
  // Back(0) is the gas operand, dropped: a child gets all the gas left.
  AddressCoin target = WordAddress(c.stack.Back(1));
  // i is the index of the first operand after gas and address. CALL and CALLCODE read a value
  // there, moving i to 3 and dropping 7 words; DELEGATECALL and STATICCALL keep i at 2 and drop 6.
  int i = 2;
  std::optional<Int> value;
  if (op == CALL || op == CALLCODE) value = c.stack.Back(i++);
  Int inOff = c.stack.Back(i), inLen = c.stack.Back(i + 1);
  st->retOff = c.stack.Back(i + 2);
  st->retLen = c.stack.Back(i + 3);
  c.stack.Drop(static_cast<size_t>(i + 4));
  auto m = c.memoryGasCostAndMalloc(inOff, inLen);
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
  // The child gets a pointer to this frame's gas counter, so finishCall has no gas to hand back.
  // target is moved here, after both lookups that need it, and substr gives the child its own copy
  // of the input.
  st->param = ClosureParam{c.vm,  op,    &c.gasRemaining, std::move(target), *hash, std::move(*code),
                           c.memory.All().substr(m->offset, m->size), value, std::nullopt};
  return st;
}

// A revert lets the caller go on with 0 on its stack, but any other child error ends the caller's
// frame too.
[[gnu::noinline]] bool finishCall(InstructionsContext& c, ClosureState& st) {
  ClosureResult& r = st.result;
  if (r.err && !r.reverted) return c.Fail(*r.err);
  c.ret = std::move(r.data);
  // Charged from what the child left, and due even when the range needs no growth, so a child that
  // spends all the gas makes the caller run out here. c.ret is already set by then and keeps the
  // child's data.
  auto rm = c.memoryGasCostAndMalloc(st.retOff, st.retLen);
  if (!rm) return c.Fail(rm.error());
  // Copies the shorter of the two lengths: with room for 32 bytes and 4 returned, 4 are written
  // and the other 28 keep their old contents.
  const uint64_t k = std::min<uint64_t>(rm->size, c.ret.size());
  if (k) std::memcpy(c.memory.data() + rm->offset, c.ret.data(), k);
  c.stack.Push(Int::FromUint64(r.reverted ? 0 : 1));
  return true;
}

// The work before and after the child sits in functions that are not inlined, so their locals take
// no native stack while closureExec runs; only the state pointer is held here.
bool commonCall(InstructionsContext& c, OpCode op) {
  std::unique_ptr<ClosureState> st = prepareCall(c, op);
  if (!st) return false;
  c.closureExec(st->param, st->result);
  return finishCall(c, *st);
}

// Pops the operands, copies the init code, asks the store for the address
// and seeds the creator's read caches with the init code's hash and size.
[[gnu::noinline]] std::unique_ptr<ClosureState> prepareCreate(InstructionsContext& c, OpCode op) {
  Int value = c.stack.Back(0), off = c.stack.Back(1), size = c.stack.Back(2);
  Int salt;
  if (op == CREATE2) salt = c.stack.Back(3);
  // CREATE2 has the salt as a fourth operand; for CREATE it is neither read nor dropped, and salt
  // stays zero.
  c.stack.Drop(op == CREATE2 ? 4 : 3);
  auto m = c.memoryGasCostAndMalloc(off, size);
  if (!m) {
    c.Fail(m.error());
    return nullptr;
  }
  std::string init = c.memory.All().substr(m->offset, m->size);
  // Must be taken before init is moved into param; it serves both the CREATE2 address and the
  // seeded code hash.
  const std::string hash = eu::Keccak256(init);
  auto& env = c.environment;
  AddressCoin addr =
      op == CREATE
          ? c.storage.CreateAddressV1(env.Message.Caller, env.Contract.Address, env.Transaction, env.Cfg.AddrType)
          : c.storage.CreateFixedAddressV1(env.Message.Caller, env.Contract.Address, salt, env.Transaction,
                                           env.Cfg.AddrType, hash);
  c.storage.SetCodeHash(addr, Int::FromBytes(hash));
  c.storage.SetCodeSize(addr, Int::FromUint64(init.size()));
  auto st = std::make_unique<ClosureState>();
  st->param = ClosureParam{c.vm, op, &c.gasRemaining, std::move(addr), std::nullopt, std::move(init), std::string(),
                           value, salt};
  return st;
}

// Unlike a call, a creation that reverts also fails the creator's frame. c.ret is set first, so
// the child's data is kept in that case as well.
[[gnu::noinline]] bool finishCreate(InstructionsContext& c, ClosureState& st) {
  ClosureResult& r = st.result;
  c.ret = std::move(r.data);
  if (r.err) {
    c.stack.Push(Int());
    return c.Fail(*r.err);
  }
  // On success the returned bytes are the contract's code; they also stay in c.ret.
  c.storage.SetCode(st.param.ContractAddress, c.ret);
  c.stack.Push(AddressWord(st.param.ContractAddress));
  return true;
}

bool commonCreateV1(InstructionsContext& c, OpCode op) {
  std::unique_ptr<ClosureState> st = prepareCreate(c, op);
  if (!st) return false;
  c.closureExec(st->param, st->result);
  return finishCreate(c, *st);
}

}  // namespace

// An opCodeAction receives only the context, so each wrapper supplies the opcode on which its
// shared body branches.
bool callAction(InstructionsContext& c) { return commonCall(c, CALL); }
bool callCodeAction(InstructionsContext& c) { return commonCall(c, CALLCODE); }
bool delegateCallAction(InstructionsContext& c) { return commonCall(c, DELEGATECALL); }
bool staticCallAction(InstructionsContext& c) { return commonCall(c, STATICCALL); }
bool createAction(InstructionsContext& c) { return commonCreateV1(c, CREATE); }
bool create2Action(InstructionsContext& c) { return commonCreateV1(c, CREATE2); }

}  // namespace zelb_l2::l2_chain::evm::vm::instructions
