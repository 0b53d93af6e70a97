// The import of a received block of 1,000 pay transactions (AddBlockOther:
// its checks, the signatures of its transactions and heads, attaching it,
// counting the block two behind it into the ledger, and writing both stores
// out, snapshots disabled) on a chain of three witnesses, beside its
// anchor: OpenSSL's bare Ed25519 verification of the same 1,000 signed
// byte strings under keys built once, plus one raw LevelDB WriteBatch of
// the records one such import writes.
//
// Each block is built and signed outside the timing, along the schedule.
//
// The import checks signatures on every processor the process may use
// (two under taskset -c 0,1), so its like-for-like anchor,
// BM_Ed25519VerifyAndRawBatchCpus, spreads the verification over the same
// number of threads (the "cpus" counter on both) before its one batch.
// BM_Ed25519VerifyAndRawBatch, all on one thread, stays beside as the bare
// work on one core. Neither anchor decodes, attaches or counts anything.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ed25519_anchor.h"
#include "interleaved_main.h"
#include "rive2duraz/engine/log.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/leveldb/snap.h"
#include "zelb_chain/mining/testing/chain_harness.h"

namespace {

namespace cfg = zelb_chain::config;
namespace mining = zelb_chain::mining;
using mining::testutil::ChainHarness;

constexpr int kTxs = 1000;

struct World {
  std::unique_ptr<ChainHarness> h;
  // The anchor's inputs: a block's signed bytes, and one import's records.
  std::vector<zelb_bench::SignedBytes> items;
  std::vector<std::pair<std::string, std::string>> records;
  utils::testutil::TempDir dir{"chain_import_bench"};
  std::unique_ptr<leveldb::DB> raw;

  World() {
    rive2duraz::engine::Log().SetLevel(rive2duraz::engine::kLevelWarning);
    mining::testutil::HarnessOptions o;
    o.users = kTxs;
    h = std::make_unique<ChainHarness>(o);
    h->Start();
    cfg::SettingsForTests().DisableSnapshot = true;
    for (int i = 0; i < 3; ++i) Import(NextBlock());
    // A probe import whose records stay in the overlays: read them out,
    // then write them as the import would have.
    cfg::SettingsForTests().DisableSnapshot = false;
    auto probe = NextBlock();
    Import(probe);
    for (auto* store : {h->main_.get(), h->state_.get()}) {
      auto read = store->GetSnap().ForEachInRange(std::string(), std::string(64, '\xff'),
                                                  [&](std::string_view k, std::string_view v) {
                                                    records.emplace_back(std::string(k), std::string(v));
                                                  });
      // A part read would measure a smaller write than the import's.
      if (!read) std::abort();
      (void)store->StoreSnap({}, zelb_chain::db::leveldb::Emptying::AfterSuccess);
    }
    // The records the import commits at once: the block's transactions,
    // their not-imported markers and the head.
    for (const auto& tx : probe.Txs) {
      std::string key(cfg::DBKEY_Block_tx);
      key.append(tx->GetHash());
      records.emplace_back(key, *tx->Proto());
      std::string marker(cfg::DB_PRE_Tx_Not_Import);
      marker.append(tx->GetHash());
      records.emplace_back(marker, std::string());
    }
    std::string head(cfg::DBKEY_BlockHead);
    head.append(probe.BH.Hash);
    records.emplace_back(head, *probe.BH.Proto());
    cfg::SettingsForTests().DisableSnapshot = true;
    for (const auto& tx : probe.Txs) {
      auto* pay = dynamic_cast<mining::Tx_Pay*>(tx.get());
      if (!pay) continue;
      items.push_back({*pay->GetWaitSign(0), pay->Vin[0].Sign,
                       EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, zelb_bench::Bytes(pay->Vin[0].Puk), 32)});
    }
    leveldb::Options lo;
    lo.create_if_missing = true;
    leveldb::DB* db = nullptr;
    if (!leveldb::DB::Open(lo, dir.Sub("raw"), &db).ok()) std::abort();
    raw.reset(db);
  }

  // The next block along the schedule: every user pays the next one.
  mining::BlockHeadVO NextBlock() {
    std::vector<mining::TxItrPtr> txs;
    txs.reserve(kTxs);
    for (int u = 0; u < kTxs; ++u) txs.push_back(h->Pay(u, 10, h->users[(u + 1) % kTxs].addr));
    auto spec = h->Next(std::move(txs));
    slot = spec.slot;
    return h->Build(spec);
  }
  bool Import(const mining::BlockHeadVO& b) {
    auto st = h->ImportBuilt(b, slot);
    h->imported.clear();
    return st.has_value();
  }
  mining::Witness* slot = nullptr;
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

void BM_ImportBlockOf1000Pays(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    state.PauseTiming();
    auto b = w.NextBlock();
    w.h->now.store(b.BH.Time * 1'000'000'000);
    mining::Witness* slot = w.slot;
    state.ResumeTiming();
    auto st = w.h->chain->AddBlockOther(std::move(b));
    state.PauseTiming();
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    // Move the schedule's cursor as ImportBuilt does.
    w.h->lastSlot = slot;
    w.h->lastHash = slot->Block->Id;
    w.h->lastHeight = slot->Block->Height;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTxs);
  state.counters["cpus"] = mining::ChainCpuCount();
}
BENCHMARK(BM_ImportBlockOf1000Pays)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// Anchor: the verification alone of a block's signed bytes on `threads`
// threads, and one raw batch of one import's records.
void VerifyAndRawBatch(benchmark::State& state, unsigned threads) {
  World& w = TheWorld();
  for (auto _ : state) {
    if (!zelb_bench::VerifyAll(w.items, threads)) state.SkipWithError("refused");
    leveldb::WriteBatch batch;
    for (const auto& [k, v] : w.records) batch.Put(k, v);
    if (!w.raw->Write(leveldb::WriteOptions(), &batch).ok()) state.SkipWithError("write failed");
  }
  state.counters["records"] = double(w.records.size());
  state.counters["cpus"] = threads;
  state.SetItemsProcessed(state.iterations() * kTxs);
}

void BM_Ed25519VerifyAndRawBatch(benchmark::State& state) { VerifyAndRawBatch(state, 1); }
BENCHMARK(BM_Ed25519VerifyAndRawBatch)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_Ed25519VerifyAndRawBatchCpus(benchmark::State& state) {
  VerifyAndRawBatch(state, zelb_bench::AllowedCpus());
}
BENCHMARK(BM_Ed25519VerifyAndRawBatchCpus)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=6", "--benchmark_report_aggregates_only=true"});
}
