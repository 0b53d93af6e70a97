// LOG0-LOG4 and the CALL and CREATE families: the instructions that hand
// work to the frame factory or record a log.
#include <cstring>
#include <memory>

#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/vm/errors.h"
#include "zelb_chain/evm/vm/instructions/actions.h"

namespace zelb_chain::evm::vm::instructions {

using namespace opcodes;
namespace eu = common::evmutils;

bool logActionN(InstructionsContext& c, int n) {
  Int off = c.stack.Pop(), size = c.stack.Pop();
  auto m = c.memoryGasCostAndMalloc(off, size);
  if (!m) return c.Fail(m.error());
  if (!c.UseGas(static_cast<unsigned __int128>(m->size) * c.gasSetting.DynamicCost.LogByteCost)) return false;
  std::vector<std::string> topics;
  topics.reserve(n);
  for (int i = 0; i < n; ++i) topics.push_back(eu::EVMIntToHashBytes(c.stack.Pop()));
  std::string data = c.memory.All().substr(m->offset, m->size);
  c.storage.Log(c.environment.Contract.Address, std::move(topics), std::move(data), c.environment);
  return true;
}

namespace {

// A call's or create's state lives on the heap: a deep chain of frames
// then costs little native stack per level.
struct ClosureState {
  ClosureParam param;
  ClosureResult result;
  Int retOff, retLen;
};

// Pops the operands, charges the argument memory and reads the target.
[[gnu::noinline]] std::unique_ptr<ClosureState> prepareCall(InstructionsContext& c, OpCode op) {
  auto st = std::make_unique<ClosureState>();
  c.stack.Pop();  // the gas operand: a child gets all the gas
  AddressCoin target = WordAddress(c.stack.Pop());
  std::optional<Int> value;
  if (op == CALL || op == CALLCODE) value = c.stack.Pop();
  Int argOff = c.stack.Pop(), argLen = c.stack.Pop();
  st->retOff = c.stack.Pop();
  st->retLen = c.stack.Pop();
  // A read-only frame may not move value to another account.
  if (op == CALL && c.readOnly && !value->IsZero()) {
    c.Fail(ErrWriteProtection);
    return nullptr;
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

[[gnu::noinline]] bool finishCall(InstructionsContext& c, ClosureState& st) {
  ClosureResult& r = st.result;
  if (r.err && !r.reverted) return c.Fail(*r.err);
  c.ret = std::move(r.data);
  auto rm = c.memoryGasCostAndMalloc(st.retOff, st.retLen);
  if (!rm) return c.Fail(rm.error());
  const uint64_t k = std::min<uint64_t>(rm->size, c.ret.size());
  if (k) std::memcpy(c.memory.data() + rm->offset, c.ret.data(), k);
  c.stack.Push(Int::FromUint64(r.reverted ? 0 : 1));
  return true;
}

// Pops the operands, copies the init code, asks for the address and seeds
// the caller's read caches.
[[gnu::noinline]] std::unique_ptr<ClosureState> prepareCreate(InstructionsContext& c, OpCode op) {
  Int value = c.stack.Pop(), off = c.stack.Pop(), size = c.stack.Pop();
  Int salt;
  if (op == CREATE2) salt = c.stack.Pop();
  auto m = c.memoryGasCostAndMalloc(off, size);
  if (!m) {
    c.Fail(m.error());
    return nullptr;
  }
  std::string init = c.memory.All().substr(m->offset, m->size);
  const std::string hash = eu::Keccak256(init);
  auto& env = c.environment;
  AddressCoin addr =
      op == CREATE
          ? c.storage.CreateAddressV1(env.Message.Caller, env.Contract.Address, env.Transaction, env.Cfg.AddrType)
          : c.storage.CreateFixedAddressV1(env.Message.Caller, env.Contract.Address, salt, env.Transaction,
                                           env.Cfg.AddrType, hash);
  // A live or dead contract already there is never overwritten.
  auto existing = c.storage.ExternalStorage()->GetCodeHash(addr);
  if (!existing) {
    c.Fail(existing.error());
    return nullptr;
  }
  if (!existing->IsZero()) {
    c.stack.Push(Int());
    c.Fail(ErrContractAddressCollision);
    return nullptr;
  }
  c.storage.SetCodeHash(addr, Int::FromBytes(hash));
  c.storage.SetCodeSize(addr, Int::FromUint64(init.size()));
  auto st = std::make_unique<ClosureState>();
  st->param = ClosureParam{c.vm, op, &c.gasRemaining, std::move(addr), std::nullopt, std::move(init), std::string(),
                           value, salt};
  return st;
}

[[gnu::noinline]] bool finishCreate(InstructionsContext& c, ClosureState& st) {
  ClosureResult& r = st.result;
  c.ret = std::move(r.data);
  if (r.err) {
    c.stack.Push(Int());
    return c.Fail(*r.err);
  }
  c.storage.SetCode(st.param.ContractAddress, c.ret);
  c.stack.Push(AddressWord(st.param.ContractAddress));
  return true;
}

OpCode CurrentOp(const InstructionsContext& c) {
  return static_cast<OpCode>(static_cast<uint8_t>(c.environment.Contract.Code[c.pc]));
}

}  // namespace

bool callAction(InstructionsContext& c) {
  std::unique_ptr<ClosureState> st = prepareCall(c, CurrentOp(c));
  if (!st) return false;
  c.closureExec(st->param, st->result);
  return finishCall(c, *st);
}

bool createAction(InstructionsContext& c) {
  std::unique_ptr<ClosureState> st = prepareCreate(c, CurrentOp(c));
  if (!st) return false;
  c.closureExec(st->param, st->result);
  return finishCreate(c, *st);
}

}  // namespace zelb_chain::evm::vm::instructions
