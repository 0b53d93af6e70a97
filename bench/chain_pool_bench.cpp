// The pool's admission and checking step (signature, limiter, duplicate
// cache, store look-ups, nonce and balance checks, the pending table) of a
// burst of 200 pays, with 100,000 transactions of 2,000 senders already
// pending, beside OpenSSL's bare Ed25519 verification of the same signed
// bytes under keys built once. And a burst, one pay and its check at a
// time, into pools where 2,000 and 10,000 funded senders each hold a
// record whose nonce leaves a gap, beside the empty pool: the step's cost
// is to follow what arrives, not what is held.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interleaved_main.h"
#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/v1/crypto/curve25519.h"
#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/db/leveldb/leveldb.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger_steps.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/tx/tx_pay.h"
#include "zelb_chain/rpc/limiter/limiter.h"

namespace {

namespace cfg = zelb_chain::config;
namespace mining = zelb_chain::mining;
using mining::AddressCoin;
using mining::Tx_Pay;

constexpr int kSenders = 2000, kPendingEach = 50, kBurst = 200;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string Seed(uint64_t n) {
  std::string s(32, '\x42');
  std::string b = utils::Uint64ToBytes(n);
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

// A pay of 1000 from the key, unsigned and without its id.
std::shared_ptr<Tx_Pay> UnsignedPay(std::string_view puk, uint64_t nonce) {
  auto tx = std::make_shared<Tx_Pay>();
  auto& in = tx->Vin.emplace_back();
  in.Puk = puk;
  in.Nonce = nonce;
  tx->Vin_total = 1;
  auto& out = tx->Vout.emplace_back();
  out.Value = 1000;
  out.Address = AddressCoin(std::string("IM") + std::string(24, '\x11') + "\x02");
  tx->Vout_total = 1;
  tx->Gas = 500;
  tx->LockHeight = 1'000'000;
  return tx;
}

std::shared_ptr<Tx_Pay> SignedPay(const keystore::v1::crypto::Ed25519Keys& k, uint64_t nonce) {
  auto tx = UnsignedPay(k.public_key, nonce);
  tx->SetSign(0, *tx->GetSign(k.private_key, 0));
  tx->BuildHash();
  return tx;
}

// The process-wide stores and limiter every pool of this program uses.
struct Stores {
  utils::testutil::TempDir dir{"chain_pool_bench"};
  std::unique_ptr<zelb_chain::db::leveldb::LevelDB> main, state;
  mining::BalanceManager ledger{mining::NewLedgerSteps()};

  Stores() {
    zelb_chain::db::Init();
    main = std::move(*zelb_chain::db::leveldb::LevelDB::Open(dir.Sub("data")));
    state = std::move(*zelb_chain::db::leveldb::LevelDB::Open(dir.Sub("temp")));
    zelb_chain::db::LevelDB = main.get();
    zelb_chain::db::LevelTempDB = state.get();
    ledger.Chain().Stores = {main.get(), state.get()};
    zelb_chain::rpc::limiter::SetRpcReqLimiter(std::make_shared<zelb_chain::rpc::limiter::ReqLimiter>(
        std::map<std::string, cfg::LimitConf>{{"default", {1'000'000'000, 1'000'000'000}}}));
  }
};

Stores& TheStores() {
  static Stores* s = new Stores();
  return *s;
}

std::unique_ptr<mining::TransactionManager> NewPool() {
  mining::PoolChain chain;
  chain.View.Stores = {TheStores().main.get(), TheStores().state.get()};
  chain.View.Ledger = &TheStores().ledger;
  return std::make_unique<mining::TransactionManager>(std::move(chain));
}

// `n` pays of nonce 1 from funded keys of seeds from `seed` on.
std::vector<std::shared_ptr<Tx_Pay>> FundedBurst(uint64_t seed, int n) {
  std::vector<std::shared_ptr<Tx_Pay>> out;
  for (int b = 0; b < n; ++b) {
    auto k = keystore::v1::crypto::Ed25519FromSeed(Seed(seed + b));
    auto tx = SignedPay(*k, 1);
    (void)zelb_chain::db::SetNotSpendBalance(zelb_chain::db::ProcessStores(), tx->Vin[0].GetPukToAddr().Bytes(), 1'000'000'000);
    out.push_back(tx);
  }
  return out;
}

// A pool holding 100,000 pending transactions; the burst's
// senders have a balance and nothing pending.
struct World {
  std::unique_ptr<mining::TransactionManager> pool;
  std::vector<std::shared_ptr<Tx_Pay>> burst;

  World() {
    TheStores();
    pool = NewPool();
    auto& table = pool->GetUnpackedTransaction();
    for (int s = 0; s < kSenders; ++s) {
      auto k = keystore::v1::crypto::Ed25519FromSeed(Seed(s));
      for (int n = 1; n <= kPendingEach; ++n) {
        auto tx = std::make_shared<Tx_Pay>();
        auto& in = tx->Vin.emplace_back();
        in.Puk = k->public_key;
        in.Nonce = n;
        tx->Vin_total = 1;
        tx->Gas = 500;
        tx->BuildHash();
        table.AddTx(mining::MakeTransactionRatio(tx));
      }
    }
    burst = FundedBurst(1'000'000, kBurst);
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

// Admits the burst and waits for its checks (after each pay when
// `eachChecked`); untimed, the burst leaves the pool again.
void AdmitBurst(benchmark::State& state, mining::TransactionManager& pool,
                const std::vector<std::shared_ptr<Tx_Pay>>& burst, bool eachChecked) {
  std::vector<mining::TxItrPtr> all(burst.begin(), burst.end());
  for (auto _ : state) {
    for (const auto& tx : burst) {
      if (!pool.AddTx(tx)) state.SkipWithError("refused");
      if (eachChecked) pool.WaitChecked();
    }
    pool.WaitChecked();
    state.PauseTiming();
    if (!pool.GetUnpackedTransaction().ExistTxByAddrTxid(*burst.back())) state.SkipWithError("not pending");
    pool.DelTx(all);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(burst.size()));
}

void BM_PoolAdmitAndCheck(benchmark::State& state) {
  World& w = TheWorld();
  AdmitBurst(state, *w.pool, w.burst, false);
}
BENCHMARK(BM_PoolAdmitAndCheck)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A pool where `held` funded senders each hold one record of nonce 2
// (staged past admission: only the checking step sees them), and a burst
// of funded pays of nonce 1 from other senders.
struct HeldWorld {
  std::unique_ptr<mining::TransactionManager> pool;
  std::vector<std::shared_ptr<Tx_Pay>> burst;

  explicit HeldWorld(int held) {
    TheStores();
    pool = NewPool();
    std::vector<mining::TxItrPtr> gaps;
    std::vector<std::pair<std::string_view, uint64_t>> balances;
    for (int s = 0; s < held; ++s) {
      // Keys distinct per pool: the pools share the stores.
      auto tx = UnsignedPay(Seed(static_cast<uint64_t>(held) << 32 | s), 2);
      tx->BuildHash();
      gaps.push_back(tx);
      balances.emplace_back(tx->Vin[0].GetPukToAddr().Bytes(), 1'000'000'000);
    }
    (void)zelb_chain::db::SetNotSpendBalanceList(zelb_chain::db::ProcessStores(), balances);
    // Each held record logs its gap.
    auto& log = rive2duraz::engine::Log();
    const int level = log.Level();
    log.SetLevel(rive2duraz::engine::kLevelError);
    for (const auto& g : gaps) pool->AddTxSignal(g);
    pool->WaitChecked();
    log.SetLevel(level);
    burst = FundedBurst(2'000'000 + static_cast<uint64_t>(held) * 1000, kBurst);
  }
};

HeldWorld& TheHeldWorld(int held) {
  static std::map<int, HeldWorld*> worlds;
  auto& w = worlds[held];
  if (!w) w = new HeldWorld(held);
  return *w;
}

void BM_PoolAdmitAndCheckBesideHeld(benchmark::State& state) {
  HeldWorld& w = TheHeldWorld(static_cast<int>(state.range(0)));
  if (w.pool->HeldCount() != static_cast<size_t>(state.range(0))) state.SkipWithError("not held");
  // One admission and its check at a time, as a sender waits for its own.
  AdmitBurst(state, *w.pool, w.burst, true);
}
// 0: the empty pool, the anchor of the others.
BENCHMARK(BM_PoolAdmitAndCheckBesideHeld)->Arg(0)->Arg(2000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Anchor: the verification alone of the same signed bytes.
void BM_OpenSslEd25519VerifyBurst(benchmark::State& state) {
  World& w = TheWorld();
  struct Item {
    std::string msg, sig;
    EVP_PKEY* key;
  };
  std::vector<Item> items;
  for (const auto& tx : w.burst) {
    items.push_back({*tx->GetWaitSign(0), tx->Vin[0].Sign,
                     EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(tx->Vin[0].Puk), 32)});
  }
  for (auto _ : state) {
    for (const auto& it : items) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, it.key);
      int ok = EVP_DigestVerify(ctx, U(it.sig), it.sig.size(), U(it.msg), it.msg.size());
      EVP_MD_CTX_free(ctx);
      if (ok != 1) state.SkipWithError("refused");
    }
  }
  for (auto& it : items) EVP_PKEY_free(it.key);
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_OpenSslEd25519VerifyBurst)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=6", "--benchmark_report_aggregates_only=true"});
}
