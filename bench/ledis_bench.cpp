// The data-structure store against raw LevelDB on the same data: hash and
// sorted-set writes, reads and ranges, each on a fresh store; and opening
// 1001 stores under an open budget against opening and closing 1001 raw
// LevelDB stores one after the other.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "utils/ledis/ledis.h"
#include "utils/testing/temp_dir.h"

namespace {

// Each write case puts this many entries into its store, and the read cases cycle over the same
// number. It also scales the item counts, so a change keeps the reported rates per entry.
constexpr int kFields = 10000;
constexpr int kRange = 100;
using utils::testutil::TempDir;


// The offset keeps names the same length for i from 0 to 9999, "field-1000000" to "field-1009999",
// so key sizes stay constant and byte order matches numeric order.
std::string Field(int i) { return "field-" + std::to_string(1000000 + i); }
const std::string kValue(100, 'v');

// LevelDB hands back a raw pointer that the caller owns. The unique_ptr takes it over, so
// destroying or resetting the result closes the database. A failed open yields null.
std::unique_ptr<leveldb::DB> OpenRaw(const std::string& path) {
  leveldb::Options o;
  o.create_if_missing = true;
  leveldb::DB* db = nullptr;
  if (!leveldb::DB::Open(o, path, &db).ok()) return nullptr;
  return std::unique_ptr<leveldb::DB>(db);
}

// Encodes a score as eight big-endian bytes with the sign bit flipped, so that LevelDB's default
// byte-wise key order is numeric order. Thus -1 becomes 7F FF ... FF, 0 becomes 80 00 ... 00 and 1
// becomes 80 00 ... 01; without the flip, negative scores would sort after positive ones.
std::string Score(int64_t v) {
  std::string s;
  const uint64_t u = static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
  for (int shift = 56; shift >= 0; shift -= 8) s.push_back(static_cast<char>(u >> shift));
  return s;
}

// Every pass starts on an empty store, so each HSet adds a new field and none overwrites one.
// Creating the directory and opening the store fall in the pause.
void BM_HSet_Ledis(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto db = utils::ledis::CreateLedisDB(dir.Sub("s")).value();
    state.ResumeTiming();
    for (int i = 0; i < kFields; ++i) benchmark::DoNotOptimize(db->GetDB()->HSet("h", Field(i), kValue));
    state.PauseTiming();
    // Closes the store while the clock is stopped; left to the end of the scope, the close would
    // be timed.
    db.reset();
    state.ResumeTiming();
  }
  // One iteration is a whole fill, so the item count is iterations times kFields.
  state.SetItemsProcessed(state.iterations() * kFields);
}

// The anchor writes only the field entry, as a plain put.
void BM_HSet_Raw(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto db = OpenRaw(dir.Sub("s"));
    state.ResumeTiming();
    for (int i = 0; i < kFields; ++i) db->Put(leveldb::WriteOptions(), "h" + Field(i), kValue);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

// The store is filled before the loop, outside the timing. Each iteration is one read, and the
// modulo walks the fields in order and wraps from 9999 to 0, so every read finds its field.
void BM_HGet_Ledis(benchmark::State& state) {
  TempDir dir;
  auto db = utils::ledis::CreateLedisDB(dir.Sub("s")).value();
  for (int i = 0; i < kFields; ++i) (void)db->GetDB()->HSet("h", Field(i), kValue);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(db->GetDB()->HGet("h", Field(i++ % kFields)));
  state.SetItemsProcessed(state.iterations());
}

void BM_HGet_Raw(benchmark::State& state) {
  TempDir dir;
  auto db = OpenRaw(dir.Sub("s"));
  for (int i = 0; i < kFields; ++i) db->Put(leveldb::WriteOptions(), "h" + Field(i), kValue);
  int i = 0;
  std::string v;
  for (auto _ : state) benchmark::DoNotOptimize(db->Get(leveldb::ReadOptions(), "h" + Field(i++ % kFields), &v));
  state.SetItemsProcessed(state.iterations());
}

void BM_ZAdd_Ledis(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto db = utils::ledis::CreateLedisDB(dir.Sub("s")).value();
    state.ResumeTiming();
    for (int i = 0; i < kFields; ++i) {
      // A span over a single pair makes one ZAdd call per member, the counterpart of one batch per
      // member in the raw case.
      const utils::ledis::ScorePair p{i, Field(i)};
      benchmark::DoNotOptimize(db->GetDB()->ZAdd("z", std::span(&p, 1)));
    }
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

// The anchor writes the member's score and the score-order entry in one batch.
void BM_ZAdd_Raw(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto db = OpenRaw(dir.Sub("s"));
    state.ResumeTiming();
    for (int i = 0; i < kFields; ++i) {
      leveldb::WriteBatch b;
      b.Put("m" + Field(i), Score(i));
      // The score comes before the name, so entries sort by score and, within equal scores, by
      // name. The value is empty because the key already holds both.
      b.Put("s" + Score(i) + Field(i), "");
      db->Write(leveldb::WriteOptions(), &b);
    }
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

void BM_ZRangeByScore_Ledis(benchmark::State& state) {
  TempDir dir;
  auto db = utils::ledis::CreateLedisDB(dir.Sub("s")).value();
  for (int i = 0; i < kFields; ++i) {
    const utils::ledis::ScorePair p{i, Field(i)};
    (void)db->GetDB()->ZAdd("z", std::span(&p, 1));
  }
  int start = 0;
  for (auto _ : state) {
    const int64_t lo = start;
    // Starts run 0, 100, ... 9800 and then (9800 + 100) % 9900 gives 0 again, so a window of 100
    // scores always lies within the filled ones.
    start = (start + kRange) % (kFields - kRange);
    benchmark::DoNotOptimize(db->GetDB()->ZRangeByScore("z", lo, lo + kRange - 1, 0, -1));
  }
  state.SetItemsProcessed(state.iterations() * kRange);
}

void BM_ZRangeByScore_Raw(benchmark::State& state) {
  TempDir dir;
  auto db = OpenRaw(dir.Sub("s"));
  for (int i = 0; i < kFields; ++i) db->Put(leveldb::WriteOptions(), "s" + Score(i) + Field(i), "");
  int start = 0;
  for (auto _ : state) {
    const int64_t lo = start;
    start = (start + kRange) % (kFields - kRange);
    std::vector<std::pair<int64_t, std::string>> out;
    // The iterator lives only for this pass; LevelDB requires iterators to be deleted before their
    // database.
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    // An exclusive bound: with no name after the score, it sorts before every entry whose score is
    // lo + 100. For lo = 200 the scan returns scores 200 to 299.
    const std::string end = "s" + Score(lo + kRange);
    for (it->Seek("s" + Score(lo)); it->Valid() && it->key().compare(end) < 0; it->Next()) {
      // The first nine bytes are the "s" prefix and the eight score bytes; what remains is the
      // member name. ToString copies it, since the key's slice is valid only until the iterator
      // moves.
      out.emplace_back(lo, it->key().ToString().substr(9));
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRange);
}

void BM_Open1001_Budget(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    // Declared before the stores that point to it through their options, so it is destroyed after
    // them.
    utils::ledis::OpenBudget budget;
    state.ResumeTiming();
    std::vector<std::unique_ptr<utils::ledis::Store>> stores;
    utils::ledis::StoreOptions o;
    o.budget = &budget;
    for (int i = 0; i <= 1000; ++i) {
      stores.push_back(utils::ledis::Store::Open(dir.Sub("db-" + std::to_string(i)), o).value());
      (void)stores.back()->Select(0).value()->Set("k", "v");
    }
    state.PauseTiming();
    // The vector has held all 1001 handles until here; they are released with the clock stopped.
    stores.clear();
    state.ResumeTiming();
  }
}

void BM_Open1001_Raw(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    state.ResumeTiming();
    for (int i = 0; i <= 1000; ++i) {
      // The handle dies at the end of each turn, so one raw store is open at a time and its close
      // is part of the measured time.
      auto db = OpenRaw(dir.Sub("db-" + std::to_string(i)));
      db->Put(leveldb::WriteOptions(), "k", "v");
    }
  }
}

BENCHMARK(BM_HSet_Ledis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HSet_Raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HGet_Ledis);
BENCHMARK(BM_HGet_Raw);
BENCHMARK(BM_ZAdd_Ledis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZAdd_Raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZRangeByScore_Ledis);
BENCHMARK(BM_ZRangeByScore_Raw);
// The fixed count replaces the library's own search for an iteration count, which would open the
// thousand stores more often.
BENCHMARK(BM_Open1001_Budget)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Open1001_Raw)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
