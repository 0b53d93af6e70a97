// Fuzz target: random bytecode run as a contract with a gas cap, its first
// byte choosing the call data, over an in-memory store where the contract
// can call and create itself. Nothing may crash, and two runs of one input
// over fresh stores must give the same outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"
#include "zelb_l2/l2_chain/evm/vm/evm.h"
#include "zelb_l2/l2_chain/evm/vm/storage/memory_store_testing.h"

namespace {

namespace vm = zelb_l2::l2_chain::evm::vm;
namespace eu = zelb_l2::l2_chain::evm::common::evmutils;
using vm::Int;

constexpr uint64_t kGas = 20000;

std::string Outcome(std::string_view code, std::string_view data) {
  vm::storage::testing::MemoryStore store;
  std::string core(20, '\0');
  core[19] = '\x42';
  const auto self = eu::AddressToAddressCoin(core);
  core[19] = '\x43';
  const auto caller = eu::AddressToAddressCoin(core);
  store.code[self.Bytes()] = std::string(code);
  store.balances[self.Bytes()] = Int::FromUint64(1000);
  store.balances[caller.Bytes()] = Int::FromUint64(1000);
  vm::environment::Context ctx;
  ctx.Contract.Address = self;
  ctx.Contract.Code = std::string(code);
  ctx.Message.Caller = caller;
  ctx.Message.Value = Int::FromUint64(static_cast<uint64_t>(data.size() % 3));
  ctx.Message.Data = std::string(data);
  ctx.Transaction.GasLimit = Int::FromUint64(kGas);
  ctx.Transaction.Origin = caller;
  ctx.Block.Number = Int::FromUint64(7);
  auto evm = vm::EVM::New({.MaxStackDepth = 1024, .ExternalStore = &store, .ResultCallback = nullptr, .Context = &ctx});
  auto out = evm->ExecuteContract(data.size() % 2 == 1, vm::opcodes::STOP);
  std::string o = out.err ? out.err->message() : "-";
  o += '|' + out.result.ResultData + '|' + std::to_string(out.result.GasLeft) + '|' +
       std::to_string(out.result.ExitOpCode) + '|' + out.result.ByteCodeHead + '|' + out.result.ByteCodeBody + '|' +
       std::to_string(evm->GetPcCountAndTimeUsed().first) + '|' + evm->Memory().All() + '|';
  if (out.result.GasLeft > kGas) std::abort();
  for (const Int& w : evm->Stack().GetData()) o += w.String() + ',';
  for (const auto& [a, slots] : store.slots) {
    for (const auto& [k, v] : slots) o += a + k + v.String() + ';';
  }
  for (const auto& [a, b] : store.balances) o += a + b.String() + ';';
  for (const auto& [a, c] : store.code) o += a + c + ';';
  for (const auto& [a, logs] : evm->GetStorage().Result().Logs) o += a + std::to_string(logs.size()) + ';';
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t dataLen = std::min<size_t>(static_cast<uint8_t>(in[0]) % 65, size - 1);
  const std::string_view callData = in.substr(1, dataLen);
  const std::string_view code = in.substr(1 + dataLen);
  if (Outcome(code, callData) != Outcome(code, callData)) std::abort();
  return 0;
}
