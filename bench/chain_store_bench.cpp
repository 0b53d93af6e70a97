// The chain store wrapper against raw LevelDB on the same data: 100,000
// overlay Sets written out by one StoreSnap beside one raw WriteBatch of the
// same pairs (both on a fresh store with the same Bloom filter), and overlay
// Gets of written-out keys beside raw DB::Get of the same stored keys.
//
// The wrapper keeps the entries of its last two write-outs in memory and
// answers Gets of them from there. Two Get pairs: warm, BM_Get_Chain
// (answered from that kept copy) beside BM_GetWarm_Map (a bare hash map
// lookup and copy of the same value under a shared lock); cold,
// BM_GetCold_Chain (the same compacted store opened afresh, so every Get
// reads the store) beside BM_Get_Raw (raw DB::Get on it). Both cold sides
// share one store and its block cache.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <malloc.h>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/testing/temp_dir.h"
#include "zelb_chain/db/leveldb/leveldb.h"

namespace {

using utils::testutil::TempDir;
namespace cl = zelb_chain::db::leveldb;

constexpr int kPairs = 100'000;
const std::string kValue(100, 'v');

std::string Key(int i) { return "account-" + std::to_string(10'000'000 + i); }

struct RawDb {
  std::unique_ptr<const leveldb::FilterPolicy> filter{leveldb::NewBloomFilterPolicy(cl::defaultFilterBits)};
  std::unique_ptr<leveldb::DB> db;
  explicit RawDb(const std::string& path) {
    leveldb::Options o;
    o.create_if_missing = true;
    o.filter_policy = filter.get();
    leveldb::DB* p = nullptr;
    if (leveldb::DB::Open(o, path, &p).ok()) db.reset(p);
  }
};

void BM_SetStoreSnap_Chain(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto db = std::move(cl::LevelDB::Open(dir.Sub("s")).value());
    state.ResumeTiming();
    for (int i = 0; i < kPairs; ++i) benchmark::DoNotOptimize(db->Set(Key(i), kValue));
    if (!db->StoreSnap({}, cl::Emptying::AfterSuccess)) state.SkipWithError("write-out failed");
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

// The anchor builds the stored keys too, so both sides write the same bytes.
void BM_SetStoreSnap_Raw(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto raw = std::make_unique<RawDb>(dir.Sub("s"));
    state.ResumeTiming();
    leveldb::WriteBatch batch;
    for (int i = 0; i < kPairs; ++i) batch.Put(cl::EncodeKVKey(Key(i)), kValue);
    if (!raw->db->Write(leveldb::WriteOptions(), &batch).ok()) state.SkipWithError("write failed");
    state.PauseTiming();
    raw.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

// The pairs set, written out and compacted; reopened: the wrapper opened
// afresh on that store, so it keeps no write-out of its own.
struct Filled {
  TempDir dir;
  std::unique_ptr<cl::LevelDB> db;
  std::vector<std::string> keys, stored;
  explicit Filled(bool reopened) {
    db = std::move(cl::LevelDB::Open(dir.Sub("s")).value());
    for (int i = 0; i < kPairs; ++i) {
      keys.push_back(Key(i));
      stored.push_back(cl::EncodeKVKey(keys.back()));
      (void)db->Set(keys.back(), kValue);
    }
    (void)db->StoreSnap({}, cl::Emptying::AfterSuccess);
    db->GetDB()->CompactRange(nullptr, nullptr);
    if (reopened) {
      db.reset();
      db = std::move(cl::LevelDB::Open(dir.Sub("s")).value());
    }
  }
};
Filled& Shared() {
  static Filled f(false);
  return f;
}
Filled& SharedCold() {
  static Filled f(true);
  return f;
}

// The wrapper's Gets of every stored key in turn.
void ChainGets(benchmark::State& state, Filled& f) {
  int i = 0;
  for (auto _ : state) {
    auto v = f.db->Get(f.keys[i]);
    benchmark::DoNotOptimize(v);
    if (++i == kPairs) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetWarm_Map(benchmark::State& state) {
  auto& f = Shared();
  std::unordered_map<std::string, std::string> map;
  for (const auto& k : f.keys) map.emplace(k, kValue);
  std::shared_mutex mu;
  int i = 0;
  for (auto _ : state) {
    std::optional<std::string> v;
    {
      std::shared_lock l(mu);
      if (auto it = map.find(f.keys[i]); it != map.end()) v = it->second;
    }
    benchmark::DoNotOptimize(v);
    if (++i == kPairs) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Get_Chain(benchmark::State& state) { ChainGets(state, Shared()); }
void BM_GetCold_Chain(benchmark::State& state) { ChainGets(state, SharedCold()); }

void BM_Get_Raw(benchmark::State& state) {
  auto& f = SharedCold();
  int i = 0;
  std::string v;
  for (auto _ : state) {
    auto s = f.db->GetDB()->Get(leveldb::ReadOptions(), f.stored[i], &v);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(v);
    if (++i == kPairs) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// The Sets alone, to split the write-out's share from the overlay's.
void BM_SetOnly_Chain(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto db = std::move(cl::LevelDB::Open(dir.Sub("s")).value());
    state.ResumeTiming();
    for (int i = 0; i < kPairs; ++i) benchmark::DoNotOptimize(db->Set(Key(i), kValue));
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

BENCHMARK(BM_SetOnly_Chain)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SetStoreSnap_Chain)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SetStoreSnap_Raw)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Get_Chain);
BENCHMARK(BM_GetWarm_Map);
BENCHMARK(BM_GetCold_Chain);
BENCHMARK(BM_Get_Raw);

}  // namespace

// Fixed allocator thresholds: by default the C library raises them after
// large frees, so a benchmark would find the heap warm or cold depending on
// which ones ran before it. Fixed high, every side reuses freed memory
// without faulting pages in again, as a long-running node does.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
