// The swap pool's admission of a burst of 200 offers of a token for the
// coin, each signed by its own promoter (memory and limiter checks, the
// promoter's signature, the duplicate cache, the token balance against what
// is reserved, the offer stored and reserved), beside OpenSSL's bare Ed25519
// verification of the same signed bytes under keys built once.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interleaved_main.h"
#include "keystore/v1/crypto/curve25519.h"
#include "utils/codec.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/db/leveldb/leveldb.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/cache/cache.h"
#include "zelb_chain/mining/ledger_steps.h"
#include "zelb_chain/mining/token/swap_manager.h"
#include "zelb_chain/mining/token/token.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/token/tx_swap.h"
#include "zelb_chain/rpc/limiter/limiter.h"

namespace {

namespace cfg = zelb_chain::config;
namespace db = zelb_chain::db;
namespace mining = zelb_chain::mining;

constexpr int kBurst = 200;
const std::string kToken(20, '\x5a');

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string Seed(uint64_t n) {
  std::string s(32, '\x37');
  std::string b = utils::Uint64ToBytes(n);
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

// Stores, a ledger whose token queries read the pending table, the swap
// pool; each promoter holds the token.
struct World {
  utils::testutil::TempDir dir{"chain_swap_bench"};
  std::unique_ptr<db::leveldb::LevelDB> main, state;
  std::unique_ptr<mining::BalanceManager> ledger;
  std::unique_ptr<mining::TransactionManager> pool;
  // Shared by the pending pool and the swap pools, as a chain's are.
  std::shared_ptr<mining::cache::Cache> duplicates = std::make_shared<mining::cache::Cache>();
  std::unique_ptr<mining::TransactionSwapManager> swaps;
  // What the swap class reads of this world, as of a chain.
  mining::TokenChain tokens;
  mining::TxContext tx{.Tokens = &tokens};
  std::vector<std::shared_ptr<mining::TxSwap>> burst;

  World() {
    cfg::Init();
    db::Init();
    main = std::move(*db::leveldb::LevelDB::Open(dir.Sub("data")));
    state = std::move(*db::leveldb::LevelDB::Open(dir.Sub("temp")));
    db::LevelDB = main.get();
    db::LevelTempDB = state.get();
    zelb_chain::rpc::limiter::SetRpcReqLimiter(std::make_shared<zelb_chain::rpc::limiter::ReqLimiter>(
        std::map<std::string, cfg::LimitConf>{{"default", {1'000'000'000'000, 1'000'000'000'000}}}));
    ledger = std::make_unique<mining::BalanceManager>(mining::NewLedgerSteps(),
                                                      mining::LedgerChain{.Stores = {main.get(), state.get()}});
    mining::PoolChain chain;
    chain.View.Stores = {main.get(), state.get()};
    chain.View.Ledger = ledger.get();
    chain.Duplicates = duplicates;
    pool = std::make_unique<mining::TransactionManager>(std::move(chain));
    mining::LinkTokenBalances(ledger->Chain(), pool->GetUnpackedTransaction());
    swaps = std::make_unique<mining::TransactionSwapManager>(
        mining::SwapPoolChain{.CurrentHeight = [] { return uint64_t{10}; },
                              .Pending = &pool->GetUnpackedTransaction(),
                              .Duplicates = duplicates,
                              .Stores = {main.get(), state.get()},
                              .Tx = &tx});
    auto& t = tokens;
    t.Ledger = [this] { return ledger.get(); };
    t.CurrentHeight = [] { return uint64_t{10}; };
    t.SwapManager = [this] { return swaps.get(); };
    mining::InitTokens();
    for (int b = 0; b < kBurst; ++b) {
      auto k = keystore::v1::crypto::Ed25519FromSeed(Seed(b));
      auto o = std::make_shared<mining::TxSwap>();
      o->TokenTxidOut = kToken;
      o->AmountOut = mining::BigInt(100);
      o->AmountIn = mining::BigInt(50);
      o->LockhightPromoter = 5000;
      o->LockHeight = 5000;
      o->PukPromoter = k->public_key;
      o->SignPromoter = *o->GetSignStep(k->private_key, 0, mining::Swap_Step_Promoter);
      o->BuildHashPromoter();
      if (!db::SetTokenNotSpendBalance(db::ProcessStores(), kToken, o->PromoterAddr().Bytes(), mining::BigInt(1'000'000'000))) std::abort();
      burst.push_back(o);
    }
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

// What a burst left: cache entries, stored offers and reservations, and the
// pool itself made again.
void Clear(World& w) {
  auto& pending = w.pool->GetUnpackedTransaction();
  std::vector<std::string> ids;
  for (const auto& o : w.burst) {
    w.duplicates->GetAndDel(mining::UnpackedTransaction::CacheKey(*o));
    pending.delTx4TokenPay(*o);
    mining::DelTxLimit(*o);
    ids.push_back(o->Hash);
  }
  (void)w.state->HDel(db::swapPoolKey, ids);
  w.swaps = std::make_unique<mining::TransactionSwapManager>(
      mining::SwapPoolChain{.CurrentHeight = [] { return uint64_t{10}; },
                            .Pending = &pending,
                            .Duplicates = w.duplicates,
                            .Stores = {w.main.get(), w.state.get()},
                            .Tx = &w.tx});
}

void BM_SwapPoolAddOffers(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    for (const auto& o : w.burst) {
      if (!w.swaps->AddTx(o, mining::Swap_Step_Promoter)) state.SkipWithError("refused");
    }
    state.PauseTiming();
    if (w.swaps->Count() != kBurst) state.SkipWithError("not pooled");
    Clear(w);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_SwapPoolAddOffers)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Anchor: the verification alone of the same signed bytes.
void BM_OpenSslEd25519VerifyOffers(benchmark::State& state) {
  World& w = TheWorld();
  struct Item {
    std::string msg, sig;
    EVP_PKEY* key;
  };
  std::vector<Item> items;
  for (const auto& o : w.burst) {
    items.push_back({*o->SignedBytesStep(0, mining::Swap_Step_Promoter), o->SignPromoter,
                     EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(o->PukPromoter), 32)});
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
BENCHMARK(BM_OpenSslEd25519VerifyOffers)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=6", "--benchmark_report_aggregates_only=true"});
}
