// The L2 store wrapper against raw LevelDB on the same data, in one run:
// overlay Put and Get beside DB::Put and DB::Get of the same keys, HGetAll
// of a 100-field hash record beside a raw iteration over the same stored
// keys, and one StoreSnap of 10,000 pending pairs beside one raw WriteBatch
// of them (each on a fresh store with the same Bloom filter).
//
// Put pairs: BM_Put_L2 inserts into the in-memory overlay (its write-out
// every 10,000 keys paused), so its like-for-like anchor is BM_Put_Map, a
// bare hash map insert of the same key and value under a lock, emptied
// every 10,000 keys with the timing paused as well. BM_Put_Raw, a raw
// DB::Put (memtable and log write, no sync), stays beside as what a store
// write costs the caller; the write-out itself is the StoreSnap pair.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <malloc.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/testing/temp_dir.h"
#include "zelb_l2/l2_chain/db/leveldb/leveldb.h"

namespace {

using utils::testutil::TempDir;
namespace l2 = zelb_l2::l2_chain::db::leveldb;

constexpr int kPairs = 10'000;
constexpr int kFields = 100;
const std::string kValue(100, 'v');

std::string Key(int i) { return "account-" + std::to_string(10'000'000 + i); }

struct RawDb {
  std::unique_ptr<const leveldb::FilterPolicy> filter{leveldb::NewBloomFilterPolicy(l2::defaultFilterBits)};
  std::unique_ptr<leveldb::DB> db;
  explicit RawDb(const std::string& path) {
    leveldb::Options o;
    o.create_if_missing = true;
    o.filter_policy = filter.get();
    leveldb::DB* p = nullptr;
    if (leveldb::DB::Open(o, path, &p).ok()) db.reset(p);
  }
};

void BM_StoreSnap_L2(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto db = std::move(l2::LevelDB::Open(dir.Sub("s")).value());
    state.ResumeTiming();
    for (int i = 0; i < kPairs; ++i) benchmark::DoNotOptimize(db->Put(Key(i), kValue));
    if (!db->StoreSnap({})) state.SkipWithError("write-out failed");
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

void BM_StoreSnap_Raw(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto raw = std::make_unique<RawDb>(dir.Sub("s"));
    state.ResumeTiming();
    leveldb::WriteBatch batch;
    for (int i = 0; i < kPairs; ++i) batch.Put(Key(i), kValue);
    if (!raw->db->Write(leveldb::WriteOptions(), &batch).ok()) state.SkipWithError("write failed");
    state.PauseTiming();
    raw.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

// Put into the overlay beside Put into the store: what a record write costs
// the caller on each side.
void BM_Put_L2(benchmark::State& state) {
  TempDir dir;
  auto db = std::move(l2::LevelDB::Open(dir.Sub("s")).value());
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db->Put(Key(i), kValue));
    if (++i == kPairs) {
      i = 0;
      state.PauseTiming();
      (void)db->StoreSnap({});
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Put_Raw(benchmark::State& state) {
  TempDir dir;
  RawDb raw(dir.Sub("s"));
  int i = 0;
  for (auto _ : state) {
    auto s = raw.db->Put(leveldb::WriteOptions(), Key(i), kValue);
    benchmark::DoNotOptimize(s);
    if (++i == kPairs) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// The overlay is safe to share between threads, so the bare map takes a
// lock too.
void BM_Put_Map(benchmark::State& state) {
  std::unordered_map<std::string, std::string> map;
  std::mutex mu;
  int i = 0;
  for (auto _ : state) {
    {
      std::lock_guard l(mu);
      map.insert_or_assign(Key(i), kValue);
    }
    if (++i == kPairs) {
      i = 0;
      state.PauseTiming();
      map.clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

struct Filled {
  TempDir dir;
  std::unique_ptr<l2::LevelDB> db;
  std::vector<std::string> keys;
  Filled() {
    db = std::move(l2::LevelDB::Open(dir.Sub("s")).value());
    for (int i = 0; i < kPairs; ++i) {
      keys.push_back(Key(i));
      (void)db->Put(keys.back(), kValue);
    }
    for (int f = 0; f < kFields; ++f) (void)db->HSet("hash", "field-" + std::to_string(1000 + f), kValue);
    (void)db->StoreSnap({});
    db->GetDB()->CompactRange(nullptr, nullptr);
  }
};
Filled& Shared() {
  static Filled f;
  return f;
}

void BM_Get_L2(benchmark::State& state) {
  auto& f = Shared();
  int i = 0;
  for (auto _ : state) {
    auto v = f.db->Get(f.keys[i]);
    benchmark::DoNotOptimize(v);
    if (++i == kPairs) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Get_Raw(benchmark::State& state) {
  auto& f = Shared();
  int i = 0;
  std::string v;
  for (auto _ : state) {
    auto s = f.db->GetDB()->Get(leveldb::ReadOptions(), f.keys[i], &v);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(v);
    if (++i == kPairs) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HGetAll_L2(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto all = f.db->HGetAll("hash");
    if (!all || all->size() != kFields) state.SkipWithError("wrong fields");
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

// The same scan and copies the wrapper makes: keys and values into pairs.
void BM_HGetAll_Raw(benchmark::State& state) {
  auto& f = Shared();
  const std::string start = f.db->HEncodeHashKey("hash");
  const std::string stop = f.db->hEncodeStopKey("hash");
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> out;
    std::unique_ptr<leveldb::Iterator> it(f.db->GetDB()->NewIterator(leveldb::ReadOptions()));
    for (it->Seek(start); it->Valid() && it->key().compare(stop) < 0; it->Next()) {
      out.emplace_back(std::string(it->key().data() + start.size(), it->key().size() - start.size()),
                       it->value().ToString());
    }
    if (out.size() != kFields) state.SkipWithError("wrong fields");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

BENCHMARK(BM_StoreSnap_L2)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StoreSnap_Raw)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Put_L2);
BENCHMARK(BM_Put_Map);
BENCHMARK(BM_Put_Raw);
BENCHMARK(BM_Get_L2);
BENCHMARK(BM_Get_Raw);
BENCHMARK(BM_HGetAll_L2);
BENCHMARK(BM_HGetAll_Raw);

}  // namespace

// Fixed allocator thresholds, as in the chain store's benchmark: every side
// reuses freed memory without faulting pages in again.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
