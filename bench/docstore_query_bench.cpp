// The upload table's InsertOrUpdate and FindByHash of 100,000 progress
// records (two secrets sealed, two chunks each) beside raw leveldb::DB with
// a hand-kept secondary key: the record's JSON under its id and hash -> id;
// a write first looks the hash up, a lookup goes hash -> id -> JSON. Both
// sides make and read the same record text with the table's own codec
// (Uploadprocess::JSON and Decode), so the figures compare the storage
// and its index, not the codec. The store: default settings, 2
// partitions; LevelDB: defaults, no sync per write; one temporary directory
// on the same file system. Real time: LevelDB compacts on its own thread.
// A lookup on each side reads and parses the record once: ours decodes the
// document the query read to compare the stored hash.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/options.h>

#include <memory>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "docstore/db/db.h"
#include "utils/testing/temp_dir.h"
#include "zelbstorage/docdb/secret.h"
#include "zelbstorage/docdb/upload_process.h"

namespace {

namespace docdb = zelbstorage::docdb;

constexpr int kRecords = 100000;
constexpr int64_t kParts = 2;

docdb::Uploadprocess Record(int i) {
  docdb::Uploadprocess r;
  r.Hash = "5Hx" + std::to_string(1000000007ull * static_cast<uint64_t>(i + 1));
  r.Name = "IMG_" + std::to_string(i) + ".jpg";
  r.Password = "chunk-key-" + std::to_string(i);
  r.UPassword = "upload-password";
  r.Path = "/data/media/IMG_" + std::to_string(i) + ".jpg";
  r.Size = 3000000 + static_cast<uint64_t>(i);
  r.ChunkNum = 2;
  r.DataShards = 1;
  r.ParityShards = 1;
  r.UploadDir = "/backup/photos";
  r.FileHash = "Fh" + std::to_string(i);
  for (uint64_t c = 0; c < 2; ++c) {
    docdb::UpChunkInfo ch;
    ch.No = c;
    ch.Hash = "Ch" + std::to_string(i) + "-" + std::to_string(c);
    ch.Size = 1500000;
    r.Chunks.push_back(std::move(ch));
  }
  r.Time = 1700000000 + i;
  r.UserData = "backup";
  return r;
}

std::string Key8(uint64_t id) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[static_cast<size_t>(i)] = static_cast<char>(id >> (56 - 8 * i));
  return k;
}

struct Stores {
  std::unique_ptr<utils::testutil::TempDir> dir;
  std::shared_ptr<docstore::db::DB> db;
  docdb::Uploadprocess table;
  std::unique_ptr<leveldb::DB> ldb;
  uint64_t nextId = 1;
};

const std::vector<docdb::Uploadprocess>& Records() {
  static const std::vector<docdb::Uploadprocess> records = [] {
    docdb::TableKey key;
    key.fill(0x5a);
    docdb::SetTableKey(key);
    std::vector<docdb::Uploadprocess> out;
    for (int i = 0; i < kRecords; ++i) out.push_back(Record(i));
    return out;
  }();
  return records;
}

std::unique_ptr<Stores> NewStores() {
  auto s = std::make_unique<Stores>();
  s->dir = std::make_unique<utils::testutil::TempDir>("docstore_query_bench");
  s->db = std::shared_ptr<docstore::db::DB>(
      std::move(*docstore::db::OpenDB(s->dir->Sub("db"), docstore::data::DefaultConfig(), kParts)));
  docdb::SetEngineDB(s->db);
  s->table = std::move(*docdb::NewUploadprocess());
  (void)s->table.Init();
  leveldb::Options opts;
  opts.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  (void)leveldb::DB::Open(opts, s->dir->Sub("leveldb"), &raw);
  s->ldb.reset(raw);
  return s;
}

bool RawInsertOrUpdate(Stores& s, const docdb::Uploadprocess& r) {
  auto json = r.JSON();
  if (!json) return false;
  std::string hashKey = "h/" + r.Hash, id;
  auto st = s.ldb->Get(leveldb::ReadOptions(), hashKey, &id);
  if (st.IsNotFound()) {
    id = Key8(s.nextId++);
    if (!s.ldb->Put(leveldb::WriteOptions(), hashKey, id).ok()) return false;
  } else if (!st.ok()) {
    return false;
  }
  return s.ldb->Put(leveldb::WriteOptions(), "d/" + id, *json).ok();
}

bool RawFindByHash(Stores& s, const std::string& hash, docdb::Uploadprocess& out) {
  std::string id, json;
  if (!s.ldb->Get(leveldb::ReadOptions(), "h/" + hash, &id).ok()) return false;
  if (!s.ldb->Get(leveldb::ReadOptions(), "d/" + id, &json).ok()) return false;
  return static_cast<bool>(docdb::Uploadprocess::Decode(json, out));
}

Stores& Filled() {
  static std::unique_ptr<Stores> s = [] {
    auto st = NewStores();
    for (const auto& r : Records()) {
      (void)st->table.InsertOrUpdate(r);
      (void)RawInsertOrUpdate(*st, r);
    }
    return st;
  }();
  docdb::SetEngineDB(s->db);
  return *s;
}

void BM_TableInsertOrUpdate(benchmark::State& state) {
  const auto& records = Records();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = NewStores();
    state.ResumeTiming();
    for (const auto& r : records) {
      if (!s->table.InsertOrUpdate(r)) state.SkipWithError("insert failed");
    }
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_LevelDBPutWithHashKey(benchmark::State& state) {
  const auto& records = Records();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = NewStores();
    state.ResumeTiming();
    for (const auto& r : records) {
      if (!RawInsertOrUpdate(*s, r)) state.SkipWithError("put failed");
    }
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_TableFindByHash(benchmark::State& state) {
  const auto& records = Records();
  Stores& s = Filled();
  for (auto _ : state) {
    for (const auto& r : records) {
      auto got = s.table.FindByHash(r.Hash);
      if (!got || !*got) state.SkipWithError("lookup failed");
      benchmark::DoNotOptimize(got);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_LevelDBGetByHashKey(benchmark::State& state) {
  const auto& records = Records();
  Stores& s = Filled();
  for (auto _ : state) {
    for (const auto& r : records) {
      docdb::Uploadprocess out;
      if (!RawFindByHash(s, r.Hash, out)) state.SkipWithError("lookup failed");
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_TableInsertOrUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LevelDBPutWithHashKey)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TableFindByHash)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LevelDBGetByHashKey)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return zelb_bench::RunInterleaved(argc, argv); }
