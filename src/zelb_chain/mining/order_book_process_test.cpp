// The order book across a process restart: a run that counts orders and
// their settlements is killed once a counted block has written its stores
// out; a new process over those stores rebuilds its book from the stored
// orders, as the chain does at start. The blocks that follow must give the
// same matches, swap keys and settlements as in a run that never stopped.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "utils/hex.h"
#include "zelb_chain/mining/token/order_book.h"
#include "zelb_chain/mining/testing/order_txs.h"
#include "zelb_chain/mining/testing/process_runs.h"
#include "zelb_chain/mining/testing/token_world.h"

namespace zelb_chain::mining {
namespace order_book_process_test {
namespace {

namespace fs = std::filesystem;
using testutil::CachedKeys;
using testutil::ChainKey;
using testutil::MakeOrder;
using testutil::ReadList;
using testutil::SeedChainKey;
using testutil::TokenWorld;
using testutil::WriteList;

constexpr char kDirVar[] = "ZELB_CHAIN_ORDER_PROCESS_DIR";
const std::string kTokenA(40, 'a');
const std::string kTokenB(40, 'b');

struct Keys {
  ChainKey coinbase = SeedChainKey(0x70), seller = SeedChainKey(0x71), buyer = SeedChainKey(0x72),
           other = SeedChainKey(0x73);
};

// The orders of every run, made in one sequence so that each process has
// the same bytes: those counted before the stop, and those after it.
class Orders {
  // Before the orders: they are made as the members are.
  const Keys& k_;
  int n_ = 0;
  std::map<std::string, uint64_t> nonce_;

 public:
  explicit Orders(const Keys& k) : k_(k) {}
  std::shared_ptr<TxTokenNewOrder> Make(bool buy, double price, uint64_t a, uint64_t b, const ChainKey& owner) {
    return MakeOrder(owner, owner, {.buy = buy, .price = price, .a = a, .b = b, .tokenA = kTokenA, .tokenB = kTokenB},
                     "order process " + std::to_string(n_++), ++nonce_[owner.addr.Bytes()]);
  }
  std::vector<TxItrPtr> first = {Make(false, 1.0, 4, 4, k_.seller), Make(false, 1.4, 3, 5, k_.other),
                                 Make(false, 3.0, 5, 15, k_.seller)};
  std::shared_ptr<TxTokenNewOrder> big = Make(true, 2.0, 10, 20, k_.buyer);
  // After the stop: a new buyer above the resting 3.0 seller takes it and
  // a cheaper new seller first; then a seller above every buyer, and one
  // within the rest of the big buy.
  std::vector<TxItrPtr> next = {Make(false, 1.9, 2, 4, k_.other), Make(true, 3.5, 6, 21, k_.buyer)};
  std::vector<TxItrPtr> last = {Make(false, 2.5, 9, 23, k_.other), Make(false, 1.8, 2, 4, k_.seller)};
};

void Fail(const char* what, uint64_t height, const Status& st) {
  fprintf(stderr, "%s %llu: %s\n", what, static_cast<unsigned long long>(height),
          st ? "" : st.error().message().c_str());
  ::utils::testutil::ExitRemovingTempDirs(3);
}

// As the chain counts a block: its transactions stored, the ledger (whose
// last step runs the book), the stores written out.
void CountBlock(TokenWorld& w, uint64_t height, std::vector<TxItrPtr> txs) {
  for (const auto& t : txs) w.StoreTx(*t);
  BlockHeadVO b = testutil::BlockOf(std::move(txs), height);
  if (auto st = w.ledger->CountBalanceForBlock(b); !st) Fail("count", height, st);
  w.WriteOut();
}

void Start(TokenWorld& w, const Keys& k) {
  w.keys->keys = {k.coinbase, k.seller, k.buyer, k.other};
  w.SetLastBlock(50);
}

// Up to the stop: the sellers, the big buy that takes two of them, and the
// block carrying those two settlements.
void Setup(TokenWorld& w, const Keys& k, const Orders& o) {
  for (const auto* key : {&k.seller, &k.buyer, &k.other}) w.SetCoin(key->addr, 1'000'000);
  w.SetToken(kTokenA, k.seller.addr, 100);
  w.SetToken(kTokenA, k.other.addr, 100);
  w.SetToken(kTokenB, k.buyer.addr, 100);
  w.WriteOut();
  CountBlock(w, 1, o.first);
  CountBlock(w, 2, {o.big});
  auto [swaps, ids] = w.book->SwapTxPackage();
  if (swaps.size() != 2) ::utils::testutil::ExitRemovingTempDirs(4);
  CountBlock(w, 3, swaps);
  if (!w.book->CachedSwaps().empty()) ::utils::testutil::ExitRemovingTempDirs(5);  // nothing in flight at the stop
}

std::string Hex(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += utils::HexEncode(s) + " ";
  return out;
}

void Observe(TokenWorld& w, const Keys& k, const Orders& o, const std::string& when, std::vector<std::string>& out) {
  out.push_back(when + " open " + std::to_string(w.book->OpenOrdersCount()));
  auto big = w.book->GetOrder(o.big->Hash);
  out.push_back(when + " big " +
                (big ? big->TokenAAmount.str() + " pending " + big->PendingTokenAAmount.str() + " open B " +
                           big->TokenBAmount.str()
                     : "gone"));
  out.push_back(when + " cached " + Hex(CachedKeys(*w.book)));
  for (const auto& [name, key] : {std::pair{"seller", &k.seller}, {"buyer", &k.buyer}, {"other", &k.other}}) {
    out.push_back(when + " " + name + " A " + w.Token(kTokenA, key->addr).str() + " B " +
                  w.Token(kTokenB, key->addr).str() + " locked A " + w.Locked(kTokenA, key->addr).str() +
                  " locked B " + w.Locked(kTokenB, key->addr).str());
  }
}

// After the stop, the same in every run: two blocks of orders, each
// followed by the settlements the book produced, counted.
std::vector<std::string> Probe(TokenWorld& w, const Keys& k, const Orders& o) {
  std::vector<std::string> out;
  Observe(w, k, o, "stopped", out);
  uint64_t h = 4;
  for (const auto* block : {&o.next, &o.last}) {
    CountBlock(w, h++, *block);
    Observe(w, k, o, "matched " + std::to_string(h - 1), out);
    auto [swaps, ids] = w.book->SwapTxPackage();
    std::vector<std::string> txIds;
    for (const auto& s : swaps) txIds.push_back(s->GetHash());
    out.push_back("packaged " + Hex(txIds));
    CountBlock(w, h++, swaps);
    Observe(w, k, o, "settled " + std::to_string(h - 1), out);
  }
  return out;
}

void RunBook(const fs::path& dir, bool killed) {
  const fs::path stores = dir / (killed ? "killed" : "whole");
  fs::create_directories(stores);
  TokenWorld w("order process", stores.string());
  Keys k;
  Start(w, k);
  Orders o(k);
  Setup(w, k, o);
  if (killed) kill(getpid(), SIGKILL);
  WriteList(dir / "whole.lines", Probe(w, k, o));
  ::utils::testutil::ExitRemovingTempDirs(0);
}

// A new process over the killed run's stores: its book, made at start, is
// rebuilt from the stored orders.
void Restart(const fs::path& dir) {
  TokenWorld w("order process", (dir / "killed").string());
  Keys k;
  Start(w, k);
  Orders o(k);
  WriteList(dir / "restarted.lines", Probe(w, k, o));
  ::utils::testutil::ExitRemovingTempDirs(0);
}

TEST(OrderBookProcessTest, ABookRebuiltInANewProcessMatchesAsOneThatKeptRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testutil::ProcessFolder folder(kDirVar, "chain-order-process");
  const fs::path& dir = folder.path();
  EXPECT_EXIT(RunBook(dir, true), testing::KilledBySignal(SIGKILL), "");
  EXPECT_EXIT(Restart(dir), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(RunBook(dir, false), testing::ExitedWithCode(0), "");

  const auto whole = ReadList(dir / "whole.lines");
  const auto restarted = ReadList(dir / "restarted.lines");
  ASSERT_FALSE(whole.empty());
  testutil::ExpectSameLines(whole, restarted);
  // Both runs matched in each of the two blocks: two settlements, then one.
  size_t packaged = 0;
  for (const auto& l : whole) {
    if (!l.starts_with("packaged ")) continue;
    const size_t n = static_cast<size_t>(std::count(l.begin(), l.end(), ' ')) - 1;
    EXPECT_EQ(n, packaged++ == 0 ? 2u : 1u) << l;
  }
  EXPECT_EQ(packaged, 2u);
  auto has = [&](const std::string& line) { return std::find(whole.begin(), whole.end(), line) != whole.end(); };
  EXPECT_TRUE(has("stopped big 3 pending 3 open B 12"));
  EXPECT_TRUE(has("settled 7 big 1 pending 1 open B 8"));
}

}  // namespace
}  // namespace order_book_process_test
}  // namespace zelb_chain::mining
