// A committing L2 contract run against raw LevelDB: the call stores 100
// slots and emits one log; the runner commits the host store and records
// the gas used and the event. The raw side writes the same keys and values
// (taken from one run of ours) in one WriteBatch per store. Both on
// stores in a temporary folder, each iteration on fresh stores with the
// contract deployed.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interleaved_main.h"

#include "utils/testing/temp_dir.h"
#include "zelb_l2/l2_chain/config/config.h"
#include "zelb_l2/l2_chain/db/db.h"
#include "zelb_l2/l2_chain/evm/common/evmutils/tools.h"
#include "zelb_l2/l2_chain/evm/vm_run.h"

namespace {

using utils::testutil::TempDir;
namespace l2 = zelb_l2::l2_chain;
using l2::db::leveldb::LevelDB;
using l2::evm::AddressCoin;
using l2::evm::Int;

// Must stay at or below 255, since Runtime pushes each slot number as a single byte.
constexpr int kSlots = 100;

AddressCoin Addr(uint8_t tag) {
  std::string h(20, '\0');
  h[0] = '\x11';
  h[19] = static_cast<char>(tag);
  return l2::evm::common::evmutils::AddressToAddressCoin(h);
}

// slot i := i + 1000 for i in 1..100, LOG1 of 32 bytes, STOP.
std::string Runtime() {
  std::string c;
  for (int i = 1; i <= kSlots; ++i) {
    const int v = i + 1000;
    // PUSH2 value, PUSH1 slot, SSTORE: six bytes per slot. For i = 1 the value is 1001 = 0x03e9,
    // giving 61 03 e9 60 01 55.
    c += std::string{'\x61', static_cast<char>(v >> 8), static_cast<char>(v & 0xff), '\x60', static_cast<char>(i),
                     '\x55'};
  }
  // The topic is pushed first, then size 32, then offset 0, because LOG1 pops them in the opposite
  // order. The code never writes memory, so the logged data is 32 zero bytes. With these 39 bytes
  // the runtime is 639 bytes long.
  c += '\x7f' + std::string(32, '\x42') + std::string{'\x60', '\x20', '\x60', '\x00', '\xa1', '\x00'};
  return c;
}

// Code that returns `runtime` from memory, with two more bytes: deployed.
std::string Deployer(const std::string& runtime) {
  std::string c;
  for (size_t o = 0; o < runtime.size(); o += 32) {
    std::string chunk = runtime.substr(o, 32);
    // PUSH32 takes exactly 32 bytes, so a short last chunk is padded; otherwise it would swallow
    // the opcodes that follow. For 639 bytes the 20th chunk starts at 608 and holds 31 bytes plus
    // one zero.
    chunk.resize(32, '\0');
    c += '\x7f' + chunk + std::string{'\x61', static_cast<char>(o >> 8), static_cast<char>(o & 0xff), '\x52'};
  }
  // RETURN gets the true length, 639 = 0x027f, from offset 0, so the padding is not part of the
  // deployed code.
  c += std::string{'\x61', static_cast<char>(runtime.size() >> 8), static_cast<char>(runtime.size() & 0xff), '\x60',
                   '\x00', '\xf3', '\x00', '\x00'};
  return c;
}

// Points the global database handles at its own two stores, so only one instance may be live at a
// time. dir is declared first and so destroyed last, after both stores have closed.
struct Stores {
  TempDir dir{"l2runbench"};
  std::unique_ptr<LevelDB> main, state;
  Stores() {
    l2::config::Init();
    main = std::move(LevelDB::Open(dir.Sub("data")).value());
    state = std::move(LevelDB::Open(dir.Sub("temp")).value());
    l2::db::Database = main.get();
    l2::db::LevelTempDB = state.get();
  }
  ~Stores() {
    l2::db::Database = nullptr;
    l2::db::LevelTempDB = nullptr;
  }
};

l2::evm::VmRun Runner(const AddressCoin& to, std::string tx) {
  l2::evm::VmRun r;
  r.from = Addr(0xCC);
  r.to = to;
  r.txHash = std::move(tx);
  l2::evm::Block b;
  b.Number = Int::FromUint64(5);
  b.Hash = Int::FromUint64(0xabcd);
  r.block = b;
  r.SetStorage(std::nullopt);
  return r;
}

// Handed out by pointer, so the destructor, which clears the global handles, runs only when the
// caller lets go.
std::unique_ptr<Stores> Deployed() {
  auto s = std::make_unique<Stores>();
  auto r = Runner(Addr(1), "deploy");
  (void)r.Run(Deployer(Runtime()), 10'000'000, 1, 0, true);
  return s;
}

std::map<std::string, std::string> All(LevelDB& s) {
  std::map<std::string, std::string> out;
  auto it = s.NewIterator2();
  for (bool ok = it.First(); ok; ok = it.Next()) out[std::string(it.Key())] = std::string(it.Value());
  return out;
}

// What one committing call writes, per store.
struct Written {
  std::map<std::string, std::string> main, state;
};

// Snapshots both stores after deployment, makes one call and keeps the keys that are new or hold
// another value. Deployment records thus stay out. The transaction hash is the one
// BM_Run_Committing uses.
Written WhatOneRunWrites() {
  auto s = Deployed();
  const auto m0 = All(*s->main), s0 = All(*s->state);
  auto r = Runner(Addr(1), std::string(32, '\x5a'));
  (void)r.Run("", 10'000'000, 1, 0, false);
  Written w;
  for (auto& [k, v] : All(*s->main)) {
    if (auto it = m0.find(k); it == m0.end() || it->second != v) w.main[k] = v;
  }
  for (auto& [k, v] : All(*s->state)) {
    if (auto it = s0.find(k); it == s0.end() || it->second != v) w.state[k] = v;
  }
  return w;
}

void BM_Run_Committing(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = Deployed();
    auto r = Runner(Addr(1), std::string(32, '\x5a'));
    state.ResumeTiming();
    auto got = r.Run("", 10'000'000, 1, 0, false);
    // Runtime logs exactly once, so any other event count means the call did not do the work being
    // timed.
    if (!got || got->events.size() != 1) state.SkipWithError("run failed");
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
}

struct RawDb {
  // Declared before db so that it outlives it: LevelDB keeps the bare pointer and does not own the
  // policy.
  std::unique_ptr<const leveldb::FilterPolicy> filter{leveldb::NewBloomFilterPolicy(10)};
  std::unique_ptr<leveldb::DB> db;
  explicit RawDb(const std::string& path) {
    leveldb::Options o;
    o.create_if_missing = true;
    o.filter_policy = filter.get();
    leveldb::DB* p = nullptr;
    if (leveldb::DB::Open(o, path, &p).ok()) db.reset(p);
  }
};

void BM_Run_RawWriteBatch(benchmark::State& state) {
  const Written w = WhatOneRunWrites();
  // Each slot should leave its own state record, so fewer than 100 means the recorded run is no
  // fair workload.
  if (w.state.size() < kSlots || w.main.empty()) state.SkipWithError("unexpected records");
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<TempDir>("l2rawbench");
    auto mainDb = std::make_unique<RawDb>(dir->Sub("data"));
    auto stateDb = std::make_unique<RawDb>(dir->Sub("temp"));
    state.ResumeTiming();
    // Filling the batches is timed along with the writes. The default WriteOptions do not sync to
    // disk.
    leveldb::WriteBatch sb, mb;
    for (const auto& [k, v] : w.state) sb.Put(k, v);
    for (const auto& [k, v] : w.main) mb.Put(k, v);
    if (!stateDb->db->Write(leveldb::WriteOptions(), &sb).ok() || !mainDb->db->Write(leveldb::WriteOptions(), &mb).ok()) {
      state.SkipWithError("write failed");
    }
    state.PauseTiming();
    // Both databases close before their folder is removed, all outside the timing.
    mainDb.reset();
    stateDb.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(w.state.size() + w.main.size());
}

// v must not be empty, as the result of min_element is dereferenced.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_Run_Committing)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Min);
BENCHMARK(BM_Run_RawWriteBatch)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Min);

}  // namespace

int main(int argc, char** argv) {
  // The twelve repetitions supply the values that Min reduces; only the aggregates are printed.
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=12", "--benchmark_report_aggregates_only=true"});
}
