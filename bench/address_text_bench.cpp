// Base58 text of node addresses: the cached B58String against a plain
// Base58 encoding of the same address (the anchor), one address and many.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/nodestore/address/address.h"

namespace {

std::vector<std::string> Addresses(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string a(32, '\x5a');
    for (int b = 0; b < 8; ++b) a[31 - b] = static_cast<char>(i >> (8 * b));
    out.push_back(a);
  }
  return out;
}

void BM_Base58EncodeAnchor(benchmark::State& state) {
  const auto addrs = Addresses(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(keystore::adapter::base58::Encode(addrs[i++ % addrs.size()]));
}
BENCHMARK(BM_Base58EncodeAnchor)->Arg(1)->Arg(1000);

void BM_B58StringCached(benchmark::State& state) {
  const auto addrs = Addresses(static_cast<size_t>(state.range(0)));
  for (const auto& a : addrs) (void)rive2duraz::nodestore::address::B58String(a);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rive2duraz::nodestore::address::B58String(addrs[i++ % addrs.size()]));
}
BENCHMARK(BM_B58StringCached)->Arg(1)->Arg(1000)->Threads(1)->Threads(4);

}  // namespace
