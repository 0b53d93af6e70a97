// The ledger's balance counting of one block against raw LevelDB on the same
// data: CountBalancesNew of a block of 10,000 pay transactions (10,000
// senders paying 10,000 other addresses, both sides' balances stored and
// written out beforehand) beside raw DB::Get of the same 20,000 stored keys
// and one WriteBatch of their new values, in the same run.
//
// Two pairs, each timing the write-out the same way on both sides:
// BM_CountBalancesNew_Chain (the count; its write-out of the pending
// writes runs with the timing paused) beside BM_CountBalancesNewNoWrite_Raw
// (the Gets and the filled batch; its Write paused), and
// BM_CountBalancesNewWriteOut_Chain (count and write-out timed) beside
// BM_CountBalancesNew_Raw (Gets, batch and Write timed). The anchor writes
// the balances only; our write-out carries the senders' nonces too.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <malloc.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keystore/adapter/crypto/address_coin.h"
#include "utils/codec.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/db/leveldb/leveldb.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger_steps.h"
#include "zelb_chain/mining/tx/tx_pay.h"

namespace {

using utils::testutil::TempDir;
namespace cfg = zelb_chain::config;
namespace cl = zelb_chain::db::leveldb;
namespace mining = zelb_chain::mining;

constexpr int kTxs = 10'000;
constexpr uint64_t kStart = 1'000'000'000;

std::string Puk(uint64_t n) {
  std::string p(32, '\x5a');
  std::string b = utils::Uint64ToBytes(n);
  std::copy(b.begin(), b.end(), p.begin());
  return p;
}

std::string Receiver(uint64_t n) { return keystore::adapter::crypto::BuildAddr("IM", Puk(kTxs + n)).Bytes(); }

// Glibc's defaults move their thresholds with what the heap saw first, so
// whichever side ran first would set the other's allocation costs.
void FixHeap() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

struct Block {
  mining::BlockHeadVO bhvo;
  std::vector<std::string> senders, receivers;
  Block() {
    bhvo.BH.Height = 100;
    for (uint64_t i = 0; i < kTxs; ++i) {
      auto tx = std::make_shared<mining::Tx_Pay>();
      mining::Vin in;
      in.Puk = Puk(i);
      in.Nonce = 1;
      tx->Vin.push_back(in);
      tx->Vin_total = 1;
      mining::Vout o;
      o.Address = keystore::adapter::crypto::AddressCoin(Receiver(i));
      o.Value = 3;
      tx->Vout.push_back(o);
      tx->Vout_total = 1;
      tx->Gas = 1;
      tx->BuildHash();
      senders.push_back(tx->Vin[0].GetPukToAddr().Bytes());
      receivers.push_back(Receiver(i));
      bhvo.Txs.push_back(std::move(tx));
    }
  }
};

Block& TheBlock() {
  static Block* b = new Block();
  return *b;
}

void BM_CountBalancesNew_Chain(benchmark::State& state) {
  FixHeap();
  cfg::SetAddrPre("IM");
  Block& b = TheBlock();
  TempDir dir;
  auto main = std::move(cl::LevelDB::Open(dir.Sub("data")).value());
  auto temp = std::move(cl::LevelDB::Open(dir.Sub("temp")).value());
  zelb_chain::db::LevelDB = main.get();
  zelb_chain::db::LevelTempDB = temp.get();
  std::map<std::string, uint64_t> start;
  for (int i = 0; i < kTxs; ++i) {
    start[b.senders[i]] = kStart;
    start[b.receivers[i]] = kStart;
  }
  (void)zelb_chain::db::SetNotSpendBalances(zelb_chain::db::ProcessStores(), start);
  (void)temp->StoreSnap({}, cl::Emptying::AfterSuccess);
  mining::BalanceManager bm{mining::NewLedgerSteps()};
  bm.Chain().Stores = {main.get(), temp.get()};
  for (auto _ : state) {
    if (!bm.CountBalancesNew(b.bhvo)) state.SkipWithError("count failed");
    // The next round reads the store again, not the pending writes.
    state.PauseTiming();
    (void)temp->StoreSnap({}, cl::Emptying::AfterSuccess);
    state.ResumeTiming();
  }
  zelb_chain::db::LevelDB = nullptr;
  zelb_chain::db::LevelTempDB = nullptr;
  state.SetItemsProcessed(state.iterations() * kTxs);
}

// Gets and a batch of the new values into raw LevelDB, the batch written
// with the timing paused or not.
void RawCount(benchmark::State& state, bool timeWrite) {
  FixHeap();
  Block& b = TheBlock();
  TempDir dir;
  std::unique_ptr<const leveldb::FilterPolicy> filter(leveldb::NewBloomFilterPolicy(cl::defaultFilterBits));
  leveldb::Options o;
  o.create_if_missing = true;
  o.filter_policy = filter.get();
  leveldb::DB* p = nullptr;
  if (!leveldb::DB::Open(o, dir.Sub("raw"), &p).ok()) {
    state.SkipWithError("open failed");
    return;
  }
  std::unique_ptr<leveldb::DB> db(p);
  // The same stored keys as the ledger's.
  std::vector<std::string> keys;
  for (int i = 0; i < kTxs; ++i) {
    keys.push_back(cl::EncodeKVKey(std::string(cfg::DBKEY_addr_value) + b.senders[i]));
    keys.push_back(cl::EncodeKVKey(std::string(cfg::DBKEY_addr_value) + b.receivers[i]));
  }
  {
    leveldb::WriteBatch init;
    for (const auto& k : keys) init.Put(k, utils::Uint64ToBytes(kStart));
    (void)db->Write(leveldb::WriteOptions(), &init);
  }
  std::string v;
  for (auto _ : state) {
    leveldb::WriteBatch batch;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!db->Get(leveldb::ReadOptions(), keys[i], &v).ok()) v.clear();
      uint64_t bal = utils::BytesToUint64(v);
      batch.Put(keys[i], utils::Uint64ToBytes(i % 2 == 0 ? bal - 4 : bal + 3));
    }
    if (!timeWrite) state.PauseTiming();
    if (!db->Write(leveldb::WriteOptions(), &batch).ok()) state.SkipWithError("write failed");
    if (!timeWrite) state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTxs);
}

void BM_CountBalancesNew_Raw(benchmark::State& state) { RawCount(state, true); }
void BM_CountBalancesNewNoWrite_Raw(benchmark::State& state) { RawCount(state, false); }

// The same with the write-out of the pending writes (balances and nonces)
// timed too.
void BM_CountBalancesNewWriteOut_Chain(benchmark::State& state) {
  FixHeap();
  cfg::SetAddrPre("IM");
  Block& b = TheBlock();
  TempDir dir;
  auto main = std::move(cl::LevelDB::Open(dir.Sub("data")).value());
  auto temp = std::move(cl::LevelDB::Open(dir.Sub("temp")).value());
  zelb_chain::db::LevelDB = main.get();
  zelb_chain::db::LevelTempDB = temp.get();
  std::map<std::string, uint64_t> start;
  for (int i = 0; i < kTxs; ++i) {
    start[b.senders[i]] = kStart;
    start[b.receivers[i]] = kStart;
  }
  (void)zelb_chain::db::SetNotSpendBalances(zelb_chain::db::ProcessStores(), start);
  (void)temp->StoreSnap({}, cl::Emptying::AfterSuccess);
  mining::BalanceManager bm{mining::NewLedgerSteps()};
  bm.Chain().Stores = {main.get(), temp.get()};
  for (auto _ : state) {
    if (!bm.CountBalancesNew(b.bhvo)) state.SkipWithError("count failed");
    (void)temp->StoreSnap({}, cl::Emptying::AfterSuccess);
  }
  zelb_chain::db::LevelDB = nullptr;
  zelb_chain::db::LevelTempDB = nullptr;
  state.SetItemsProcessed(state.iterations() * kTxs);
}

BENCHMARK(BM_CountBalancesNew_Chain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountBalancesNewNoWrite_Raw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountBalancesNew_Raw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountBalancesNewWriteOut_Chain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
