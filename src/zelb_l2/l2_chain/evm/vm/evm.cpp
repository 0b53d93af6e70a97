#include "zelb_l2/l2_chain/evm/vm/evm.h"

#include "zelb_l2/l2_chain/evm/abi/abi.h"
#include "zelb_l2/l2_chain/evm/vm/errors.h"
#include "zelb_l2/l2_chain/evm/vm/params/params.h"

namespace zelb_l2::l2_chain::evm::vm {

using instructions::ClosureParam;
using instructions::ClosureResult;
using namespace opcodes;

EVM::EVM(const EVMParam& param, std::unique_ptr<environment::Context> owned, instructions::RunMemory* run)
    : ownedContext_(std::move(owned)),
      context_(param.Context),
      stack_(param.MaxStackDepth),
      storage_(param.ExternalStore),
      resultNotify_(param.ResultCallback) {
  if (run == nullptr) {
    ownedRun_ = std::make_unique<instructions::RunMemory>();
    run = ownedRun_.get();
  }
  instructions_ = std::make_unique<instructions::InstructionsContext>(std::any(this), &stack_, &memory_, &storage_,
                                                                      context_, nullptr, &EVM::closure, run);
}

// The interpreter gives the frame's memory back to the run's budget first.
EVM::~EVM() { instructions_.reset(); }

std::unique_ptr<EVM> EVM::New(const EVMParam& param) {
  return std::unique_ptr<EVM>(new EVM(param, nullptr, nullptr));
}

ExecuteOutcome EVM::ExecuteContract(bool isCreate, OpCode opCode) {
  ExecuteOutcome out;
  Execute(isCreate, opCode, out);
  return out;
}

namespace {

// Kept out of the frames' recursion path.
[[gnu::noinline]] bool MoveValue(storage::Storage& storage, const environment::Context& ctx) {
  const Int value = ctx.Message.Value;
  if (!storage.CanTransfer(ctx.Message.Caller, ctx.Contract.Address, value)) return false;
  storage.Transfer(ctx.Message.Caller, ctx.Contract.Address, value);
  return true;
}

}  // namespace

void EVM::Execute(bool isCreate, OpCode opCode, ExecuteOutcome& out) {
  out.result.GasLeft = instructions_->GetGasLeft();
  out.result.StorageCache = &storage_.Result();
  environment::Context& ctx = *context_;
  if (opCode != DELEGATECALL && opCode != STATICCALL && !ctx.Message.Value.IsZero() && !MoveValue(storage_, ctx)) {
    out.err = ErrInsufficientBalance;
    return;
  }
  if (!ctx.Contract.Code.empty()) {
    auto run = std::make_unique<instructions::ExecuteOutput>();
    instructions_->Run(isCreate, *run);
    out.result.ResultData = std::move(run->result);
    out.result.GasLeft = run->gasLeft;
    out.result.ByteCodeHead = std::move(run->byteCodeHead);
    out.result.ByteCodeBody = std::move(run->byteCodeBody);
    out.result.ExitOpCode = instructions_->ExitOpCode();
    out.err = std::move(run->err);
  }
  if (resultNotify_) resultNotify_(out.result, out.err);
}

void EVM::closure(ClosureParam& p, ClosureResult& out) {
  EVM* const* vm = std::any_cast<EVM*>(&p.VM);
  if (vm == nullptr || *vm == nullptr) {
    out.err = ErrInvalidEVMInstance;
    return;
  }
  switch (p.OpCode) {
    case CREATE:
    case CREATE2:
      return (*vm)->commonCreate(p, out);
    case CALL:
    case CALLCODE:
    case DELEGATECALL:
    case STATICCALL:
      return (*vm)->commonCall(p, out);
    default:
      return;
  }
}

[[gnu::noinline]] std::unique_ptr<EVM> EVM::getClosureDefaultEVM(const ClosureParam& p) {
  auto ctx = std::make_unique<environment::Context>();
  ctx->Block = context_->Block;
  ctx->Transaction = context_->Transaction;
  ctx->Parameters = context_->Parameters;
  ctx->Message.Data = p.CallData;
  ctx->Contract.Address = p.ContractAddress;
  ctx->Contract.Code = p.ContractCode;
  if (p.ContractHash) ctx->Contract.Hash = *p.ContractHash;
  environment::Context* raw = ctx.get();
  EVMParam param{
      .MaxStackDepth = static_cast<int64_t>(params::StackLimit),
      .ExternalStore = storage_.ExternalStorage(),
      .ResultCallback = [this](const ExecuteResult& r, const std::optional<utils::Error>& e) { subResult(r, e); },
      .Context = raw,
  };
  std::unique_ptr<EVM> child(new EVM(param, std::move(ctx), instructions_->runMemory));
  child->callDepth_ = callDepth_ + 1;
  child->instructions_->SetGasLimit(p.GasRemaining->Uint64());
  return child;
}

void EVM::commonCall(ClosureParam& p, ClosureResult& out) {
  if (callDepth_ >= params::CallCreateDepth) {
    out.err = ErrMaxCallDepth;
    return;
  }
  std::unique_ptr<EVM> child = getClosureDefaultEVM(p);
  environment::Context& c = *child->context_;
  const environment::Context& self = *context_;
  switch (p.OpCode) {
    case CALL:
      c.Message.Caller = self.Contract.Address;
      c.Message.Value = p.CallValue.value_or(Int());
      break;
    case CALLCODE:
      c.Contract.Address = self.Contract.Address;
      c.Message.Caller = self.Contract.Address;
      c.Message.Value = p.CallValue.value_or(Int());
      break;
    case DELEGATECALL:
      c.Contract.Address = self.Contract.Address;
      c.Message.Caller = self.Message.Caller;
      c.Message.Value = self.Message.Value;
      break;
    default:  // STATICCALL: only this child is read-only.
      c.Message.Caller = self.Contract.Address;
      c.Message.Value = Int();
      child->instructions_->SetReadOnly();
      break;
  }
  runChild(*child, false, p.OpCode, out);
}

void EVM::commonCreate(ClosureParam& p, ClosureResult& out) {
  if (callDepth_ >= params::CallCreateDepth) {
    out.err = ErrMaxCallDepth;
    return;
  }
  std::unique_ptr<EVM> child = getClosureDefaultEVM(p);
  child->context_->Message.Value = p.CallValue.value_or(Int());
  child->context_->Message.Caller = context_->Contract.Address;
  runChild(*child, true, p.OpCode, out);
}

namespace {

// The decoded reason of a standard revert, else the data's hex; data
// shorter than 4 bytes gives the decoder's error.
[[gnu::noinline]] utils::Error RevertError(std::string_view data) {
  auto text = abi::UnpackRevert(data);
  return text ? utils::Error(*text) : text.error();
}

}  // namespace

void EVM::runChild(EVM& child, bool isCreate, OpCode op, ClosureResult& out) {
  auto o = std::make_unique<ExecuteOutcome>();
  child.Execute(isCreate, op, *o);
  if (o->err) {
    out.err = std::move(o->err);
    return;
  }
  if (o->result.ExitOpCode == REVERT) {
    out.err = RevertError(o->result.ResultData);
    out.reverted = true;
    out.data = std::move(o->result.ResultData);
    return;
  }
  instructions_->SetGasLimit(o->result.GasLeft);
  out.data = std::move(o->result.ResultData);
}

void EVM::subResult(const ExecuteResult& result, const std::optional<utils::Error>& err) {
  if (err || result.ExitOpCode == REVERT || result.StorageCache == nullptr) return;
  if (storage_.GetCurrentBlockVersion() >= 2211) {
    storage::MergeResultCache2211(*result.StorageCache, storage_.Result());
  } else {
    storage::MergeResultCache(*result.StorageCache, storage_.Result());
  }
}

}  // namespace zelb_l2::l2_chain::evm::vm
