// The member bodies of Frame (frame.h); each machine's evm.cpp includes
// this and instantiates its frame once.
#pragma once

#include <memory>
#include <string_view>

#include "zelb_chain/evm/vm/errors.h"
#include "zelb_chain/evm/vm/frame.h"
#include "zelb_chain/evm/vm/params/params.h"
#include "zelb_chain/evm/vm/revert.h"

namespace zelb_chain::evm::vm::frame {

namespace internal {

// Kept out of the frames' recursion path: its temporaries stay off the
// native stack of the nested calls.
template <class Rules, class StorageT>
[[gnu::noinline]] bool MoveValue(StorageT& storage, const environment::Context& ctx) {
  // The value is tested before it is moved, so a false return means no transfer took place and no
  // internal transaction was logged.
  const Int value = ctx.Message.Value;
  if (!storage.CanTransfer(ctx.Message.Caller, ctx.Contract.Address, value)) return false;
  storage.Transfer(ctx.Message.Caller, ctx.Contract.Address, value);
  if constexpr (Rules::kRecordInternalTransfer) {
    auto size = storage.GetCodeSize(ctx.Message.Caller);
    // Only a caller that has code gets an internal record; when the size can't be read, the
    // transfer stands without one.
    if (size && size->Sign() > 0) {
      storage.InternalTx(ctx.Message.Caller, ctx.Transaction.TxHash, ctx.Message.Caller, ctx.Contract.Address,
                         value);
    }
  }
  return true;
}

// The decoded reason of a standard revert, else the data's hex; data
// shorter than 4 bytes gives the decoder's error.
[[gnu::noinline]] inline utils::Error RevertError(std::string_view data) {
  auto text = RevertReason(data);
  return text ? utils::Error(*text) : text.error();
}

}  // namespace internal

template <class Derived, class Rules>
void Frame<Derived, Rules>::Execute(bool isCreate, OpCode opCode, OutcomeType& out) {
  using namespace opcodes;
  // Gas and cache are set first, so the early exit and a target without code still report them.
  // StorageCache points into this frame's own storage, so it is valid only while the frame lives.
  out.result.GasLeft = instructions_->GetGasLeft();
  out.result.StorageCache = &storage_.Result();
  environment::Context& ctx = *context_;
  // A DELEGATECALL child carries its parent's value only for CALLVALUE to read; moving it here
  // would pay it a second time.
  if (opCode != DELEGATECALL && opCode != STATICCALL && !ctx.Message.Value.IsZero() &&
      !internal::MoveValue<Rules>(storage_, ctx)) {
    out.err = ErrInsufficientBalance;
    return;
  }
  // Plain transfers to an account without code end here successfully; the shared loop would answer
  // empty code with ErrCodeIsNull.
  if (!ctx.Contract.Code.empty()) {
    auto run = std::make_unique<instructions::ExecuteOutput>();
    instructions_->Run(isCreate, *run);
    out.result.ResultData = std::move(run->result);
    out.result.GasLeft = run->gasLeft;
    out.result.ByteCodeHead = std::move(run->byteCodeHead);
    out.result.ByteCodeBody = std::move(run->byteCodeBody);
    // The loop sets its exit opcode only when a halting instruction succeeds, so after an error
    // STOP is reported instead of that field.
    out.result.ExitOpCode = run->err ? STOP : instructions_->ExitOpCode();
    out.err = std::move(run->err);
  }
  // For a child this is the parent's subResult, which must see the cache while the child still
  // exists.
  if (resultNotify_) resultNotify_(out.result, out.err);
}

template <class Derived, class Rules>
void Frame<Derived, Rules>::closure(instructions::ClosureParam& p, instructions::ClosureResult& out) {
  using namespace opcodes;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing; the stored
  // type must be exactly Derived*.
  Derived* const* vm = std::any_cast<Derived*>(&p.VM);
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

// Builds a child with the caller's block, transaction and parameters. Message.Caller and
// Message.Value are left for commonCall or commonCreate to set before Execute.
template <class Derived, class Rules>
[[gnu::noinline]] std::unique_ptr<Derived> Frame<Derived, Rules>::getClosureDefaultEVM(
    const instructions::ClosureParam& p) {
  auto ctx = std::make_unique<environment::Context>();
  ctx->Block = context_->Block;
  ctx->Transaction = context_->Transaction;
  ctx->Parameters = context_->Parameters;
  ctx->Message.Data = p.CallData;
  ctx->Contract.Address = p.ContractAddress;
  ctx->Contract.Code = p.ContractCode;
  if (p.ContractHash) ctx->Contract.Hash = *p.ContractHash;
  // Taken before ctx is moved into newChild, because param needs the address too. The callback in
  // param captures this frame, which therefore has to outlive the child.
  environment::Context* raw = ctx.get();
  ParamType param{
      .MaxStackDepth = static_cast<int64_t>(params::StackLimit),
      .ExternalStore = storage_.ExternalStorage(),
      .ResultCallback = [this](const ExecuteResult<Cache>& r, const std::optional<utils::Error>& e) {
        subResult(r, e);
      },
      .Context = raw,
  };
  std::unique_ptr<Derived> child = self().newChild(param, std::move(ctx));
  child->depth_ = depth_ + 1;
  // The step budget is common to the whole run, so nesting calls does not renew it.
  child->instructions_->ShareSteps(*instructions_);
  child->instructions_->stepByStep = instructions_->stepByStep;
  child->instructions_->SetGasLimit(p.GasRemaining->Uint64());
  return child;
}

template <class Derived, class Rules>
void Frame<Derived, Rules>::commonCall(instructions::ClosureParam& p, instructions::ClosureResult& out) {
  using namespace opcodes;
  // A frame one level below the limit may still start a child, which runs at the limit and can
  // start none.
  if (depth_ >= params::CallCreateDepth) {
    out.err = Rules::DepthError();
    return;
  }
  std::unique_ptr<Derived> child = getClosureDefaultEVM(p);
  environment::Context& c = *child->context_;
  const environment::Context& parent = *context_;
  // Say U calls A with value 5 and A calls B. CALL runs B's code at B with caller A; CALLCODE runs
  // it at A with caller A; DELEGATECALL runs it at A with caller U and value 5; STATICCALL runs it
  // at B with caller A and value 0.
  switch (p.OpCode) {
    case CALL:
      c.Message.Caller = parent.Contract.Address;
      c.Message.Value = p.CallValue.value_or(Int());
      break;
    case CALLCODE:
      c.Contract.Address = parent.Contract.Address;
      c.Message.Caller = parent.Contract.Address;
      c.Message.Value = p.CallValue.value_or(Int());
      break;
    case DELEGATECALL:
      c.Contract.Address = parent.Contract.Address;
      c.Message.Caller = parent.Message.Caller;
      c.Message.Value = parent.Message.Value;
      break;
    default:  // STATICCALL
      c.Message.Caller = parent.Contract.Address;
      c.Message.Value = Int();
      break;
  }
  // STATICCALL starts read-only mode; whether the other calls inherit it is the machine's rule.
  if (p.OpCode == STATICCALL || (Rules::kReadOnlyToDescendants && instructions_->IsReadOnly())) {
    child->instructions_->SetReadOnly();
  }
  runChild(*child, false, p.OpCode, out);
}

template <class Derived, class Rules>
void Frame<Derived, Rules>::commonCreate(instructions::ClosureParam& p, instructions::ClosureResult& out) {
  if (depth_ >= params::CallCreateDepth) {
    out.err = Rules::DepthError();
    return;
  }
  std::unique_ptr<Derived> child = getClosureDefaultEVM(p);
  child->context_->Message.Value = p.CallValue.value_or(Int());
  child->context_->Message.Caller = context_->Contract.Address;
  // No read-only step is needed, as the loop refuses CREATE and CREATE2 in a read-only frame.
  runChild(*child, true, p.OpCode, out);
}

template <class Derived, class Rules>
void Frame<Derived, Rules>::runChild(Derived& child, bool isCreate, OpCode op, instructions::ClosureResult& out) {
  auto o = std::make_unique<OutcomeType>();
  child.Execute(isCreate, op, *o);
  if (o->err) {
    out.err = std::move(o->err);
    return;
  }
  // A revert arrives without an error in the outcome. The reverted flag lets finishCall push 0 and
  // keep the data, where other errors fail the calling frame.
  if (o->result.ExitOpCode == opcodes::REVERT) {
    // The reason is decoded before the data is moved out below.
    out.err = internal::RevertError(o->result.ResultData);
    out.reverted = true;
    out.data = std::move(o->result.ResultData);
    return;
  }
  // The child began with all the caller's gas, so its remainder becomes the caller's: from 90000,
  // a child that spends 20000 leaves 70000.
  instructions_->SetGasLimit(o->result.GasLeft);
  out.data = std::move(o->result.ResultData);
}

// Only a successful child's results join the caller's.
template <class Derived, class Rules>
void Frame<Derived, Rules>::subResult(const ExecuteResult<Cache>& result, const std::optional<utils::Error>& err) {
  if (err || result.ExitOpCode == opcodes::REVERT || result.StorageCache == nullptr) return;
  // Version 2210 still takes MergeResultCache; 2211 is the first to take the other merge.
  if (storage_.GetCurrentBlockVersion() > 2210) {
    MergeResultCache2211(*result.StorageCache, storage_.Result());
  } else {
    MergeResultCache(*result.StorageCache, storage_.Result());
  }
}

}  // namespace zelb_chain::evm::vm::frame
