#include <algorithm>
#include <chrono>

#include "fmt/format.h"
#include "rive2duraz/ntp/ntp.h"
#include "zelb_chain/evm/vm/errors.h"
#include "zelb_chain/evm/vm/instructions/instructions.h"

namespace zelb_chain::evm::vm::instructions {

InstructionsContext::InstructionsContext(std::any vmIn, stack::Stack* st, memory::Memory* mem,
                                         storage::Storage* sto, environment::Context* env,
                                         const GasSetting* gs, ClosureExecute closure)
    : stack(*st),
      memory(*mem),
      storage(*sto),
      environment(*env),
      vm(std::move(vmIn)),
      gasSetting(gs ? *gs : DefaultGasSetting()),
      gasRemaining(env->Transaction.GasLimit),
      closureExec(closure) {
  Load();
}

bool InstructionsContext::UseGas(unsigned __int128 cost) {
  const auto& l = gasRemaining.limbs();
  if (cost > l[0]) return Fail(ErrOutOfGas);
  gasRemaining = Int(Int::Limbs{l[0] - static_cast<uint64_t>(cost), l[1], l[2], l[3]});
  return true;
}

utils::Result<memory::Increase> InstructionsContext::memoryGasCostAndMalloc(const Int& offset, const Int& size) {
  auto inc = memory.WillIncrease(offset, size);
  if (!inc) return inc;
  const unsigned __int128 cost =
      static_cast<unsigned __int128>(inc->grow) * gasSetting.DynamicCost.MemoryByteCost;
  if (cost > gasRemaining.Uint64()) return utils::Fail(ErrOutOfGas);
  if (inc->grow) {
    if (auto m = memory.Malloc(inc->offset, inc->size); !m) return utils::Fail(m.error());
  }
  UseGas(cost);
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
  const std::string& code = environment.Contract.Code;
  if (code.empty()) {
    out.gasLeft = GetGasLeft();
    out.err = ErrCodeIsNull;
    return;
  }
  pcCount = 0;
  timeUsed = 0;
  pc = 0;
  const auto start = rive2duraz::ntp::GetNtpTime();
  const auto* bytes = reinterpret_cast<const uint8_t*>(code.data());
  const uint64_t n = code.size();
  bool haveData = false;
  for (;;) {
    ++pcCount;
    const uint8_t op = pc < n ? bytes[pc] : static_cast<uint8_t>(opcodes::STOP);
    const opCodeInstruction& row = InstructionRow(op);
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
      haveData = false;
      break;
    }
    if (len > stack.Max() - row.willIncreaseStack) {
      err = ErrStackOverFlow;
      haveData = false;
      break;
    }
    const uint64_t cost = gasSetting.ActionConstCost[op];
    const auto& g = gasRemaining.limbs();
    if (g[0] < cost) {
      err = ErrOutOfGas;
      haveData = false;
      break;
    }
    gasRemaining = Int(Int::Limbs{g[0] - cost, g[1], g[2], g[3]});
    if (row.data) ret.clear();
    const bool ok = row.action(*this);
    haveData = row.data;
    if (row.returns) lastReturn = ret;
    if (!ok) break;
    if (!row.jumps) ++pc;
    if (row.finished) {
      exitOpCode = static_cast<OpCode>(op);
      if (isCreate) {
        const uint64_t p = std::min<uint64_t>(pc + 1, n);
        out.byteCodeHead = code.substr(0, p);
        out.byteCodeBody = code.substr(p);
      }
      break;
    }
  }
  timeUsed = std::chrono::duration_cast<std::chrono::microseconds>(rive2duraz::ntp::GetNtpTime() - start).count();
  if (haveData) out.result = std::move(ret);
  ret.clear();
  out.gasLeft = GetGasLeft();
  if (err) {
    out.err = std::move(err);
    err.reset();
  }
}

}  // namespace zelb_chain::evm::vm::instructions
