// The document store's InsertBytes, ReadByte and UpdateBytes by id of
// 100,000 documents of 1 KiB beside raw leveldb::DB Put and Get of the same
// bytes under the same ids as 8-byte keys, in one run with the cases
// interleaved. Both sides use their defaults (the store: the client's
// settings, 2 partitions; LevelDB: no sync per write) in a temporary
// directory on the same file system. Reads and updates run on one store of
// each kind filled once. Real time: LevelDB compacts on a thread of its own.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/options.h>

#include <memory>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "docstore/db/db.h"
#include "utils/testing/temp_dir.h"

namespace {

constexpr int kDocs = 100000;
constexpr int64_t kParts = 2;

// Documents of exactly 1024 bytes; the variant letter makes updates differ.
std::string DocText(int i, char variant) {
  std::string head = "{\"n\":" + std::to_string(i) + ",\"p\":\"";
  std::string text = head + std::string(1024 - head.size() - 2, variant) + "\"}";
  return text;
}

std::string Key8(int64_t id) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint64_t>(id) >> (56 - 8 * i));
  return k;
}

struct Store {
  std::unique_ptr<utils::testutil::TempDir> dir;
  std::unique_ptr<docstore::db::DB> db;
  std::shared_ptr<docstore::db::Col> col;
  std::unique_ptr<leveldb::DB> ldb;
  std::vector<int64_t> ids;
  std::vector<std::string> docs;
};

std::unique_ptr<Store> NewStore() {
  auto s = std::make_unique<Store>();
  s->dir = std::make_unique<utils::testutil::TempDir>("docstore_bench");
  s->db = std::move(*docstore::db::OpenDB(s->dir->Sub("db"), docstore::data::DefaultConfig(), kParts));
  (void)s->db->Create("c");
  s->col = s->db->Use("c");
  leveldb::Options opts;
  opts.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  (void)leveldb::DB::Open(opts, s->dir->Sub("leveldb"), &raw);
  s->ldb.reset(raw);
  for (int i = 0; i < kDocs; ++i) s->docs.push_back(DocText(i, 'a'));
  return s;
}

// One store of each kind, filled once, for the reads and updates.
Store& Filled() {
  static std::unique_ptr<Store> s = [] {
    auto st = NewStore();
    for (const auto& d : st->docs) {
      auto r = st->col->InsertBytes(d);
      st->ids.push_back(r.id);
      (void)st->ldb->Put(leveldb::WriteOptions(), Key8(r.id), d);
    }
    return st;
  }();
  return *s;
}

void BM_DocstoreInsertBytes(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = NewStore();
    state.ResumeTiming();
    for (const auto& d : s->docs) {
      auto r = s->col->InsertBytes(d);
      if (!r.ok()) state.SkipWithError("insert failed");
      benchmark::DoNotOptimize(r.id);
    }
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void BM_LevelDBPut(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = NewStore();
    // The same ids the store would draw: random 63-bit numbers.
    std::vector<int64_t> ids;
    for (int i = 0; i < kDocs; ++i) ids.push_back(*docstore::db::NewDocID());
    state.ResumeTiming();
    for (int i = 0; i < kDocs; ++i) {
      if (!s->ldb->Put(leveldb::WriteOptions(), Key8(ids[static_cast<size_t>(i)]), s->docs[static_cast<size_t>(i)]).ok()) {
        state.SkipWithError("put failed");
      }
    }
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void BM_DocstoreReadByte(benchmark::State& state) {
  Store& s = Filled();
  for (auto _ : state) {
    for (int64_t id : s.ids) {
      auto r = s.col->ReadByte(id);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void BM_LevelDBGet(benchmark::State& state) {
  Store& s = Filled();
  std::string v;
  for (auto _ : state) {
    for (int64_t id : s.ids) {
      auto st = s.ldb->Get(leveldb::ReadOptions(), Key8(id), &v);
      benchmark::DoNotOptimize(st);
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void BM_DocstoreUpdateBytes(benchmark::State& state) {
  Store& s = Filled();
  std::vector<std::string> next;
  for (int i = 0; i < kDocs; ++i) next.push_back(DocText(i, 'b'));
  for (auto _ : state) {
    for (size_t i = 0; i < s.ids.size(); ++i) {
      if (!s.col->UpdateBytes(s.ids[i], next[i])) state.SkipWithError("update failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}

void BM_LevelDBPutOver(benchmark::State& state) {
  Store& s = Filled();
  std::vector<std::string> next;
  for (int i = 0; i < kDocs; ++i) next.push_back(DocText(i, 'b'));
  for (auto _ : state) {
    for (size_t i = 0; i < s.ids.size(); ++i) {
      (void)s.ldb->Put(leveldb::WriteOptions(), Key8(s.ids[i]), next[i]);
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}

BENCHMARK(BM_DocstoreInsertBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LevelDBPut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DocstoreReadByte)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LevelDBGet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DocstoreUpdateBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LevelDBPutOver)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return zelb_bench::RunInterleaved(argc, argv); }
