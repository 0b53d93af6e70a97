// The swap pool across a process restart: a run that admits offers and
// counts receiver records is killed once a counted block has written its
// stores out; a new process over those stores starts its pool as the chain
// does (Initialize). What it then admits and counts must go as in a run of
// the same blocks that never stopped: the same offers pooled with the same
// surplus, the same reservations, the same refusals.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "zelb_chain/mining/token/swap_manager.h"
#include "zelb_chain/mining/testing/process_runs.h"
#include "zelb_chain/mining/testing/token_world.h"
#include "zelb_chain/mining/gate/tx_check.h"

namespace zelb_chain::mining {
namespace swap_manager_process_test {
namespace {

namespace fs = std::filesystem;
using testutil::BlockOf;
using testutil::ChainKey;
using testutil::MakeOffer;
using testutil::MakeReceiver;
using testutil::ReadList;
using testutil::SeedChainKey;
using testutil::TokenWorld;
using testutil::WriteList;

constexpr char kDirVar[] = "ZELB_CHAIN_SWAP_PROCESS_DIR";
constexpr uint64_t kStopped = 1001;  // the counted height when the run stops

const ChainKey& Promoter() {
  static const ChainKey k = SeedChainKey(0xe1);
  return k;
}
const ChainKey& Promoter2() {
  static const ChainKey k = SeedChainKey(0xe2);
  return k;
}
const ChainKey& Receiver() {
  static const ChainKey k = SeedChainKey(0xe3);
  return k;
}
const ChainKey& Promoter3() {
  static const ChainKey k = SeedChainKey(0xe4);
  return k;
}
const ChainKey& Receiver2() {
  static const ChainKey k = SeedChainKey(0xe5);
  return k;
}
const std::string kA = "A swap process";
const std::string kB = "B swap process";
const std::string kC = "C swap process";

// The offers of every run, the same bytes in each process.
struct Offers {
  std::shared_ptr<TxSwap> dealt = MakeOffer(Promoter(), kA, kB, 200, 50, 5000, 1500);
  std::shared_ptr<TxSwap> atStop = MakeOffer(Promoter(), kA, kB, 100, 50, 5000, kStopped);
  std::shared_ptr<TxSwap> usedUp = MakeOffer(Promoter(), kA, kB, 10, 10, 5000, 2000);
  std::shared_ptr<TxSwap> other = MakeOffer(Promoter2(), kB, kA, 300, 30, 5000, 1200);
  std::shared_ptr<TxSwap> expired = MakeOffer(Promoter(), kA, kB, 50, 50, 5000, kStopped - 2);
  // Dealt from a block this node's pending table never saw, and expiring
  // after the stop beside an offer of the same promoter and token.
  std::shared_ptr<TxSwap> dealtSoon = MakeOffer(Promoter3(), kC, kB, 100, 50, 5000, kStopped);
  std::shared_ptr<TxSwap> keep = MakeOffer(Promoter3(), kC, kB, 40, 40, 5000, 1500);

  std::vector<std::pair<const char*, std::shared_ptr<TxSwap>>> Named() const {
    return {{"dealt", dealt},     {"atStop", atStop},       {"usedUp", usedUp}, {"other", other},
            {"expired", expired}, {"dealtSoon", dealtSoon}, {"keep", keep}};
  }
};

std::string Text(const Status& st) { return st ? "ok" : st.error().message(); }

// As the chain counts a block: its transactions stored, the ledger, the
// pending table rid of them, the counted height, the stores written out.
void CountBlock(TokenWorld& w, uint64_t height, std::vector<TxItrPtr> txs) {
  for (const auto& t : txs) w.StoreTx(*t);
  BlockHeadVO b = BlockOf(std::move(txs), height);
  if (auto st = w.ledger->CountBalanceForBlock(b); !st) {
    fprintf(stderr, "count %llu: %s\n", static_cast<unsigned long long>(height), st.error().message().c_str());
    ::utils::testutil::ExitRemovingTempDirs(3);
  }
  w.pool->DelTx(b.Txs);
  w.height = height;
  w.WriteOut();
}

// A receiver record through the pending pool, as one sent to this node.
Status Admit(TokenWorld& w, const std::shared_ptr<TxSwap>& rec) {
  auto st = w.pool->AddTx(rec);
  w.pool->WaitChecked();
  return st;
}

// The offers and records up to the stop: three blocks' worth.
void Setup(TokenWorld& w, const Offers& o) {
  w.height = kStopped - 2;
  w.SetToken(kA, Promoter().addr, 1000);
  w.SetToken(kB, Promoter2().addr, 500);
  w.SetToken(kB, Receiver().addr, 1000);
  w.SetCoin(Receiver().addr, 1'000'000);
  w.SetToken(kC, Promoter3().addr, 1000);
  w.SetToken(kB, Receiver2().addr, 100);
  w.SetCoin(Receiver2().addr, 1'000'000);
  w.WriteOut();
  for (const auto& [name, offer] : o.Named()) {
    if (auto st = w.swaps->AddTx(offer, Swap_Step_Promoter); !st) {
      fprintf(stderr, "offer %s: %s\n", name, st.error().message().c_str());
      ::utils::testutil::ExitRemovingTempDirs(4);
    }
  }
  auto r1 = MakeReceiver(*o.dealt, Receiver(), 10, 1);
  auto r2 = MakeReceiver(*o.usedUp, Receiver(), 4, 2);
  if (!Admit(w, r1) || !Admit(w, r2)) ::utils::testutil::ExitRemovingTempDirs(5);
  auto r4 = MakeReceiver(*o.dealtSoon, Receiver2(), 10, 1);
  CountBlock(w, kStopped - 1, {r1, r2, r4});
  auto r3 = MakeReceiver(*o.usedUp, Receiver(), 6, 3);
  if (!Admit(w, r3)) ::utils::testutil::ExitRemovingTempDirs(6);
  CountBlock(w, kStopped, {r3});
}

// What the pool holds and reserves now, one line each.
void Observe(TokenWorld& w, const Offers& o, const std::string& when, std::vector<std::string>& out) {
  for (const auto& [name, offer] : o.Named()) {
    auto e = w.swaps->GetSwapSwapTransaction(offer->Hash);
    out.push_back(when + " " + name + ": " +
                  (e ? "surplus " + e->Surplus.str() + " linked " + std::to_string(e->Linked.size()) : "out"));
  }
  out.push_back(when + " pooled " + std::to_string(w.swaps->GetSwapPool(Swap_Step_Promoter).size()));
  auto& p = w.Pending();
  out.push_back(when + " reserved A promoter " + std::to_string(p.getTokenFrozenBalance(kA, Promoter().addr)));
  out.push_back(when + " reserved B promoter2 " + std::to_string(p.getTokenFrozenBalance(kB, Promoter2().addr)));
  out.push_back(when + " reserved B receiver " + std::to_string(p.getTokenFrozenBalance(kB, Receiver().addr)));
  out.push_back(when + " reserved C promoter3 " + std::to_string(p.getTokenFrozenBalance(kC, Promoter3().addr)));
}

// After the stop, the same in every run: what is admitted and refused,
// and two more counted blocks (the second past the lock height of the
// offer that ends at the stop).
std::vector<std::string> Probe(TokenWorld& w, const Offers& o) {
  std::vector<std::string> out;
  Observe(w, o, "stopped", out);
  // Relayed again: the pool holds it already.
  out.push_back("dealt again: " + Text(w.swaps->AddTx(o.dealt, Swap_Step_Promoter)));
  out.push_back("other again: " + Text(w.swaps->AddTx(o.other, Swap_Step_Promoter)));
  out.push_back("usedUp again: " + Text(w.swaps->AddTx(o.usedUp, Swap_Step_Promoter)));
  // Swept and no longer stored, so not a known copy after a restart: the
  // check loop refuses it by its lock height.
  CheckTargets targets{.CurrentHeight = [&w] { return w.height.load(); }, .PoolAddTx = {},
                       .SwapAddTx = SwapCheckTarget(*w.swaps)};
  checkMulticastSwapTransaction(o.expired, targets);
  out.push_back(std::string("expired relayed: ") + (w.swaps->GetSwapTx(o.expired->Hash, Swap_Step_Promoter) ? "pooled" : "out"));
  // 950 held, 160 + 100 reserved: 690 are free, not one more.
  auto all = MakeOffer(Promoter(), kA, kB, 690, 10, 5000, 3000);
  auto more = MakeOffer(Promoter(), kA, kB, 1, 1, 5000, 3001);
  out.push_back("the free rest: " + Text(w.swaps->AddTx(all, Swap_Step_Promoter)));
  out.push_back("one more: " + Text(w.swaps->AddTx(more, Swap_Step_Promoter)));
  // 41 of B would take 164 of the 160 left.
  out.push_back("past the surplus: " + Text(Admit(w, MakeReceiver(*o.dealt, Receiver(), 41, 4))));
  auto last = MakeReceiver(*o.dealt, Receiver(), 40, 4);
  out.push_back("the surplus: " + Text(Admit(w, last)));
  Observe(w, o, "admitted", out);
  CountBlock(w, kStopped + 1, {last});
  Observe(w, o, "counted", out);
  CountBlock(w, kStopped + 2, {});
  Observe(w, o, "swept", out);
  out.push_back("token A promoter " + w.Token(kA, Promoter().addr).str());
  out.push_back("token B receiver " + w.Token(kB, Receiver().addr).str());
  return out;
}

void RunPool(const fs::path& dir, bool killed) {
  const fs::path stores = dir / (killed ? "killed" : "whole");
  fs::create_directories(stores);
  TokenWorld w("swap process", stores.string());
  Offers o;
  Setup(w, o);
  if (killed) kill(getpid(), SIGKILL);
  WriteList(dir / "whole.lines", Probe(w, o));
  ::utils::testutil::ExitRemovingTempDirs(0);
}

// A new process over the killed run's stores, at the height they were
// counted to.
void Restart(const fs::path& dir) {
  TokenWorld w("swap process", (dir / "killed").string());
  w.height = kStopped;
  w.swaps->Initialize();
  Offers o;
  WriteList(dir / "restarted.lines", Probe(w, o));
  ::utils::testutil::ExitRemovingTempDirs(0);
}

TEST(SwapPoolProcessTest, InitializeInANewProcessAdmitsAsAPoolThatNeverStopped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testutil::ProcessFolder folder(kDirVar, "chain-swap-process");
  const fs::path& dir = folder.path();
  EXPECT_EXIT(RunPool(dir, true), testing::KilledBySignal(SIGKILL), "");
  EXPECT_EXIT(Restart(dir), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(RunPool(dir, false), testing::ExitedWithCode(0), "");

  const auto whole = ReadList(dir / "whole.lines");
  const auto restarted = ReadList(dir / "restarted.lines");
  ASSERT_FALSE(whole.empty());
  testutil::ExpectSameLines(whole, restarted);
  // And what both should be.
  auto has = [&](const std::string& line) { return std::find(whole.begin(), whole.end(), line) != whole.end(); };
  for (const char* line : {
           "stopped dealt: surplus 160 linked 1",
           "stopped atStop: surplus 100 linked 0",
           "stopped usedUp: out",
           "stopped other: surplus 300 linked 0",
           "stopped expired: out",
           "stopped dealtSoon: surplus 80 linked 1",
           "stopped reserved C promoter3 120",
           "expired relayed: out",
           "stopped reserved A promoter 260",
           "stopped reserved B promoter2 300",
           "dealt again: cache tx existed",
           "the free rest: ok",
           "one more: token balance is not enough",
           "past the surplus: token balance is not enough",
           "the surplus: ok",
           "counted dealt: out",
           "counted atStop: surplus 100 linked 0",
           "counted reserved A promoter 790",
           "swept atStop: out",
           "swept reserved A promoter 690",
           "swept reserved B receiver 0",
           "counted reserved C promoter3 120",
           "swept dealtSoon: out",
           "swept keep: surplus 40 linked 0",
           "swept reserved C promoter3 40",
           "token A promoter 790",
       }) {
    EXPECT_TRUE(has(line)) << line;
  }
}

}  // namespace
}  // namespace swap_manager_process_test
}  // namespace zelb_chain::mining
