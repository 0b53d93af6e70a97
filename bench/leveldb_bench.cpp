// The wrapper's plain and map reads and writes against raw LevelDB Put/Get of
// the same built keys and values on the wrapper's own handle. Each write case
// gets a fresh store in a temporary directory; stores grow and compact as
// they are written, so compare runs made with repetitions. The read cases of
// one kind and value size read one store, filled once, so a read and its
// anchor walk the same memory. Cases run in random order (main below).
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "utils/leveldb_store.h"

namespace {

constexpr int kKeys = 10000;
constexpr const char* kMap = "members";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path() / "leveldb_bench.XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<std::string> Ids() {
  std::vector<std::string> ids;
  for (int i = 0; i < kKeys; ++i) ids.push_back("id-" + std::to_string(1000000 + i));
  return ids;
}

const std::string& Value(std::size_t size) {
  static std::string v;
  if (v.size() != size) v.assign(size, 'v');
  return v;
}

std::unique_ptr<utils::LevelDB> Open(const TempDir& dir) {
  auto db = utils::CreateLevelDB(dir.Sub("store"));
  if (!db) return nullptr;
  return std::move(*db);
}

// The keys the wrapper writes for ids: plain entries, or members of one map.
std::vector<std::string> BuiltKeys(bool map) {
  std::vector<std::string> keys;
  for (const auto& id : Ids()) keys.push_back(map ? *utils::LeveldbMapKey(kMap, id) : *utils::LeveldbPlainKey(id));
  return keys;
}

// Writes: the wrapper builds the key, checks the value and takes its write
// lock; raw Put gets the same key already built.
void WrapperWrite(benchmark::State& state, bool map) {
  TempDir dir;
  auto db = Open(dir);
  const auto ids = Ids();
  const auto& value = Value(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& id = ids[i++ % ids.size()];
    if (!(map ? db->SaveMap(kMap, id, value) : db->Save(id, value))) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void RawWrite(benchmark::State& state, bool map) {
  TempDir dir;
  auto db = Open(dir);
  const auto keys = BuiltKeys(map);
  const auto& value = Value(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    if (!db->GetDB()->Put(leveldb::WriteOptions(), keys[i++ % keys.size()], value).ok()) {
      state.SkipWithError("put failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A filled store for reads: plain entries or members of one map, values of
// one size. Kept for the whole run and shared by the read cases.
utils::LevelDB& FilledStore(bool map, std::size_t size) {
  struct Filled {
    TempDir dir;
    std::unique_ptr<utils::LevelDB> db;
  };
  static std::map<std::pair<bool, std::size_t>, std::unique_ptr<Filled>> stores;
  auto& slot = stores[{map, size}];
  if (!slot) {
    slot = std::make_unique<Filled>();
    slot->db = Open(slot->dir);
    for (const auto& key : BuiltKeys(map)) (void)slot->db->GetDB()->Put(leveldb::WriteOptions(), key, Value(size));
  }
  return *slot->db;
}

// Find returns a fresh string per read, as does its anchor RawGetFresh;
// FindInto and raw Get reuse one buffer.
void WrapperReadInto(benchmark::State& state) {
  auto& db = FilledStore(false, state.range(0));
  const auto ids = Ids();
  std::size_t i = 0;
  std::string v;
  for (auto _ : state) {
    if (!db.FindInto(ids[i++ % ids.size()], v)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void WrapperRead(benchmark::State& state, bool map) {
  auto& db = FilledStore(map, state.range(0));
  const auto ids = Ids();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& id = ids[i++ % ids.size()];
    auto v = map ? db.FindMap(kMap, id) : db.Find(id);
    if (!v) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void RawRead(benchmark::State& state, bool map) {
  auto& db = FilledStore(map, state.range(0));
  const auto keys = BuiltKeys(map);
  std::size_t i = 0;
  std::string v;
  for (auto _ : state) {
    if (!db.GetDB()->Get(leveldb::ReadOptions(), keys[i++ % keys.size()], &v).ok()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// Raw Get into a fresh string per read: the value a caller keeps, as Find
// hands back.
void RawReadFresh(benchmark::State& state) {
  auto& db = FilledStore(false, state.range(0));
  const auto keys = BuiltKeys(false);
  std::size_t i = 0;
  for (auto _ : state) {
    std::string v;
    if (!db.GetDB()->Get(leveldb::ReadOptions(), keys[i++ % keys.size()], &v).ok()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WrapperSave(benchmark::State& state) { WrapperWrite(state, false); }
void BM_RawPut(benchmark::State& state) { RawWrite(state, false); }
void BM_WrapperFind(benchmark::State& state) { WrapperRead(state, false); }
void BM_WrapperFindInto(benchmark::State& state) { WrapperReadInto(state); }
void BM_RawGet(benchmark::State& state) { RawRead(state, false); }
void BM_RawGetFresh(benchmark::State& state) { RawReadFresh(state); }
void BM_WrapperSaveMap(benchmark::State& state) { WrapperWrite(state, true); }
void BM_RawPutMapKey(benchmark::State& state) { RawWrite(state, true); }
void BM_WrapperFindMap(benchmark::State& state) { WrapperRead(state, true); }
void BM_RawGetMapKey(benchmark::State& state) { RawRead(state, true); }

BENCHMARK(BM_WrapperSave)->Arg(100)->Arg(4096);
BENCHMARK(BM_RawPut)->Arg(100)->Arg(4096);
BENCHMARK(BM_WrapperFind)->Arg(100)->Arg(4096);
BENCHMARK(BM_WrapperFindInto)->Arg(100)->Arg(4096);
BENCHMARK(BM_RawGet)->Arg(100)->Arg(4096);
BENCHMARK(BM_RawGetFresh)->Arg(100)->Arg(4096);
BENCHMARK(BM_WrapperSaveMap)->Arg(100)->Arg(4096);
BENCHMARK(BM_RawPutMapKey)->Arg(100)->Arg(4096);
BENCHMARK(BM_WrapperFindMap)->Arg(100)->Arg(4096);
BENCHMARK(BM_RawGetMapKey)->Arg(100)->Arg(4096);

}  // namespace

int main(int argc, char** argv) { return zelb_bench::RunInterleaved(argc, argv); }
