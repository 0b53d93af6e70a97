// The timed loops of the chain record benches: our generated record beside
// libprotobuf's for a copy of the same schema. A case C names both types
// (C::Ours, C::Theirs) and makes our record (C::Make()); both sides allocate
// a fresh output string or record per iteration and must hold the same bytes.
#pragma once

#include <benchmark/benchmark.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace zelb_bench {

// n pseudo-random bytes, the same for the same seed.
inline std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// libprotobuf's record of the same content: read from our bytes, and its
// deterministic form (table keys ascending, as ours writes them) the same
// bytes, or the comparison means nothing.
template <typename Theirs>
Theirs Same(const std::string& ours) {
  Theirs t;
  if (!t.ParseFromString(ours)) std::abort();
  std::string back;
  {
    google::protobuf::io::StringOutputStream stream(&back);
    google::protobuf::io::CodedOutputStream out(&stream);
    out.SetSerializationDeterministic(true);
    if (!t.SerializeToCodedStream(&out)) std::abort();
  }
  if (back != ours) std::abort();
  return t;
}

template <typename C>
void BM_EncodeOurs(benchmark::State& state) {
  const typename C::Ours m = C::Make();
  for (auto _ : state) {
    std::string out = m.Marshal();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.Size()));
}

// libprotobuf's plain encoder: its tables in its own order.
template <typename C>
void BM_EncodeLibprotobuf(benchmark::State& state) {
  const typename C::Theirs m = Same<typename C::Theirs>(C::Make().Marshal());
  for (auto _ : state) {
    std::string out;
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.ByteSizeLong()));
}

template <typename C>
void BM_DecodeOurs(benchmark::State& state) {
  const std::string bytes = C::Make().Marshal();
  for (auto _ : state) {
    typename C::Ours m;
    bool ok = static_cast<bool>(m.Unmarshal(bytes));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <typename C>
void BM_DecodeLibprotobuf(benchmark::State& state) {
  const std::string bytes = C::Make().Marshal();
  (void)Same<typename C::Theirs>(bytes);
  for (auto _ : state) {
    typename C::Theirs m;
    bool ok = m.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

}  // namespace zelb_bench
