// Fuzz target: random bytecode run as a contract on both machines (the
// chain's and the L2's), with a gas cap and a stack below the code that
// the input chooses, its first byte choosing the call data, over an
// in-memory store where the contract can call and create itself. Nothing
// may crash, and on each machine a run with the straight-line segments and
// one checked step by step, over fresh stores, must give the same outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/vm/evm.h"
#include "zelb_chain/evm/vm/storage/memory_store_testing.h"
#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"
#include "zelb_l2/l2_chain/evm/vm/evm.h"
#include "zelb_l2/l2_chain/evm/vm/storage/memory_store_testing.h"

namespace {

namespace vm = zelb_l2::l2_chain::evm::vm;
using vm::Int;

struct ChainMachine {
  using EVM = zelb_chain::evm::vm::EVM;
  using Store = zelb_chain::evm::vm::storage::testing::MemoryStore;
  static auto Address(const std::string& core) { return zelb_chain::evm::common::evmutils::AddressToAddressCoin(core); }
  static auto& Logs(EVM& evm) { return evm.Storage().Result().Logs; }
};
struct L2Machine {
  using EVM = vm::EVM;
  using Store = vm::storage::testing::MemoryStore;
  static auto Address(const std::string& core) {
    return zelb_l2::l2_chain::evm::common::evmutils::AddressToAddressCoin(core);
  }
  static auto& Logs(EVM& evm) { return evm.GetStorage().Result().Logs; }
};

constexpr uint64_t kGas = 20000;

// What the input sets beside the code.
struct Start {
  uint64_t gas = kGas;
  size_t prefill = 0;  // words on the stack before the run
};

template <class M>
std::string Outcome(std::string_view code, std::string_view data, const Start& start, bool stepByStep) {
  typename M::Store store;
  std::string core(20, '\0');
  core[19] = '\x42';
  const auto self = M::Address(core);
  core[19] = '\x43';
  const auto caller = M::Address(core);
  store.code[self.Bytes()] = std::string(code);
  store.balances[self.Bytes()] = Int::FromUint64(1000);
  store.balances[caller.Bytes()] = Int::FromUint64(1000);
  vm::environment::Context ctx;
  ctx.Contract.Address = self;
  ctx.Contract.Code = std::string(code);
  ctx.Message.Caller = caller;
  ctx.Message.Value = Int::FromUint64(static_cast<uint64_t>(data.size() % 3));
  ctx.Message.Data = std::string(data);
  ctx.Transaction.GasLimit = Int::FromUint64(start.gas);
  ctx.Transaction.Origin = caller;
  ctx.Block.Number = Int::FromUint64(7);
  auto evm = M::EVM::New({.MaxStackDepth = 1024, .ExternalStore = &store, .ResultCallback = nullptr, .Context = &ctx});
  evm->Interpreter().stepByStep = stepByStep;
  for (size_t i = 0; i < start.prefill; ++i) evm->Stack().Push(Int::FromUint64(i * 0x9E3779B97F4A7C15ull));
  auto out = evm->ExecuteContract(data.size() % 2 == 1, vm::opcodes::STOP);
  std::string o = out.err ? out.err->message() : "-";
  o += '|' + out.result.ResultData + '|' + std::to_string(out.result.GasLeft) + '|' +
       std::to_string(out.result.ExitOpCode) + '|' + out.result.ByteCodeHead + '|' + out.result.ByteCodeBody + '|' +
       std::to_string(evm->GetPcCountAndTimeUsed().first) + '|' + std::to_string(evm->Interpreter().StepsUsed()) +
       '|' + evm->Memory().All() + '|';
  if (out.result.GasLeft > start.gas) std::abort();
  if (stepByStep && evm->Interpreter().steps->segmentsMade != 0) std::abort();
  for (const Int& w : evm->Stack().GetData()) o += w.String() + ',';
  for (const auto& [a, slots] : store.slots) {
    for (const auto& [k, v] : slots) o += a + k + v.String() + ';';
  }
  for (const auto& [a, b] : store.balances) o += a + b.String() + ';';
  for (const auto& [a, c] : store.code) o += a + c + ';';
  for (const auto& [a, logs] : M::Logs(*evm)) o += a + std::to_string(logs.size()) + ';';
  return o;
}

template <class M>
void SamePaths(std::string_view code, std::string_view data, const Start& start) {
  if (Outcome<M>(code, data, start, false) != Outcome<M>(code, data, start, true)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto head = static_cast<uint8_t>(in[0]);
  const size_t dataLen = std::min<size_t>(head % 65, size - 1);
  const std::string_view callData = in.substr(1, dataLen);
  const std::string_view code = in.substr(1 + dataLen);
  // The head's top bits: the full gas and an empty stack, or a gas cap
  // from the code's last byte (out of gas anywhere in a loop), or a stack
  // a few words short of its limit.
  Start start;
  const uint8_t last = code.empty() ? 0 : static_cast<uint8_t>(code.back());
  if (head >= 0x80) start.gas = 1 + last * 47u;
  if (head >= 0xC0) start.prefill = 1024 - (last % 24);
  SamePaths<ChainMachine>(code, callData, start);
  SamePaths<L2Machine>(code, callData, start);
  return 0;
}
