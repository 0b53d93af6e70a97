#include <algorithm>
#include <chrono>

#include "fmt/format.h"
#include "zelb_l2/l2_chain/evm/vm/errors.h"
#include "zelb_l2/l2_chain/evm/vm/instructions/instructions.h"

namespace zelb_l2::l2_chain::evm::vm::instructions {

GasSetting DefaultGasSetting() {
  using namespace opcodes;
  GasSetting g;
  g.ActionConstCost.fill(1);
  for (int n = 1; n <= 4; ++n) g.ActionConstCost[LOG0 + n] = static_cast<uint64_t>(n + 1);
  g.ActionConstCost[SSTORE] = 3;
  g.ActionConstCost[CREATE] = 50;
  g.ActionConstCost[CREATE2] = 50;
  g.ActionConstCost[SELFDESTRUCT] = 50;
  g.NewAccountCost = 0;
  g.DynamicCost = {.EXPBytesCost = 1, .SHA3ByteCost = 1, .MemoryByteCost = 1, .LogByteCost = 1};
  return g;
}

InstructionsContext::InstructionsContext(std::any vmIn, stack::Stack* st, memory::Memory* mem,
                                         storage::Storage* sto, environment::Context* env,
                                         const GasSetting* gs, ClosureExecute closure, RunMemory* run)
    : stack(*st),
      memory(*mem),
      storage(*sto),
      environment(*env),
      vm(std::move(vmIn)),
      gasSetting(gs ? *gs : DefaultGasSetting()),
      gasRemaining(env->Transaction.GasLimit),
      closureExec(closure),
      runMemory(run ? run : &ownMemory) {
  Load();
}

// The frame's memory leaves the run's budget with the frame.
InstructionsContext::~InstructionsContext() {
  runMemory->live -= std::min<uint64_t>(runMemory->live, memory.Size());
}

bool InstructionsContext::UseGas(uint64_t cost) {
  const uint64_t g = gasRemaining.Uint64();
  if (g < cost) return Fail(ErrOutOfGas);
  gasRemaining.SetUint64(g - cost);
  return true;
}

utils::Result<memory::Increase> InstructionsContext::memoryGasCostAndMalloc(const Int& offset, const Int& size) {
  auto inc = memory.WillIncrease(offset, size);
  if (!inc) return inc;
  if (inc->grow) {
    const uint64_t end = inc->offset + inc->size;
    if (end > kFrameMemoryLimit || inc->grow > kRunMemoryLimit - std::min(runMemory->live, kRunMemoryLimit)) {
      return utils::Fail(ErrOutOfMemory);
    }
  }
  const uint64_t g = gasRemaining.Uint64();
  const uint64_t cost = gasSetting.DynamicCost.MemoryByteCost;
  if (g < cost) return utils::Fail(ErrOutOfGas);
  if (inc->grow) {
    if (auto m = memory.Malloc(inc->offset, inc->size); !m) return utils::Fail(m.error());
    runMemory->live += inc->grow;
  }
  gasRemaining.SetUint64(g - cost);
  return inc;
}

namespace {

[[gnu::noinline]] utils::Error InvalidOpCode(uint8_t op) {
  return utils::Error(fmt::format("invalid op code: 0x{:X}", op));
}

}  // namespace

ExecuteOutput InstructionsContext::ExecuteContract(bool isCreate) {
  ExecuteOutput out;
  Run(isCreate, out);
  return out;
}

void InstructionsContext::Run(bool isCreate, ExecuteOutput& out) {
  pc = 0;
  pcCount = 0;
  timeUsed = 0;
  const std::string& code = environment.Contract.Code;
  if (code.empty()) {
    out.gasLeft = GetGasLeft();
    out.err = ErrCodeIsNull;
    return;
  }
  // The network time is the local clock plus an offset that a time sync
  // may step mid-run; the span is taken on the monotonic clock, which the
  // offset does not touch, so it is never negative.
  const auto start = std::chrono::steady_clock::now();
  const auto* bytes = reinterpret_cast<const uint8_t*>(code.data());
  const uint64_t n = code.size();
  bool haveData = false;
  ret.clear();
  for (;;) {
    ++pcCount;
    // Past the end of the code the run stops as on STOP.
    const uint8_t op = pc < n ? bytes[pc] : static_cast<uint8_t>(opcodes::STOP);
    const opCodeInstruction& row = instructionTable[op];
    if (!row.enabled) {
      out.gasLeft = GetGasLeft();
      out.err = InvalidOpCode(op);
      return;
    }
    if (row.isWriter && readOnly) {
      out.gasLeft = GetGasLeft();
      out.err = ErrWriteProtection;
      return;
    }
    const int64_t len = stack.Len();
    if (len < row.requireStackDepth) {
      err = ErrStackUnderFlow;
      break;
    }
    if (len > stack.Max() - row.willIncreaseStack) {
      err = ErrStackOverFlow;
      break;
    }
    const uint64_t cost = gasSetting.ActionConstCost[op];
    const uint64_t g = gasRemaining.Uint64();
    if (g < cost) {
      err = ErrOutOfGas;
      break;
    }
    gasRemaining.SetUint64(g - cost);
    if (row.data) ret.clear();
    const bool ok = row.action(*this);
    haveData = row.data;
    if (row.returns) lastReturn = ret;
    if (!ok) break;
    if (!row.jumps) ++pc;
    if (row.finished) {
      exitOpCode = static_cast<OpCode>(op);
      if (isCreate) {
        // Finishing on the last byte keeps the whole code as the head.
        const uint64_t p = std::min<uint64_t>(pc + 1, n);
        out.byteCodeHead = code.substr(0, p);
        out.byteCodeBody = code.substr(p);
      }
      break;
    }
  }
  timeUsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  if (haveData) out.result = std::move(ret);
  ret.clear();
  out.gasLeft = GetGasLeft();
  if (err) {
    out.err = std::move(err);
    err.reset();
  }
}

}  // namespace zelb_l2::l2_chain::evm::vm::instructions
