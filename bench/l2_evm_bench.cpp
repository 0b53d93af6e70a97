// The L2 contract interpreter against bare C++ doing the same work: a loop
// of 10^5 iterations of MUL, ADD, MSTORE, MLOAD, SHA3 of the stored word and
// JUMPI, against the same steps on boost's uint256_t with Crypto++'s
// Keccak_256 in a plain loop; and the same loop without SHA3. Each pair
// ends on the same word.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/multiprecision/cpp_int.hpp>
#include <crypto++/keccak.h>

#include "zelb_l2/l2_chain/evm/common/types.h"
#include "zelb_l2/l2_chain/evm/vm/evm.h"
#include "zelb_l2/l2_chain/evm/vm/storage/memory_store_testing.h"

namespace {

namespace vm = zelb_l2::l2_chain::evm::vm;
using zelb_l2::l2_chain::evm::common::FromHex;
using vm::Int;
using boost::multiprecision::uint256_t;

constexpr uint64_t kIterations = 100'000;

// x = 7, n = 10^5; loop: x = x*x + x; mem[0] = x; x = keccak(mem[0..32])
// + mload(0); n -= 1 while n != 0.
std::string LoopCode() {
  return FromHex("6007" "620186a0" "5b" "90808002016000526000516020600020" "01" "90600190038060065700");
}

// The same without SHA3: x = mload(mstore(x*x + x)), where the word
// operations and the dispatch show.
std::string ArithCode() { return FromHex("6007" "620186a0" "5b" "908080020160005260005190600190038060065700"); }

Int RunCode(const std::string& code) {
  vm::storage::testing::MemoryStore store;
  vm::environment::Context ctx;
  ctx.Contract.Code = code;
  ctx.Transaction.GasLimit = Int::FromUint64(1'000'000'000);
  auto evm = vm::EVM::New({.MaxStackDepth = 1024, .ExternalStore = &store, .ResultCallback = nullptr, .Context = &ctx});
  auto out = evm->ExecuteContract(false, vm::opcodes::STOP);
  if (out.err) throw std::runtime_error(out.err->message());
  return evm->Stack().GetData()[0];
}

// The word's 32 big-endian bytes, and back.
void ToMem(const uint256_t& x, std::array<uint8_t, 32>& mem) {
  uint8_t* end = boost::multiprecision::export_bits(x, mem.data(), 8);
  const size_t n8 = static_cast<size_t>(end - mem.data());
  std::memmove(mem.data() + 32 - n8, mem.data(), n8);
  std::memset(mem.data(), 0, 32 - n8);
}

uint256_t BareArith() {
  uint256_t x = 7;
  uint64_t n = kIterations;
  std::array<uint8_t, 32> mem{};
  do {
    x = x * x + x;
    ToMem(x, mem);
    boost::multiprecision::import_bits(x, mem.begin(), mem.end());
    --n;
    benchmark::DoNotOptimize(x);
  } while (n != 0);
  return x;
}

uint256_t BareLoop() {
  uint256_t x = 7;
  uint64_t n = kIterations;
  std::array<uint8_t, 32> mem{};
  do {
    x = x * x + x;
    ToMem(x, mem);
    uint256_t y;
    boost::multiprecision::import_bits(y, mem.begin(), mem.end());
    std::array<uint8_t, 32> h;
    CryptoPP::Keccak_256 k;
    k.Update(mem.data(), mem.size());
    k.Final(h.data());
    uint256_t hv;
    boost::multiprecision::import_bits(hv, h.begin(), h.end());
    x = hv + y;
    --n;
    benchmark::DoNotOptimize(x);
  } while (n != 0);
  return x;
}

std::string Bytes32(const uint256_t& v) {
  std::string s;
  for (int i = 31; i >= 0; --i) s += static_cast<char>(static_cast<uint8_t>(v >> (8 * i)));
  return s;
}

void BM_L2InterpLoop(benchmark::State& state) {
  const std::string code = LoopCode();
  const auto want = Bytes32(BareLoop());
  const auto a = RunCode(code).Bytes32();
  if (std::string(reinterpret_cast<const char*>(a.data()), 32) != want) {
    state.SkipWithError("the interpreter and the bare loop disagree");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(RunCode(code));
  state.SetItemsProcessed(state.iterations() * kIterations);
}

void BM_BareUint256Loop(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BareLoop());
  state.SetItemsProcessed(state.iterations() * kIterations);
}

void BM_L2InterpArith(benchmark::State& state) {
  const std::string code = ArithCode();
  const auto a = RunCode(code).Bytes32();
  if (std::string(reinterpret_cast<const char*>(a.data()), 32) != Bytes32(BareArith())) {
    state.SkipWithError("the interpreter and the bare loop disagree");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(RunCode(code));
  state.SetItemsProcessed(state.iterations() * kIterations);
}

void BM_BareUint256Arith(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BareArith());
  state.SetItemsProcessed(state.iterations() * kIterations);
}

BENCHMARK(BM_L2InterpLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareUint256Loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_L2InterpArith)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareUint256Arith)->Unit(benchmark::kMillisecond);

}  // namespace
