// The contract interpreter against bare C++ doing the same work: a loop of
// 10^6 iterations of MUL, ADD, XOR, SHR, DUP, SWAP, SUB and JUMPI against
// the same word operations in a plain loop, and SHA3 of 4 KiB through the
// opcode against Crypto++'s Keccak_256 of the same bytes.
//
// Two bare loops: BM_BareLoopLimbs on plain 4 x 64-bit limbs with
// unsigned __int128 products (plain_limbs.h), the anchor that does not
// share the machine's word type, so a slow word shows in the ratio; and
// BM_BareLoop on the machine's own word type, which measures the
// interpreter's overhead above its words (a slow word slows both sides
// there). Neither bare loop has a stack, gas or dispatch; the word's own
// operations against the plain limbs are in evm_word_bench.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <crypto++/keccak.h>

#include "plain_limbs.h"
#include "zelb_chain/evm/common/bytes.h"
#include "zelb_chain/evm/vm/evm.h"
#include "zelb_chain/evm/vm/storage/memory_store_testing.h"

namespace {

using zelb_chain::evm::common::FromHex;
using zelb_chain::evm::common::evmutils::Int;
namespace vm = zelb_chain::evm::vm;

constexpr uint64_t kIterations = 1'000'000;
constexpr int kHashes = 64;

// x = 7, n = 10^6; loop: x = ((x + x*x) ^ 0x55) >> 1; n -= 1 while n != 0.
std::string LoopCode() { return FromHex("6007620F4240" "5B90808002016055186001" "1C9060019003806006" "5700"); }

std::string Sha3Code() {
  std::string c;
  for (int i = 0; i < kHashes; ++i) c += FromHex("611000600020" "50");
  return c + FromHex("00");
}

uint64_t RunCode(const std::string& code, uint64_t gas) {
  vm::storage::testing::MemoryStore store;
  zelb_chain::evm::vm::environment::Context ctx;
  ctx.Contract.Code = code;
  ctx.Transaction.GasLimit = Int::FromUint64(gas);
  auto evm = vm::EVM::New({.MaxStackDepth = 1024, .ExternalStore = &store, .ResultCallback = nullptr, .Context = &ctx});
  auto out = evm->ExecuteContract(false, zelb_chain::evm::vm::opcodes::STOP);
  if (out.err) throw std::runtime_error(out.err->message());
  return out.result.GasLeft;
}

void BM_InterpLoop(benchmark::State& state) {
  const std::string code = LoopCode();
  for (auto _ : state) benchmark::DoNotOptimize(RunCode(code, 100'000'000));
  state.SetItemsProcessed(state.iterations() * kIterations);
}

void BM_BareLoop(benchmark::State& state) {
  for (auto _ : state) {
    Int x = Int::FromUint64(7), n = Int::FromUint64(kIterations);
    const Int k55 = Int::FromUint64(0x55), one = Int::FromUint64(1);
    do {
      Int xx = x;
      xx.Mul(x);
      x.Add(xx);
      x.XOr(k55);
      x.SHR(1);
      n.Sub(one);
      benchmark::DoNotOptimize(x);
    } while (!n.IsZero());
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * kIterations);
}

// The loop's x after `steps` rounds, on each word.
Int IntLoop(uint64_t steps) {
  Int x = Int::FromUint64(7);
  const Int k55 = Int::FromUint64(0x55);
  for (uint64_t i = 0; i < steps; ++i) {
    Int xx = x;
    xx.Mul(x);
    x.Add(xx);
    x.XOr(k55);
    x.SHR(1);
  }
  return x;
}

namespace lb = zelb_bench::limbs;

lb::Word LimbsLoop(uint64_t steps) {
  lb::Word x{7, 0, 0, 0}, n{steps, 0, 0, 0};
  const lb::Word k55{0x55, 0, 0, 0}, one{1, 0, 0, 0};
  if (steps == 0) return x;
  do {
    x = lb::Shr(lb::Xor(lb::Add(x, lb::Mul(x, x)), k55), 1);
    n = lb::Sub(n, one);
    benchmark::DoNotOptimize(x);
  } while (!lb::IsZero(n));
  return x;
}

void BM_BareLoopLimbs(benchmark::State& state) {
  // Both bare loops compute the same words.
  if (LimbsLoop(1000) != IntLoop(1000).limbs()) return state.SkipWithError("plain limbs differ from the word type");
  for (auto _ : state) benchmark::DoNotOptimize(LimbsLoop(kIterations));
  state.SetItemsProcessed(state.iterations() * kIterations);
}

void BM_InterpSha3_4KiB(benchmark::State& state) {
  const std::string code = Sha3Code();
  for (auto _ : state) benchmark::DoNotOptimize(RunCode(code, 100'000'000));
  state.SetBytesProcessed(state.iterations() * kHashes * 4096);
}

void BM_CryptoppKeccak_4KiB(benchmark::State& state) {
  const std::string data(4096, '\0');
  for (auto _ : state) {
    for (int i = 0; i < kHashes; ++i) {
      CryptoPP::Keccak_256 h;
      uint8_t out[32];
      h.Update(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      h.Final(out);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(state.iterations() * kHashes * 4096);
}

BENCHMARK(BM_InterpLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLoopLimbs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpSha3_4KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CryptoppKeccak_4KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
