// The upload erasure code (our generator rows applied by ISA-L) beside a
// plain XOR parity pass and memcpy over the same bytes, in the same run.
// Every case reports bytes/s of input per parity row it makes, so the
// ratio of Encode to Xor is the cost of one Reed-Solomon row against the
// cheapest parity there is.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zelbstorage/filecenter/reed_solomon.h"

namespace {

using zelbstorage::filecenter::FileReedSolomon;

struct Shards {
  Shards(int d, int p, size_t len) : d(d), p(p), len(len), buf(static_cast<size_t>(d + p) * len) {
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < static_cast<size_t>(d) * len; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      buf[i] = static_cast<uint8_t>(x);
    }
    for (int i = 0; i < d + p; ++i) ptr.push_back(buf.data() + static_cast<size_t>(i) * len);
  }
  int d, p;
  size_t len;
  std::vector<uint8_t> buf;
  std::vector<uint8_t*> ptr;
};

void Args(benchmark::internal::Benchmark* b) {
  b->Args({10, 6, 1 << 20})->Args({154, 102, 64 << 10})->Unit(benchmark::kMicrosecond);
}

void BM_Encode(benchmark::State& st) {
  Shards s(st.range(0), st.range(1), st.range(2));
  auto rs = FileReedSolomon::New(s.d, s.p).value();
  for (auto _ : st) {
    rs.Encode(s.len, s.ptr.data(), s.ptr.data() + s.d);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * s.d * static_cast<int64_t>(s.len) * s.p);
}
BENCHMARK(BM_Encode)->Apply(Args);

// P data shards lost, rebuilt from the other data shards and P parity.
void BM_RebuildLostData(benchmark::State& st) {
  Shards s(st.range(0), st.range(1), st.range(2));
  auto rs = FileReedSolomon::New(s.d, s.p).value();
  rs.Encode(s.len, s.ptr.data(), s.ptr.data() + s.d);
  std::unique_ptr<bool[]> present(new bool[s.d + s.p]);
  for (int i = 0; i < s.d + s.p; ++i) present[i] = i >= s.p;
  for (auto _ : st) {
    auto r = rs.Reconstruct(s.len, s.ptr, std::span<const bool>(present.get(), s.d + s.p));
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * s.d * static_cast<int64_t>(s.len) * s.p);
}
BENCHMARK(BM_RebuildLostData)->Apply(Args);

// The anchor: one parity row as the XOR of the data shards.
void BM_Xor(benchmark::State& st) {
  Shards s(st.range(0), st.range(1), st.range(2));
  const size_t words = s.len / 8;
  for (auto _ : st) {
    auto* out = reinterpret_cast<uint64_t*>(s.ptr[s.d]);
    std::memcpy(out, s.ptr[0], s.len);
    for (int i = 1; i < s.d; ++i) {
      const auto* in = reinterpret_cast<const uint64_t*>(s.ptr[i]);
      for (size_t w = 0; w < words; ++w) out[w] ^= in[w];
    }
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * s.d * static_cast<int64_t>(s.len));
}
BENCHMARK(BM_Xor)->Apply(Args);

// Moving the data bytes once.
void BM_Memcpy(benchmark::State& st) {
  Shards s(st.range(0), st.range(1), st.range(2));
  std::vector<uint8_t> dst(static_cast<size_t>(s.d) * s.len);
  for (auto _ : st) {
    std::memcpy(dst.data(), s.buf.data(), dst.size());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(dst.size()));
}
BENCHMARK(BM_Memcpy)->Apply(Args);

}  // namespace
