// One matching pass of the order book after a counted block: its upkeep
// (orders no longer open leave, every changed pool sorted by price then
// order id) and the match over every pool (buyers from the highest price
// down, sellers from the lowest up, each deal's amounts in exact decimals,
// its swap order built), over 100,000 open orders in 100 pools of one token
// pair each. Each pool holds 499 resting buys at 0.01–1.00 and 499 resting
// sells at 1.01–2.00 (two decimals, so equal prices are common), plus one
// buy at 1.05 and one sell at 0.97 that cross the other side (the buy takes
// a third of the sell, the highest resting buys the rest: about nine
// deals a pool), entered in random order. The measured node holds no
// coinbase key, so its swap orders stay unsigned; the same pass on a node
// that signs each deal with its coinbase key (one Ed25519 signature a deal)
// runs beside them, outside the comparison.
//
// The anchor, in the same run: std::sort of the same prices, pool by pool,
// and Boost.Multiprecision's product of each of the same deals' token-A
// amount by its price's digits, cut to an integer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "interleaved_main.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "keystore/v1/crypto/curve25519.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/token/order_book.h"
#include "zelb_chain/mining/token/order_decimal.h"
#include "zelb_chain/mining/token/tx_token_new_order.h"
#include "zelb_chain/mining/token/tx_token_swap_order.h"

namespace {

namespace cfg = zelb_chain::config;
namespace mining = zelb_chain::mining;
using boost::multiprecision::cpp_int;

constexpr int kPools = 100;
constexpr int kPerSide = 499;
constexpr int kOrders = kPools * (2 * kPerSide + 2);

// A key store holding one coinbase key, whatever the password.
class ObCoinbaseKeys : public keystore::adapter::testutil::StubKeystore {
 public:
  ObCoinbaseKeys() {
    auto k = keystore::v1::crypto::Ed25519FromSeed(std::string(32, '\x52'));
    if (!k) std::abort();
    puk_ = k->public_key;
    prk_ = k->private_key;
  }
  std::shared_ptr<keystore::adapter::AddressInfo> GetCoinbase() override {
    auto i = std::make_shared<keystore::adapter::AddressInfo>();
    i->Puk = puk_;
    return i;
  }
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByPuk(std::string_view, std::string_view) override {
    return keystore::adapter::KeysByAddr{.rand = {}, .prk = prk_, .puk = puk_};
  }

 private:
  std::string puk_, prk_;
};

// A deal as the anchor sees it: the token-A amount, the first order's price
// as digits over a power of ten, the token-B amount the book settled on.
struct ObDeal {
  cpp_int amountA, digits, scale, amountB;
};

struct ObWorld {
  std::vector<std::shared_ptr<mining::TxTokenNewOrder>> orders;  // entry order
  std::vector<std::vector<double>> prices;                       // by pool, entry order
  std::vector<ObDeal> deals;
  size_t swaps = 0;

  ObWorld() {
    cfg::Init();
    std::mt19937_64 rng(82);
    std::uniform_int_distribution<int> cents(0, 99);
    std::uniform_int_distribution<uint64_t> amount(100, 10'000);
    prices.resize(kPools);
    for (int p = 0; p < kPools; ++p) {
      std::string tokenA(20, '\0'), tokenB(20, '\0');
      tokenA[0] = 'A';
      tokenB[0] = 'B';
      tokenA[19] = tokenB[19] = static_cast<char>(p);
      std::vector<std::shared_ptr<mining::TxTokenNewOrder>> pool;
      auto add = [&](bool buy, double price, uint64_t a) {
        auto t = std::make_shared<mining::TxTokenNewOrder>();
        t->TokenAID = tokenA;
        t->TokenBID = tokenB;
        t->TokenAAmount = a;
        // A buyer locks a little more than its price asks.
        t->TokenBAmount = static_cast<uint64_t>(static_cast<double>(a) * price) + 1;
        std::string puk(32, '\x11');
        puk[0] = static_cast<char>(p);
        puk[1] = static_cast<char>(pool.size());
        t->TokenVin.Puk = puk;
        t->Price = price;
        t->Buy = buy;
        std::string id(32, '\0');
        uint64_t r = rng();
        for (int i = 0; i < 8; ++i) id[i] = static_cast<char>(r >> (8 * i));
        id[8] = static_cast<char>(p);
        id[9] = static_cast<char>(pool.size());
        id[10] = static_cast<char>(pool.size() >> 8);
        t->Hash = id;
        (void)t->Owner();
        pool.push_back(std::move(t));
      };
      for (int i = 0; i < kPerSide; ++i) add(true, static_cast<double>(1 + i % 100) / 100, amount(rng));
      for (int i = 0; i < kPerSide; ++i) add(false, static_cast<double>(101 + cents(rng)) / 100, amount(rng));
      add(true, 1.05, 20'000);
      add(false, 0.97, 60'000);
      std::shuffle(pool.begin(), pool.end(), rng);
      for (auto& t : pool) {
        prices[p].push_back(t->Price);
        orders.push_back(std::move(t));
      }
    }
    std::shuffle(orders.begin(), orders.end(), rng);
    // The deals of one pass, for the anchor and for the checks.
    std::unordered_map<std::string, double> priceOf;
    for (const auto& t : orders) priceOf[t->Hash] = t->Price;
    auto book = Fill();
    book->handlePool();
    auto made = book->matchingRuleV3();
    swaps = made.size();
    for (const auto& s : made) {
      auto d = mining::ShortestDecimal(priceOf.at(s->OrderID1));
      if (!d || d->Exponent > 0) std::abort();
      cpp_int scale = 1;
      for (int32_t e = d->Exponent; e < 0; ++e) scale *= 10;
      deals.push_back({s->TokenAAmount, d->Digits, scale, s->TokenBAmount});
    }
  }

  // A book holding every order, entered since its last pass.
  std::unique_ptr<mining::OrderBook> Fill(mining::OrderBookChain chain = {}) const {
    auto book = std::make_unique<mining::OrderBook>(std::move(chain));
    for (const auto& t : orders) (void)book->NewOrder(*t);
    return book;
  }
};

ObWorld& TheObWorld() {
  static ObWorld* w = new ObWorld();
  return *w;
}

void BM_OrderBookPass(benchmark::State& state) {
  ObWorld& w = TheObWorld();
  for (auto _ : state) {
    state.PauseTiming();
    auto book = w.Fill();
    state.ResumeTiming();
    book->handlePool();
    auto made = book->matchingRuleV3();
    benchmark::DoNotOptimize(made.data());
    state.PauseTiming();
    if (made.size() != w.swaps) state.SkipWithError("other deals");
    book.reset();
    made.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOrders);
  state.counters["deals"] = static_cast<double>(w.swaps);
}
BENCHMARK(BM_OrderBookPass)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same pass signing each deal (not compared with the anchor).
void BM_OrderBookPassSigned(benchmark::State& state) {
  ObWorld& w = TheObWorld();
  mining::OrderBookChain chain{.Keystore = std::make_shared<ObCoinbaseKeys>(),
                               .LastBlockHeight = [] { return std::optional<uint64_t>(50); }};
  for (auto _ : state) {
    state.PauseTiming();
    auto book = w.Fill(chain);
    state.ResumeTiming();
    book->handlePool();
    auto made = book->matchingRuleV3();
    benchmark::DoNotOptimize(made.data());
    state.PauseTiming();
    if (made.size() != w.swaps || (!made.empty() && !made[0]->IsSigned())) state.SkipWithError("other deals");
    book.reset();
    made.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOrders);
  state.counters["deals"] = static_cast<double>(w.swaps);
}
BENCHMARK(BM_OrderBookPassSigned)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Anchor: the same prices sorted pool by pool, the same deals multiplied.
void BM_SortAndMultiplyAnchor(benchmark::State& state) {
  ObWorld& w = TheObWorld();
  std::vector<std::vector<double>> work;
  for (auto _ : state) {
    state.PauseTiming();
    work = w.prices;
    state.ResumeTiming();
    for (auto& p : work) std::sort(p.begin(), p.end());
    for (const auto& d : w.deals) {
      cpp_int b = d.amountA * d.digits / d.scale;
      if (b != d.amountB) state.SkipWithError("other amount");
    }
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * kOrders);
  state.counters["deals"] = static_cast<double>(w.deals.size());
}
BENCHMARK(BM_SortAndMultiplyAnchor)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return zelb_bench::RunInterleaved(argc, argv,
                                    {"--benchmark_repetitions=6", "--benchmark_report_aggregates_only=true"});
}
