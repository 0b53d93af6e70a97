// The import of a received block of 100, 1,000 or 10,000 pay transactions
// beside its anchor, which verifies the block's signatures on as many
// threads as the import's own checks use: the processors the process may
// run on (two under taskset -c 0,1), the "cpus" counter on both.
//
// The import (AddBlockOther): its checks, the signatures of its
// transactions and heads, attaching it, counting the block two behind it
// (of the same size) into the ledger, and writing both stores out,
// snapshots disabled, on a chain of three witnesses. Its like-for-like
// anchor, BM_Ed25519VerifyAndRawBatchCpus: OpenSSL's bare Ed25519
// verification of the same signed byte strings under keys built once,
// spread over those threads, then one raw LevelDB WriteBatch of the records
// one such import writes. BM_Ed25519VerifyAndRawBatch, all on one thread,
// stays beside as the bare work on one core. Neither anchor decodes,
// attaches or counts anything.
//
// Each block is built and signed outside the timing, along the schedule;
// each run of a size first imports two blocks of it untimed, so that the
// block its imports count is of that size too.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <openssl/evp.h>

#include <map>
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

constexpr int kSizes[] = {100, 1000, 10000};
constexpr int kMostTxs = 10000;

// The anchor's inputs for one size: a block's signed bytes, and one
// import's records.
struct Anchor {
  std::vector<zelb_bench::SignedBytes> items;
  std::vector<std::pair<std::string, std::string>> records;
};

struct World {
  std::unique_ptr<ChainHarness> h;
  std::map<int, Anchor> anchors;
  utils::testutil::TempDir dir{"chain_import_bench"};
  std::unique_ptr<leveldb::DB> raw;

  World() {
    rive2duraz::engine::Log().SetLevel(rive2duraz::engine::kLevelWarning);
    mining::testutil::HarnessOptions o;
    o.users = kMostTxs;
    h = std::make_unique<ChainHarness>(o);
    h->Start();
    cfg::SettingsForTests().DisableSnapshot = true;
    for (int n : kSizes) {
      Import(NextBlock(n));
      Import(NextBlock(n));
      Probe(n);
    }
    leveldb::Options lo;
    lo.create_if_missing = true;
    leveldb::DB* db = nullptr;
    if (!leveldb::DB::Open(lo, dir.Sub("raw"), &db).ok()) std::abort();
    raw.reset(db);
  }

  // A probe import of n, after two of n, whose records stay in the
  // overlays: read them out, then write them as the import would have.
  void Probe(int n) {
    Anchor& a = anchors[n];
    cfg::SettingsForTests().DisableSnapshot = false;
    auto probe = NextBlock(n);
    if (!Import(probe)) std::abort();
    for (auto* store : {h->main_.get(), h->state_.get()}) {
      auto read = store->GetSnap().ForEachInRange(std::string(), std::string(64, '\xff'),
                                                  [&](std::string_view k, std::string_view v) {
                                                    a.records.emplace_back(std::string(k), std::string(v));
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
      a.records.emplace_back(key, *tx->Proto());
      std::string marker(cfg::DB_PRE_Tx_Not_Import);
      marker.append(tx->GetHash());
      a.records.emplace_back(marker, std::string());
    }
    std::string head(cfg::DBKEY_BlockHead);
    head.append(probe.BH.Hash);
    a.records.emplace_back(head, *probe.BH.Proto());
    cfg::SettingsForTests().DisableSnapshot = true;
    for (const auto& tx : probe.Txs) {
      auto* pay = dynamic_cast<mining::Tx_Pay*>(tx.get());
      if (!pay) continue;
      a.items.push_back({*pay->GetWaitSign(0), pay->Vin[0].Sign,
                         EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, zelb_bench::Bytes(pay->Vin[0].Puk), 32)});
    }
  }

  // The next block of n along the schedule: each of the first n users pays
  // the next one.
  mining::BlockHeadVO NextBlock(int n) {
    std::vector<mining::TxItrPtr> txs;
    txs.reserve(n);
    for (int u = 0; u < n; ++u) txs.push_back(h->Pay(u, 10, h->users[(u + 1) % n].addr));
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

void BM_ImportBlockOfPays(benchmark::State& state) {
  World& w = TheWorld();
  const int n = static_cast<int>(state.range(0));
  // The blocks the timed imports count are of n as well.
  for (int k = 0; k < 2; ++k) {
    if (!w.Import(w.NextBlock(n))) {
      state.SkipWithError("untimed import refused");
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto b = w.NextBlock(n);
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
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["cpus"] = mining::ChainCpuCount();
}
BENCHMARK(BM_ImportBlockOfPays)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_ImportBlockOfPays)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Anchor: the verification alone of a block's signed bytes on `threads`
// threads, and one raw batch of one import's records.
void VerifyAndRawBatch(benchmark::State& state, unsigned threads) {
  World& w = TheWorld();
  const int n = static_cast<int>(state.range(0));
  const Anchor& a = w.anchors.at(n);
  for (auto _ : state) {
    if (!zelb_bench::VerifyAll(a.items, threads)) state.SkipWithError("refused");
    leveldb::WriteBatch batch;
    for (const auto& [k, v] : a.records) batch.Put(k, v);
    if (!w.raw->Write(leveldb::WriteOptions(), &batch).ok()) state.SkipWithError("write failed");
  }
  state.counters["records"] = double(a.records.size());
  state.counters["cpus"] = threads;
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Ed25519VerifyAndRawBatch(benchmark::State& state) { VerifyAndRawBatch(state, 1); }
BENCHMARK(BM_Ed25519VerifyAndRawBatch)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_Ed25519VerifyAndRawBatch)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Ed25519VerifyAndRawBatchCpus(benchmark::State& state) {
  VerifyAndRawBatch(state, zelb_bench::AllowedCpus());
}
BENCHMARK(BM_Ed25519VerifyAndRawBatchCpus)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_Ed25519VerifyAndRawBatchCpus)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=6", "--benchmark_report_aggregates_only=true"});
}
