// Base58 text of node addresses: the cached B58String against a plain
// Base58 encoding of the same address (the anchor), one address and many.
//
// Like-for-like pairs: a cache hit (BM_B58StringCached, every address
// encoded and cached beforehand) beside a bare lookup and copy in a hash
// map of the same texts under a lock (BM_MapHitAnchor); a miss
// (BM_B58StringMiss: an address never seen, encoded and added to the
// cache) beside a plain encoding of the same fresh address
// (BM_Base58EncodeFresh). BM_Base58EncodeAnchor, a plain encoding of an
// address the cached side has seen, stays beside as what the cache saves.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "rive2duraz/nodestore/address/address.h"

namespace {

std::string Address(uint64_t i) {
  std::string a(32, '\x5a');
  for (int b = 0; b < 8; ++b) a[31 - b] = static_cast<char>(i >> (8 * b));
  return a;
}

std::vector<std::string> Addresses(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Address(i));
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

// The cache is shared between threads behind one lock: so is the map.
struct TextMap {
  std::mutex mu;
  std::unordered_map<std::string, std::string> texts;  // guarded by mu
};

void BM_MapHitAnchor(benchmark::State& state) {
  static TextMap* map = new TextMap();
  const auto addrs = Addresses(static_cast<size_t>(state.range(0)));
  {
    std::lock_guard l(map->mu);
    for (const auto& a : addrs) map->texts.emplace(a, keystore::adapter::base58::Encode(a));
  }
  size_t i = 0;
  for (auto _ : state) {
    std::string text;
    {
      std::lock_guard l(map->mu);
      if (auto it = map->texts.find(addrs[i++ % addrs.size()]); it != map->texts.end()) text = it->second;
    }
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MapHitAnchor)->Arg(1)->Arg(1000)->Threads(1)->Threads(4);

// Fresh addresses, far from the ones above and never repeated within a run.
std::atomic<uint64_t> fresh{uint64_t{1} << 40};

void BM_B58StringMiss(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rive2duraz::nodestore::address::B58String(Address(fresh++)));
}
BENCHMARK(BM_B58StringMiss);

void BM_Base58EncodeFresh(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(keystore::adapter::base58::Encode(Address(fresh++)));
}
BENCHMARK(BM_Base58EncodeFresh);

}  // namespace
