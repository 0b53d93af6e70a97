// NFT counting of one block against raw LevelDB: countNFT of 10,000 mints
// (each an owner's set entry and an owner record in the state store's
// overlay), written out by one StoreSnap, beside one raw WriteBatch of the
// same 20,000 stored records on a fresh store with the same Bloom filter.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <memory>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "keystore/adapter/crypto/address_coin.h"
#include "utils/codec.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger_steps.h"
#include "zelb_chain/mining/tx/tx_nft.h"

namespace {

using utils::testutil::TempDir;
namespace cfg = zelb_chain::config;
namespace cl = zelb_chain::db::leveldb;
namespace mining = zelb_chain::mining;

constexpr int kMints = 10'000;
// The owners take the mints in turn, so each one gets 10,000 / 100 = 100 tokens: mints 0, 100, 200
// and so on go to owner 0.
constexpr int kOwners = 100;

struct Mints {
  std::vector<mining::AddressCoin> owners;
  mining::BlockHeadVO block;
  Mints() {
    for (int k = 0; k < kOwners; ++k) {
      std::string puk(32, '\x33');
      // The bytes of k overwrite the front of a constant key, so the owners get distinct keys and
      // the same ones on every run.
      std::string b = utils::Uint64ToBytes(k);
      std::copy(b.begin(), b.end(), puk.begin());
      owners.push_back(keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), puk));
    }
    block.BH.Height = 10;
    for (int i = 0; i < kMints; ++i) {
      auto tx = std::make_shared<mining::Tx_nft>();
      auto& in = tx->Vin.emplace_back();
      in.Puk = std::string(32, '\x44');
      // Two mints of one owner differ in their nonce alone: mints 0 and 100 both go to owner 0,
      // with nonces 1 and 101.
      in.Nonce = i + 1;
      tx->Vin_total = 1;
      tx->NFT_Owner = owners[i % kOwners];
      tx->NFT_name = "nft";
      // Hashed after the fields above are set. The raw side reads this hash as the token's part of
      // both its keys.
      tx->BuildHash();
      block.Txs.push_back(tx);
    }
  }
};
// Built on the first call and kept for the whole run, so both benchmarks read the same block and
// neither changes it.
const Mints& Shared() {
  static Mints m;
  return m;
}

std::string Cat(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

// LevelDB does not own its filter policy, which must outlive the database. Members are destroyed
// in reverse order, so filter has to stay declared before db.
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

void BM_CountNFT_Chain(benchmark::State& state) {
  const Mints& m = Shared();
  zelb_chain::db::Init();
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto main = std::move(cl::LevelDB::Open(dir.Sub("data")).value());
    auto temp = std::move(cl::LevelDB::Open(dir.Sub("temp")).value());
    // The process-wide store pointers follow this iteration's stores and are cleared again before
    // those close.
    zelb_chain::db::LevelDB = main.get();
    zelb_chain::db::LevelTempDB = temp.get();
    auto bm = std::make_unique<mining::BalanceManager>(mining::NewLedgerSteps());
    bm->Chain().Stores = {main.get(), temp.get()};
    state.ResumeTiming();
    bm->countNFT(m.block);
    if (!temp->StoreSnap({}, cl::Emptying::AfterSuccess)) state.SkipWithError("write-out failed");
    state.PauseTiming();
    // The manager holds plain pointers to both stores, so it goes first, then the globals, then
    // the stores. The directory, declared before them, outlasts them all.
    bm.reset();
    zelb_chain::db::LevelDB = nullptr;
    zelb_chain::db::LevelTempDB = nullptr;
    main.reset();
    temp.reset();
    state.ResumeTiming();
  }
  // An item is a mint, not a stored record: one iteration adds 10,000 items on either side.
  state.SetItemsProcessed(state.iterations() * kMints);
}

// The anchor builds the stored keys of the same records too.
void BM_CountNFT_RawBatch(benchmark::State& state) {
  const Mints& m = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto raw = std::make_unique<RawDb>(dir.Sub("temp"));
    state.ResumeTiming();
    leveldb::WriteBatch batch;
    for (const auto& tx : m.block.Txs) {
      // The cast holds because Mints puts nothing but Tx_nft into the block.
      auto* nft = static_cast<mining::Tx_nft*>(tx.get());
      const std::string& owner = nft->NFT_Owner.Bytes();
      // The set entry carries everything in its key and has an empty value; the owner record below
      // maps the token's hash to the owner.
      batch.Put(cl::EncodeHashKey(Cat(cfg::DBKEY_hash_key_addr_nft, owner), nft->Hash), std::string());
      batch.Put(cl::EncodeKVKey(Cat(cfg::DBKEY_hash_key_nft_owner, nft->Hash)), owner);
    }
    if (!raw->db->Write(leveldb::WriteOptions(), &batch).ok()) state.SkipWithError("write failed");
    state.PauseTiming();
    raw.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMints);
}

// Wall time also covers waiting on the disk, which the CPU time of the benchmark thread would
// leave out.
BENCHMARK(BM_CountNFT_Chain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountNFT_RawBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return zelb_bench::RunInterleaved(argc, argv, {"--benchmark_repetitions=6"}); }
