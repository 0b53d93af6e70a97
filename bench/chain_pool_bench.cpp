// The pool's admission and checking step (signature, limiter, duplicate
// cache, store look-ups, nonce and balance checks, the pending table) of a
// burst of 200 pays, with 100,000 transactions of 2,000 senders already
// pending, beside OpenSSL's bare Ed25519 verification of the same signed
// bytes under keys built once.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interleaved_main.h"
#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/v1/crypto/curve25519.h"
#include "utils/codec.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/db/leveldb/leveldb.h"
#include "zelb_chain/mining/balance_manager.h"
#include "zelb_chain/mining/tx_manager.h"
#include "zelb_chain/mining/tx_pay.h"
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

std::shared_ptr<Tx_Pay> SignedPay(const keystore::v1::crypto::Ed25519Keys& k, uint64_t nonce) {
  auto tx = std::make_shared<Tx_Pay>();
  auto& in = tx->Vin.emplace_back();
  in.Puk = k.public_key;
  in.Nonce = nonce;
  tx->Vin_total = 1;
  auto& out = tx->Vout.emplace_back();
  out.Value = 1000;
  out.Address = AddressCoin(std::string("IM") + std::string(24, '\x11') + "\x02");
  tx->Vout_total = 1;
  tx->Gas = 500;
  tx->LockHeight = 1'000'000;
  tx->SetSign(0, *tx->GetSign(k.private_key, 0));
  tx->BuildHash();
  return tx;
}

// Stores, a ledger and a pool holding 100,000 pending transactions; the
// burst's senders have a balance and nothing pending.
struct World {
  utils::testutil::TempDir dir{"chain_pool_bench"};
  std::unique_ptr<zelb_chain::db::leveldb::LevelDB> main, state;
  mining::BalanceManager ledger;
  std::unique_ptr<mining::TransactionManager> pool;
  std::vector<std::shared_ptr<Tx_Pay>> burst;

  World() {
    zelb_chain::db::Init();
    main = std::move(*zelb_chain::db::leveldb::LevelDB::Open(dir.Sub("data")));
    state = std::move(*zelb_chain::db::leveldb::LevelDB::Open(dir.Sub("temp")));
    zelb_chain::db::LevelDB = main.get();
    zelb_chain::db::LevelTempDB = state.get();
    zelb_chain::rpc::limiter::SetRpcReqLimiter(std::make_shared<zelb_chain::rpc::limiter::ReqLimiter>(
        std::map<std::string, cfg::LimitConf>{{"default", {1'000'000'000, 1'000'000'000}}}));
    mining::PoolChain chain;
    chain.View.Ledger = &ledger;
    pool = std::make_unique<mining::TransactionManager>(std::move(chain));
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
    for (int b = 0; b < kBurst; ++b) {
      auto k = keystore::v1::crypto::Ed25519FromSeed(Seed(1'000'000 + b));
      auto tx = SignedPay(*k, 1);
      (void)zelb_chain::db::SetNotSpendBalance(tx->Vin[0].GetPukToAddr().Bytes(), 1'000'000'000);
      burst.push_back(tx);
    }
  }
  ~World() {
    pool.reset();
    zelb_chain::db::LevelDB = nullptr;
    zelb_chain::db::LevelTempDB = nullptr;
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

void BM_PoolAdmitAndCheck(benchmark::State& state) {
  World& w = TheWorld();
  std::vector<mining::TxItrPtr> all(w.burst.begin(), w.burst.end());
  for (auto _ : state) {
    for (const auto& tx : w.burst) {
      if (!w.pool->AddTx(tx)) state.SkipWithError("refused");
    }
    w.pool->WaitChecked();
    state.PauseTiming();
    if (!w.pool->GetUnpackedTransaction().ExistTxByAddrTxid(*w.burst.back())) state.SkipWithError("not pending");
    w.pool->DelTx(all);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PoolAdmitAndCheck)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
