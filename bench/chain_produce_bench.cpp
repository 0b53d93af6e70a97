// Block production by the only witness of a chain (BuildBlock: the
// previous block, the reward when a big group opens, packing 10,000
// pending pay transactions, the head's signature, the import of the own
// block with its store writes) beside its anchor: SHA3-256 of the same
// transactions' serialisations, one Ed25519 signature of the head's bytes
// and one raw LevelDB WriteBatch of the block's records.
//
// The pool is filled outside the timing before each build with 10,000
// payments that all fit the block. The senders alternate between two halves
// of the users: the previous block stays unconfirmed while the next one is
// built, and a sender with a payment in it has its later ones wait, so a
// build filled by the same senders would pack nothing. Reading the built
// block back for the anchor's inputs is outside the timing too.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <memory>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "keystore/adapter/sign.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "rive2duraz/engine/log.h"
#include "utils/hash.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/mining/production/block_production.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/tx/tx_load.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/rpc/limiter/limiter.h"

namespace {

namespace cfg = zelb_chain::config;
namespace mining = zelb_chain::mining;
using mining::testutil::ChainHarness;

constexpr int kTxs = 10'000;

class CoinbaseKeystore final : public keystore::adapter::testutil::StubKeystore {
 public:
  explicit CoinbaseKeystore(mining::testutil::TestKey k) : k_(std::move(k)) {}
  std::shared_ptr<keystore::adapter::AddressInfo> GetCoinbase() override {
    auto a = std::make_shared<keystore::adapter::AddressInfo>();
    a->Addr = k_.addr;
    a->Puk = k_.puk;
    return a;
  }
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByAddr(const mining::AddressCoin&, std::string_view) override {
    return keystore::adapter::KeysByAddr{.rand = {}, .prk = k_.prk, .puk = k_.puk};
  }
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByPuk(std::string_view, std::string_view) override {
    return keystore::adapter::KeysByAddr{.rand = {}, .prk = k_.prk, .puk = k_.puk};
  }

 private:
  mining::testutil::TestKey k_;
};

struct World {
  std::unique_ptr<ChainHarness> h;
  std::shared_ptr<mining::Producer> producer;
  utils::testutil::TempDir dir{"chain_produce_bench"};
  std::unique_ptr<leveldb::DB> raw;
  // The anchor's inputs, from the last block built.
  std::vector<std::string> serialised;
  std::string headBytes;
  std::vector<std::pair<std::string, std::string>> records;
  size_t packed = 0;
  int fills = 0;

  World() {
    rive2duraz::engine::Log().SetLevel(rive2duraz::engine::kLevelWarning);
    cfg::SettingsForTests().DisableSnapshot = true;
    // The pool's admission limiter never stands in the way.
    zelb_chain::rpc::limiter::SetRpcReqLimiter(std::make_shared<zelb_chain::rpc::limiter::ReqLimiter>(
        std::map<std::string, cfg::LimitConf>{{"default", {1'000'000'000, 1'000'000'000}}}));
    mining::testutil::HarnessOptions o;
    o.witnesses = 1;
    o.users = 2 * kTxs;
    o.realProduction = true;
    h = std::make_unique<ChainHarness>(o);
    h->Start();
    h->chain->SetSyncBlockFinish(true);
    mining::ProducerOptions po;
    po.Keystore = std::make_shared<CoinbaseKeystore>(h->witnesses[0]);
    // The harness's key stores take any password, but a witness signs nothing without one.
    cfg::SettingsForTests().Wallet_keystore_default_pwd = "bench pwd";
    po.Password = cfg::Settings().Wallet_keystore_default_pwd;
    producer = std::make_shared<mining::Producer>(std::move(po));
    producer->SetChain(h->chain.get());
    leveldb::Options lo;
    lo.create_if_missing = true;
    leveldb::DB* db = nullptr;
    if (!leveldb::DB::Open(lo, dir.Sub("raw"), &db).ok()) std::abort();
    raw.reset(db);
    // One build so that the anchor has a block's records.
    Fill();
    if (!Build() || !Capture()) std::abort();
  }

  // Every sender of one half pays the next user once.
  void Fill() {
    auto& pool = h->chain->GetTransactionManager();
    const int from = (fills++ % 2) * kTxs;
    for (int u = from; u < from + kTxs; ++u) {
      if (!pool.AddTx(h->Pay(u, 10, h->users[(u + 1) % (2 * kTxs)].addr))) std::abort();
    }
    pool.WaitChecked();
  }

  // The next slot of the schedule, at its time.
  mining::Witness* NextSlot() {
    mining::Witness* s = h->lastSlot->NextWitness;
    while (s && s->Group && s->Group->IsBuildGroup) s = s->NextWitness;
    if (s) h->now.store(s->CreateBlockTime * 1'000'000'000);
    return s;
  }

  bool Build() {
    mining::Witness* s = NextSlot();
    if (!s || !producer->BuildBlock(*s) || !s->Block) return false;
    h->lastSlot = s;
    h->lastHash = s->Block->Id;
    h->lastHeight = s->Block->Height;
    return true;
  }

  // The anchor's inputs from the block just built (not part of building
  // it), read from the store past the transaction cache, so that the next
  // build finds the cache as its own work left it.
  bool Capture() {
    auto full = h->lastSlot->Block->Load();
    if (!full) return false;
    packed = full->Tx.size();
    if (packed < kTxs) return false;
    serialised.clear();
    records.clear();
    for (const auto& id : full->Tx) {
      std::string key(cfg::DBKEY_Block_tx);
      key.append(id);
      auto tx = mining::LoadStoredTx(h->Stores(), id, key);
      if (!tx) return false;
      serialised.push_back((*tx)->Serialize());
      records.emplace_back(key, *(*tx)->Proto());
      std::string marker(cfg::DB_PRE_Tx_Not_Import);
      marker.append(id);
      records.emplace_back(marker, std::string());
    }
    headBytes = full->Serialize();
    std::string head(cfg::DBKEY_BlockHead);
    head.append(full->Hash);
    records.emplace_back(head, *full->Proto());
    return true;
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

void BM_BuildBlockOf10000Pays(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    state.PauseTiming();
    w.Fill();
    state.ResumeTiming();
    if (!w.Build()) {
      state.SkipWithError("build failed");
      break;
    }
    state.PauseTiming();
    const bool captured = w.Capture();
    state.ResumeTiming();
    if (!captured) {
      state.SkipWithError("block not loaded or short of the fill");
      break;
    }
  }
  state.counters["txs"] = double(w.packed);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w.packed));
}
BENCHMARK(BM_BuildBlockOf10000Pays)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Anchor: hashing the block's transactions, signing its head once and one
// raw batch of its records.
void BM_Sha3SignAndRawBatch(benchmark::State& state) {
  World& w = TheWorld();
  const std::string& prk = w.h->witnesses[0].prk;
  for (auto _ : state) {
    for (const auto& s : w.serialised) benchmark::DoNotOptimize(utils::Hash_SHA3_256(s));
    benchmark::DoNotOptimize(keystore::adapter::Sign(prk, w.headBytes));
    leveldb::WriteBatch batch;
    for (const auto& [k, v] : w.records) batch.Put(k, v);
    if (!w.raw->Write(leveldb::WriteOptions(), &batch).ok()) state.SkipWithError("write failed");
  }
  state.counters["txs"] = double(w.packed);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w.packed));
}
BENCHMARK(BM_Sha3SignAndRawBatch)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=6", "--benchmark_report_aggregates_only=true"});
}
