// The host state store's Commit against raw LevelDB on the same records:
// 1,000 changed accounts (a balance and four slots each) committed and
// written out of both stores' overlays, beside one raw WriteBatch of the
// same balance, nonce and record pairs (the records encoded in the timed
// loop on both sides) and the contract count, on fresh stores. Compare wall
// times: Commit may write on pool threads, which CPU time leaves out;
// commit_ms is the Commit part of ours.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "utils/codec.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/common/evmutils/tools.h"
#include "zelb_chain/evm/storage/state.h"

namespace {

using utils::testutil::TempDir;
namespace cl = zelb_chain::db::leveldb;
namespace cfg = zelb_chain::config;
namespace st = zelb_chain::evm::storage;
using st::Int;

constexpr int kAccounts = 1'000;
constexpr int kSlots = 4;

st::AddressCoin Account(int i) {
  std::string h(20, '\0');
  h[16] = static_cast<char>(i >> 8);
  h[17] = static_cast<char>(i);
  h[19] = 1;
  return zelb_chain::evm::common::evmutils::AddressToAddressCoin(h);
}

// The accounts' changes, made on a store over the process-wide handles.
void Change(st::Storage& s) {
  for (int i = 0; i < kAccounts; ++i) {
    const st::AddressCoin a = Account(i);
    s.AddBalance(a, Int::FromUint64(1'000 + i));
    for (int k = 0; k < kSlots; ++k) s.Store(a, st::SlotBytes(Int::FromUint64(k)), Int::FromUint64(i * 7 + k + 1));
  }
}

struct Stores {
  TempDir dir;
  std::unique_ptr<cl::LevelDB> main, state;
  Stores() {
    main = std::move(cl::LevelDB::Open(dir.Sub("data")).value());
    state = std::move(cl::LevelDB::Open(dir.Sub("temp")).value());
    zelb_chain::db::LevelDB = main.get();
    zelb_chain::db::LevelTempDB = state.get();
  }
  ~Stores() {
    zelb_chain::db::LevelDB = nullptr;
    zelb_chain::db::LevelTempDB = nullptr;
  }
};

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

void BM_Commit_HostStore(benchmark::State& state) {
  double commitNs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto stores = std::make_unique<Stores>();
    auto s = std::make_unique<st::Storage>(zelb_chain::db::Stores{stores->main.get(), stores->state.get()});
    Change(*s);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    s->Commit();
    commitNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    if (!stores->state->StoreSnap({}, cl::Emptying::AfterSuccess) ||
        !stores->main->StoreSnap({}, cl::Emptying::AfterSuccess)) {
      state.SkipWithError("write-out failed");
    }
    state.PauseTiming();
    s.reset();
    stores.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAccounts);
  state.counters["commit_ms"] = commitNs / 1e6 / state.iterations();
}

// The same records by hand: what Commit leaves in the stores.
void BM_Commit_RawWriteBatch(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<st::StateObject> objs;
    {
      Stores stores;  // the records as the host store holds them
      st::Storage s(zelb_chain::db::Stores{stores.main.get(), stores.state.get()});
      Change(s);
      for (int i = 0; i < kAccounts; ++i) objs.push_back(*s.GetCacheObj(Account(i)));
    }
    auto dir = std::make_unique<TempDir>();
    auto stateDb = std::make_unique<RawDb>(dir->Sub("temp"));
    auto mainDb = std::make_unique<RawDb>(dir->Sub("data"));
    auto batch = std::make_unique<leveldb::WriteBatch>();
    auto count = std::make_unique<leveldb::WriteBatch>();
    state.ResumeTiming();
    for (const auto& o : objs) {
      const std::string& a = o.GetAddress();
      batch->Put(cl::EncodeKVKey(std::string(cfg::DBKEY_addr_value) + a), utils::Uint64ToBytes(o.Balance));
      batch->Put(cl::EncodeKVKey(std::string(cfg::DBKEY_addr_nonce) + a), Int::FromUint64(o.Nonce).Bytes());
      batch->Put(cl::EncodeKVKey(std::string(cfg::DBKEY_CONTRACT_OBJECT) + a), o.Marshal());
    }
    count->Put(cl::EncodeKVKey(cfg::EFFECTIVE_contract_count), "");
    if (!stateDb->db->Write(leveldb::WriteOptions(), batch.get()).ok() ||
        !mainDb->db->Write(leveldb::WriteOptions(), count.get()).ok()) {
      state.SkipWithError("write failed");
    }
    state.PauseTiming();
    batch.reset();
    count.reset();
    stateDb.reset();
    mainDb.reset();
    dir.reset();
    objs.clear();
    objs.shrink_to_fit();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAccounts);
}

BENCHMARK(BM_Commit_HostStore)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Commit_RawWriteBatch)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  // Fixed heap thresholds, so neither side's figure depends on which one
  // warmed the heap first.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  zelb_chain::config::SetAddrPre("IM");
  zelb_chain::db::Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
