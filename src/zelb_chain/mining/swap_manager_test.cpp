#include "zelb_chain/mining/token/swap_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "rive2duraz/engine/testing/log_capture.h"
#include "zelb_chain/mining/cache/cache.h"
#include "zelb_chain/mining/testing/token_world.h"

namespace zelb_chain::mining {
namespace swap_manager_test {
namespace {

namespace cfg = zelb_chain::config;
namespace limiter = zelb_chain::rpc::limiter;
using rive2duraz::engine::testing::LogCapture;
using testutil::BlockOf;
using testutil::ChainKey;
using testutil::MakeOffer;
using testutil::MakeReceiver;
using testutil::SeedChainKey;
using testutil::TokenWorld;

// Offers and tokens of their own in every run: the duplicate cache is
// process-wide.
std::string Fresh(std::string_view what) {
  static std::atomic<int> n{0};
  return std::string(what) + " pool test " + std::to_string(n++);
}

class SwapPool : public ::testing::Test {
 public:
  SwapPool() : w_("chain_swap_pool") {}
  // The stored swap pool record's fields.
  std::vector<std::string> StoredOffers() {
    std::vector<std::string> out;
    // Kept in a local: the loop would otherwise walk a destroyed result.
    auto fields = w_.State().HGetAll(db::swapPoolKey);
    if (!fields) {
      ADD_FAILURE() << fields.error().message();
      return out;
    }
    for (const auto& f : *fields) out.push_back(f.Field);
    return out;
  }
  bool Stored(const std::string& id) {
    for (const auto& f : StoredOffers()) {
      if (f == id) return true;
    }
    return false;
  }
  // Counts one block of receiver records through the class's controller.
  void Count(std::vector<TxItrPtr> txs) {
    for (const auto& t : txs) w_.StoreTx(*t);
    ASSERT_TRUE(SwapTxController().CountBalance(nullptr, BlockOf(std::move(txs)), db::ProcessStores(), w_.txContext));
  }

  TokenWorld w_;
  const ChainKey pr_ = SeedChainKey(0xd1), rc_ = SeedChainKey(0xd2), rc2_ = SeedChainKey(0xd3);
  const std::string A_ = Fresh("A"), B_ = Fresh("B");
};

TEST_F(SwapPool, SurplusFallsUntilTheOfferIsUsedUp) {
  w_.SetToken(A_, pr_.addr, 100);
  w_.SetToken(B_, rc_.addr, 100);
  auto offer = MakeOffer(pr_, A_, B_, 100, 50);
  ASSERT_TRUE(w_.swaps->AddTx(offer, Swap_Step_Promoter));
  // What the offer gives is reserved for its promoter.
  EXPECT_EQ(w_.Pending().getTokenFrozenBalance(A_, pr_.addr), 100u);
  EXPECT_TRUE(Stored(offer->Hash));
  EXPECT_TRUE(w_.swaps->GetSwapTx(offer->Hash, Swap_Step_Promoter));
  EXPECT_FALSE(w_.swaps->GetSwapTx(offer->Hash, Swap_Step_Receiver));
  EXPECT_EQ(w_.swaps->Count(), 1);

  auto d20 = MakeReceiver(*offer, rc_, 20, 1);
  auto d30 = MakeReceiver(*offer, rc_, 30, 2);
  Count({d20});
  auto e = w_.swaps->GetSwapSwapTransaction(offer->Hash);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Surplus, 60);
  ASSERT_EQ(e->Linked.size(), 1u);
  EXPECT_EQ(e->Linked[0]->Hash, d20->Hash);
  EXPECT_NE(e->GetVOJSON().find(R"(,"surplus":"60"})"), std::string::npos);
  EXPECT_EQ(e->GetVOJSON().rfind(R"({"tx":{"hash":")", 0), 0u);
  Count({d30});
  // Used up: out of the pool, the promoter table and the stored record; its
  // linked ids stay, two of 40 bytes.
  EXPECT_FALSE(w_.swaps->GetSwapSwapTransaction(offer->Hash));
  EXPECT_FALSE(w_.swaps->GetSwapTx(offer->Hash, Swap_Step_Promoter));
  EXPECT_FALSE(Stored(offer->Hash));
  auto raw = *w_.State().Get(std::string(cfg::DBKEY_swap_tx) + offer->Hash);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 80u);
  EXPECT_EQ(*raw, d20->Hash + d30->Hash);
  EXPECT_EQ(*w_.swaps->LoadSwapTxRecord(offer->Hash), (std::vector<std::string>{d20->Hash, d30->Hash}));
  EXPECT_EQ(w_.Token(A_, rc_.addr), 100);
  EXPECT_EQ(w_.Token(B_, pr_.addr), 50);

  // A later record of the removed offer makes it again from the record and
  // the linked ids, and it goes again at once.
  auto late = MakeReceiver(*offer, rc2_, 1, 1);
  w_.SetToken(B_, rc2_.addr, 1);
  Count({late});
  EXPECT_FALSE(w_.swaps->GetSwapSwapTransaction(offer->Hash));
  EXPECT_EQ(w_.swaps->LoadSwapTxRecord(offer->Hash)->size(), 3u);
}

TEST_F(SwapPool, LinkedIdsAreCutIn40BytePieces) {
  const std::string v = std::string(40, 'a') + std::string(40, 'b') + std::string(10, 'c');
  EXPECT_EQ(CutSwapTxRecord(v), (std::vector<std::string>{std::string(40, 'a'), std::string(40, 'b'),
                                                          std::string(10, 'c')}));
  EXPECT_TRUE(CutSwapTxRecord("").empty());
  ASSERT_TRUE(w_.State().Set(std::string(cfg::DBKEY_swap_tx) + "offer", v));
  auto got = w_.swaps->LoadSwapTxRecord("offer");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[2], std::string(10, 'c'));
  EXPECT_TRUE(w_.swaps->LoadSwapTxRecord("none")->empty());
  ASSERT_TRUE(w_.swaps->StoreSwapTxRecord("none", std::string(40, 'd')));
  EXPECT_EQ(*w_.swaps->LoadSwapTxRecord("none"), std::vector<std::string>{std::string(40, 'd')});
  // Ids that are not stored swap records are left out of what is linked.
  EXPECT_TRUE(LoadLinkedSwaps(w_.Stores(), nullptr, "offer").empty());
}

TEST_F(SwapPool, AdmissionRefusalsInOrder) {
  w_.SetToken(A_, pr_.addr, 80);
  // A stopped clock: the bucket does not refill, so it shows what each call takes.
  const auto frozen = std::chrono::steady_clock::now();
  limiter::SetRpcReqLimiter(std::make_shared<limiter::ReqLimiter>(
      std::map<std::string, cfg::LimitConf>{{"default", {1, 1'000'000}}}, [frozen] { return frozen; }));
  auto lim = limiter::RpcReqLimiter();
  const uint64_t used = lim->Len(limiter_handletx);
  // 100 of A by a holder of 80.
  auto offer = MakeOffer(pr_, A_, B_, 100, 50);
  {
    LogCapture logs;
    auto st = w_.swaps->AddTx(offer, Swap_Step_Promoter);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), cfg::ERROR_token_not_enough);
    EXPECT_EQ(logs.Count("TransactionSwapManager 交易验证失败 " + utils::HexEncode(offer->Hash) +
                         " token balance is not enough"),
              1);
  }
  // Neither the limiter's tokens nor the cache entry stay with it.
  EXPECT_EQ(lim->Len(limiter_handletx), used);
  EXPECT_FALSE(w_.pool->Duplicates().Exists(std::string(cfg::DBKEY_Block_tx) + offer->Hash));
  EXPECT_FALSE(w_.swaps->GetSwapSwapTransaction(offer->Hash));
  EXPECT_EQ(w_.Pending().getTokenFrozenBalance(A_, pr_.addr), 0u);
  // Holding exactly 100: admitted; the same offer again: a duplicate.
  w_.SetToken(A_, pr_.addr, 100);
  ASSERT_TRUE(w_.swaps->AddTx(offer, Swap_Step_Promoter));
  EXPECT_GT(lim->Len(limiter_handletx), used);
  auto again = w_.swaps->AddTx(offer, Swap_Step_Promoter);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kErrCacheTxExisted);
  // A second offer of the promoter sees the first one's reservation.
  auto second = MakeOffer(pr_, A_, B_, 1, 1);
  EXPECT_EQ(w_.swaps->AddTx(second, Swap_Step_Promoter).error(), cfg::ERROR_token_not_enough);

  // A broken signature: wrapped in "sign", tokens given back.
  auto bad = MakeOffer(pr_, A_, B_, 1, 1, 2000, 1999);
  bad->SignPromoter[3] ^= 1;
  const uint64_t before = lim->Len(limiter_handletx);
  auto st = w_.swaps->AddTx(bad, Swap_Step_Promoter);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sign: Signature error");
  EXPECT_TRUE(st.error().Is(cfg::ERROR_sign_fail));
  EXPECT_EQ(lim->Len(limiter_handletx), before);

  // The store refusing the offer: its error, tokens and cache entry back;
  // its read of the offer's stored deals is the first to fail.
  auto coin = MakeOffer(pr_, "", B_, 0, 5);
  db::LevelTempDB = nullptr;
  w_.swaps->SetStores({.main = &w_.Main()});
  {
    LogCapture logs;
    auto s = w_.swaps->AddTx(coin, Swap_Step_Promoter);
    db::LevelTempDB = &w_.State();
    w_.swaps->SetStores(w_.Stores());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), db::kErrStoreNotOpen);
    EXPECT_EQ(logs.Count("TransactionSwapManager AddTx:" + utils::HexEncode(coin->Hash) +
                         ", linked ids unreadable: chain store not open"),
              1);
  }
  EXPECT_EQ(lim->Len(limiter_handletx), before);
  EXPECT_FALSE(w_.pool->Duplicates().Exists(std::string(cfg::DBKEY_Block_tx) + coin->Hash));
  EXPECT_TRUE(w_.swaps->AddTx(coin, Swap_Step_Promoter));

  // The limiter out of tokens, then memory.
  limiter::SetRpcReqLimiter(std::make_shared<limiter::ReqLimiter>(
      std::map<std::string, cfg::LimitConf>{{"default", {1, 1}}}));
  EXPECT_EQ(w_.swaps->AddTx(MakeOffer(pr_, "", B_, 0, 6), Swap_Step_Promoter).error(), kErrTxLimited);
  SetMemInfoReader([] { return std::optional<std::string>("MemTotal: 1000 kB\nMemAvailable: 50 kB\n"); });
  EXPECT_EQ(w_.swaps->AddTx(MakeOffer(pr_, "", B_, 0, 7), Swap_Step_Promoter).error(), kErrOutOfMemory);
}

// Each refusal before the balance check logs its own line with the offer's
// id, besides the line every refusal logs.
TEST_F(SwapPool, AdmissionRefusalsLogTheirLines) {
  w_.SetToken(A_, pr_.addr, 1000);
  auto pooled = MakeOffer(pr_, A_, B_, 1, 1, 3000);
  ASSERT_TRUE(w_.swaps->AddTx(pooled, Swap_Step_Promoter));
  auto broken = MakeOffer(pr_, A_, B_, 1, 1, 3001);
  broken->SignPromoter[5] ^= 1;
  auto fresh = MakeOffer(pr_, A_, B_, 1, 1, 3002);
  struct Case {
    const char* name;
    std::function<void()> arrange;  // kept for the rows after it
    std::shared_ptr<TxSwap> tx;
    std::string line;
    std::string text;
  };
  const Case cases[] = {
      {"a duplicate", [] {}, pooled, ", TxCheckCond.WaitCheck,check cache is exist 65", "cache tx existed"},
      {"a broken signature", [] {}, broken, ", Failed to verify transaction signature Signature error",
       "sign: Signature error"},
      {"the limiter out of tokens",
       [] {
         limiter::SetRpcReqLimiter(std::make_shared<limiter::ReqLimiter>(
             std::map<std::string, cfg::LimitConf>{{"default", {1, 1}}}));
       },
       fresh, ", 当前限流器 使用：", "tx limited"},
      {"memory",
       [] { SetMemInfoReader([] { return std::optional<std::string>("MemTotal: 1000 kB\nMemAvailable: 50 kB\n"); }); },
       fresh, ", CheckOutOfMemory: 90", "out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const std::string hex = utils::HexEncode(c.tx->buildHashPromoter());
    LogCapture logs;
    auto st = w_.swaps->AddTx(c.tx, Swap_Step_Promoter);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.text);
    EXPECT_EQ(logs.Count("TransactionSwapManager AddTx:" + hex + c.line), 1) << logs.Text();
    EXPECT_EQ(logs.Count("TransactionSwapManager 交易验证失败 " + hex + " " + c.text), 1) << logs.Text();
  }
}

// Only the promoter's fields are signed: what a relayer adds or changes
// beside them does not enter the pool.
TEST_F(SwapPool, OffersArePooledUnderTheirOwnId) {
  w_.SetToken(A_, pr_.addr, 100);
  auto offer = MakeOffer(pr_, A_, B_, 100, 50);
  const std::string id = offer->Hash;
  auto relayed = std::make_shared<TxSwap>(*offer);
  relayed->Hash = std::string(40, 'x');
  relayed->AmountDeal = BigInt(50);
  relayed->TokenVinRecv.resize(1);
  relayed->TokenVinRecv[0].Puk = rc_.puk;
  ASSERT_TRUE(w_.swaps->AddTx(relayed, Swap_Step_Promoter));
  EXPECT_FALSE(w_.swaps->GetSwapSwapTransaction(std::string(40, 'x')));
  auto e = w_.swaps->GetSwapSwapTransaction(id);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Tx->IsReceiver());
  EXPECT_FALSE(e->Tx->AmountDeal);
  EXPECT_EQ(e->Surplus, 100);
  EXPECT_TRUE(Stored(id));
  EXPECT_EQ(w_.Pending().getTokenFrozenBalance(A_, pr_.addr), 100u);
}

// What an offer reserves follows its surplus as deals are counted, however
// the deal reached this node; a record that leaves the pending table
// uncounted takes nothing of it.
TEST_F(SwapPool, ReservationFollowsCountedDeals) {
  w_.SetToken(A_, pr_.addr, 1000);
  w_.SetToken(B_, rc_.addr, 1000);
  w_.SetCoin(rc_.addr, 1'000'000);
  struct Case {
    const char* name;
    bool viaPending;  // the first deal admitted to this node's pending table first
  };
  const Case cases[] = {
      {"deals from blocks this node's pending table never saw", false},
      {"a deal that passed this node's pending table", true},
  };
  uint64_t lock = 7000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = MakeOffer(pr_, A_, B_, 7, 7, lock++);
    auto offer = MakeOffer(pr_, A_, B_, 100, 50, lock++);
    ASSERT_TRUE(w_.swaps->AddTx(other, Swap_Step_Promoter));
    ASSERT_TRUE(w_.swaps->AddTx(offer, Swap_Step_Promoter));
    ASSERT_EQ(w_.Pending().getTokenFrozenBalance(A_, pr_.addr), 107u);
    auto d20 = MakeReceiver(*offer, rc_, 20, 1, 10, std::nullopt, Fresh("c"));
    if (c.viaPending) {
      ASSERT_TRUE(w_.pool->AddTx(d20));
      w_.pool->WaitChecked();
      EXPECT_EQ(w_.Pending().getTokenFrozenBalance(B_, rc_.addr), 20u);
    }
    Count({d20});
    if (c.viaPending) w_.pool->DelTx({d20});
    EXPECT_EQ(w_.Pending().getTokenFrozenBalance(B_, rc_.addr), 0u);
    auto e = w_.swaps->GetSwapSwapTransaction(offer->Hash);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Surplus, 60);
    EXPECT_EQ(e->Reserved, 60);
    EXPECT_EQ(w_.Pending().getTokenFrozenBalance(A_, pr_.addr), 67u);
    // Used up: what is left of its reservation goes, the other offer's stays.
    Count({MakeReceiver(*offer, rc_, 30, 2)});
    EXPECT_FALSE(w_.swaps->GetSwapSwapTransaction(offer->Hash));
    EXPECT_EQ(w_.Pending().getTokenFrozenBalance(A_, pr_.addr), 7u);
    w_.height = 2000;
    w_.swaps->SweepExpired();
    w_.height = 0;
    EXPECT_FALSE(w_.Pending().TokenFrozen(A_, pr_.addr));
  }
  // A pending record that expires uncounted leaves the offer reserved whole.
  auto offer = MakeOffer(pr_, A_, B_, 100, 50, lock++);
  ASSERT_TRUE(w_.swaps->AddTx(offer, Swap_Step_Promoter));
  auto d20 = MakeReceiver(*offer, rc_, 20, 1, 10, std::nullopt, Fresh("c"));
  ASSERT_TRUE(w_.pool->AddTx(d20));
  w_.pool->WaitChecked();
  EXPECT_EQ(w_.Pending().CleanOverTimeTx(d20->LockHeight), std::vector<std::string>{d20->Hash});
  EXPECT_EQ(w_.Pending().getTokenFrozenBalance(A_, pr_.addr), 100u);
  EXPECT_EQ(w_.swaps->GetSwapSwapTransaction(offer->Hash)->Reserved, 100);
}

// An expiring offer gives back what it holds: after a restart only its
// surplus, for an entry made from a counted record nothing; the promoter's
// other offer keeps its reservation.
TEST_F(SwapPool, ExpiryGivesBackWhatTheEntryHolds) {
  w_.SetToken(B_, rc_.addr, 1000);
  struct Case {
    const char* name;
    bool admitted;  // else the entry is made from the counted record
    bool restart;
    uint64_t beforeExpiry;
  };
  const Case cases[] = {
      {"a pool that never stopped", true, false, 60 + 7},
      {"a pool rebuilt after a restart", true, true, 60 + 7},
      {"an offer this pool never admitted", false, false, 7},
      {"an offer this pool never admitted, after a restart", false, true, 7},
  };
  uint64_t lock = 8000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string A = Fresh("A");
    w_.SetToken(A, pr_.addr, 1000);
    w_.height = 10;
    auto offer = MakeOffer(pr_, A, B_, 100, 50, lock++, 20);
    auto other = MakeOffer(pr_, A, B_, 7, 7, lock++, 1900);
    if (c.admitted) ASSERT_TRUE(w_.swaps->AddTx(offer, Swap_Step_Promoter));
    ASSERT_TRUE(w_.swaps->AddTx(other, Swap_Step_Promoter));
    Count({MakeReceiver(*offer, rc_, 20, 1)});
    UnpackedTransaction fresh;
    UnpackedTransaction* pending = &w_.Pending();
    if (c.restart) {
      pending = &fresh;
      w_.NewSwapPool(pending);
      w_.swaps->Initialize();
    }
    // Unadmitted and restarted, the entry comes back at the next deal.
    if (!c.admitted && c.restart) Count({MakeReceiver(*offer, rc_, 1, 2)});
    auto e = w_.swaps->GetSwapSwapTransaction(offer->Hash);
    ASSERT_TRUE(e);
    EXPECT_EQ(pending->getTokenFrozenBalance(A, pr_.addr), c.beforeExpiry);
    // An entry made from a record has the record's lock height.
    w_.height = e->Tx->LockHeight + 1;
    Count({});
    EXPECT_FALSE(w_.swaps->GetSwapSwapTransaction(offer->Hash));
    EXPECT_FALSE(Stored(offer->Hash));
    EXPECT_EQ(pending->getTokenFrozenBalance(A, pr_.addr), 7u);
    w_.height = 1901;
    Count({});
    EXPECT_FALSE(pending->TokenFrozen(A, pr_.addr));
    if (c.restart) w_.NewSwapPool(&w_.Pending());
  }
}

TEST_F(SwapPool, AddTxSignalReplacesAnEntry) {
  auto offer = MakeOffer(pr_, A_, B_, 100, 50);
  ASSERT_TRUE(w_.swaps->AddTxSignal(offer));
  Count({MakeReceiver(*offer, rc_, 10)});
  EXPECT_EQ(w_.swaps->GetSwapSwapTransaction(offer->Hash)->Surplus, 80);
  ASSERT_TRUE(w_.swaps->AddTxSignal(offer));
  auto e = w_.swaps->GetSwapSwapTransaction(offer->Hash);
  EXPECT_TRUE(e->Linked.empty());
  EXPECT_EQ(e->Surplus, 100);
  EXPECT_EQ(w_.swaps->Count(), 2);
  EXPECT_EQ(w_.swaps->GetSwapPool(Swap_Step_Receiver).size(), 1u);
  // An admitted entry replaced gives back what it reserved.
  w_.SetToken(A_, pr_.addr, 1000);
  auto admitted = MakeOffer(pr_, A_, B_, 30, 10, 2001);
  ASSERT_TRUE(w_.swaps->AddTx(admitted, Swap_Step_Promoter));
  EXPECT_EQ(w_.Pending().getTokenFrozenBalance(A_, pr_.addr), 30u);
  ASSERT_TRUE(w_.swaps->AddTxSignal(admitted));
  EXPECT_EQ(w_.swaps->GetSwapSwapTransaction(admitted->Hash)->Reserved, 0);
  EXPECT_FALSE(w_.Pending().TokenFrozen(A_, pr_.addr));
}

// Store errors while a counted record is applied are logged and stop
// nothing: the record still takes its share and a used-up offer still goes.
TEST_F(SwapPool, StoreErrorsWhileCountingAreLogged) {
  auto offer = MakeOffer(pr_, A_, B_, 100, 50);
  ASSERT_TRUE(w_.swaps->AddTxSignal(offer));
  auto all = MakeReceiver(*offer, rc_, 50, 1);
  {
    LogCapture logs;
    db::LevelTempDB = nullptr;
    w_.swaps->SetStores({.main = &w_.Main()});
    w_.swaps->UpdateSwapPoolStatus(offer->Hash, all);
    db::LevelTempDB = &w_.State();
    w_.swaps->SetStores(w_.Stores());
    EXPECT_EQ(logs.Count("记录swap交易链失败：chain store not open"), 1) << logs.Text();
    EXPECT_EQ(logs.Count("TransactionSwapManager delTx error:" + utils::HexEncode(offer->Hash) + " chain store not open"),
              1)
        << logs.Text();
  }
  EXPECT_FALSE(w_.swaps->GetSwapSwapTransaction(offer->Hash));
  EXPECT_FALSE(w_.swaps->GetSwapTx(offer->Hash, Swap_Step_Promoter));
}

// A restart: the pool and its reservations come back from the stores.
TEST_F(SwapPool, InitializeRebuildsPoolAndReservations) {
  // Counted at 999; the node restarts at 1000.
  w_.height = 999;
  w_.SetToken(A_, pr_.addr, 1000);
  w_.SetToken(B_, rc_.addr, 1000);
  auto atHeight = MakeOffer(pr_, A_, B_, 100, 50, 5000, 1000);
  auto later = MakeOffer(pr_, A_, B_, 200, 50, 5000, 1500);
  auto passed = MakeOffer(pr_, A_, B_, 300, 50, 5000, 999);
  auto usedUp = MakeOffer(pr_, A_, B_, 10, 10, 5000, 2000);
  for (const auto& o : {atHeight, later, passed, usedUp}) ASSERT_TRUE(w_.swaps->AddTx(o, Swap_Step_Promoter));
  Count({MakeReceiver(*later, rc_, 10, 1), MakeReceiver(*usedUp, rc_, 4, 2)});
  EXPECT_EQ(w_.swaps->GetSwapSwapTransaction(later->Hash)->Surplus, 160);
  // usedUp still has 6 of 10: deal the rest behind the pool's back, as a
  // block this pool never counted would.
  auto rest = MakeReceiver(*usedUp, rc_, 6, 3);
  w_.StoreTx(*rest);
  ASSERT_TRUE(w_.swaps->StoreSwapTxRecord(usedUp->Hash, rest->Hash));

  w_.height = 1000;
  UnpackedTransaction fresh;
  w_.NewSwapPool(&fresh);
  w_.swaps->Initialize();
  // At the current height: loaded; below it: not, but still stored.
  EXPECT_TRUE(w_.swaps->GetSwapSwapTransaction(atHeight->Hash));
  EXPECT_FALSE(w_.swaps->GetSwapSwapTransaction(passed->Hash));
  EXPECT_TRUE(Stored(passed->Hash));
  // Linked records are applied again.
  auto l = w_.swaps->GetSwapSwapTransaction(later->Hash);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Surplus, 160);
  EXPECT_EQ(l->Linked.size(), 1u);
  // Used up: out of the pool; its promoter entry and stored record stay.
  EXPECT_FALSE(w_.swaps->GetSwapSwapTransaction(usedUp->Hash));
  EXPECT_TRUE(w_.swaps->GetSwapTx(usedUp->Hash, Swap_Step_Promoter));
  EXPECT_TRUE(Stored(usedUp->Hash));
  // Each open offer reserves what is left of it.
  EXPECT_EQ(fresh.getTokenFrozenBalance(A_, pr_.addr), 100u + 160u);
  w_.NewSwapPool(&w_.Pending());
}

// After each counted block the offers past their lock height leave, and
// what the open ones reserved is released.
TEST_F(SwapPool, ExpirySweepAfterCounting) {
  w_.SetToken(A_, pr_.addr, 1000);
  auto soon = MakeOffer(pr_, A_, B_, 100, 50, 5000, 20);
  auto late = MakeOffer(pr_, A_, B_, 7, 7, 5000, 40);
  ASSERT_TRUE(w_.swaps->AddTx(soon, Swap_Step_Promoter));
  ASSERT_TRUE(w_.swaps->AddTx(late, Swap_Step_Promoter));
  EXPECT_EQ(w_.Pending().getTokenFrozenBalance(A_, pr_.addr), 107u);
  // Height 0 (no chain yet) removes nothing.
  w_.swaps->CheckAndDeltx(soon->Hash, CheckSwap_Lockheight);
  Count({});
  EXPECT_EQ(w_.swaps->GetSwapPool(0).size(), 2u);
  w_.height = 20;
  Count({});
  EXPECT_EQ(w_.swaps->GetSwapPool(0).size(), 2u);
  w_.height = 21;
  Count({});
  EXPECT_FALSE(w_.swaps->GetSwapSwapTransaction(soon->Hash));
  EXPECT_FALSE(Stored(soon->Hash));
  EXPECT_TRUE(w_.swaps->GetSwapSwapTransaction(late->Hash));
  EXPECT_EQ(w_.Pending().getTokenFrozenBalance(A_, pr_.addr), 7u);
  // A surplus check on an open offer keeps it.
  w_.swaps->CheckAndDeltx(late->Hash, CheckSwap_Surplus);
  EXPECT_TRUE(w_.swaps->GetSwapSwapTransaction(late->Hash));
}

// The swap check loop hands offers whose lock height has not passed to the
// pool at the promoter's step.
TEST_F(SwapPool, CheckLoopTarget) {
  w_.SetToken(A_, pr_.addr, 100);
  w_.height = 30;
  CheckTargets targets{.CurrentHeight = [this] { return w_.height.load(); }, .PoolAddTx = {},
                       .SwapAddTx = SwapCheckTarget(*w_.swaps)};
  // Distinct promoter locks: the lock height is not part of an offer's id.
  auto old = MakeOffer(pr_, A_, B_, 10, 5, 5000, 29);
  auto ok = MakeOffer(pr_, A_, B_, 10, 5, 5001, 30);
  {
    LogCapture logs;
    checkMulticastSwapTransaction(old, targets);
    EXPECT_EQ(logs.Count("Failed to verify transaction lock height"), 1);
  }
  checkMulticastSwapTransaction(ok, targets);
  EXPECT_FALSE(w_.swaps->GetSwapSwapTransaction(old->Hash));
  EXPECT_TRUE(w_.swaps->GetSwapSwapTransaction(ok->Hash));
}

// Checks of several workers at once: of two copies of one offer only the
// first passes; every other offer is pooled and reserved once.
TEST_F(SwapPool, ConcurrentAdmission) {
  constexpr int kOffers = 24;
  w_.SetToken(A_, pr_.addr, 1'000'000);
  std::vector<std::shared_ptr<TxSwap>> offers;
  for (int i = 0; i < kOffers; ++i) offers.push_back(MakeOffer(pr_, A_, B_, 10 + i, 5, 5000 + i));
  std::atomic<int> admitted{0}, duplicates{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kOffers; ++i) {
        // Every worker offers every other offer: each is tried twice.
        if ((i + t) % 2 != 0) continue;
        auto st = w_.swaps->AddTx(offers[i], Swap_Step_Promoter);
        if (st) {
          ++admitted;
        } else if (st.error() == kErrCacheTxExisted) {
          ++duplicates;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(admitted.load(), kOffers);
  EXPECT_EQ(duplicates.load(), kOffers);
  EXPECT_EQ(w_.swaps->GetSwapPool(0).size(), static_cast<size_t>(kOffers));
  uint64_t want = 0;
  for (int i = 0; i < kOffers; ++i) want += 10 + i;
  EXPECT_EQ(w_.Pending().getTokenFrozenBalance(A_, pr_.addr), want);
}

// Receiver records refused at admission by the pool and at block import.
TEST_F(SwapPool, ReceiverRefusalsAtAdmissionAndImport) {
  w_.SetToken(A_, pr_.addr, 100);
  w_.SetToken(B_, rc_.addr, 1000);
  w_.SetCoin(rc_.addr, 1'000'000);
  w_.SetCoin(pr_.addr, 1'000'000);
  auto offer = MakeOffer(pr_, A_, B_, 100, 50);
  ASSERT_TRUE(w_.swaps->AddTx(offer, Swap_Step_Promoter));
  auto coinOffer = MakeOffer(pr_, "", B_, 100, 50);
  const ChainKey other = SeedChainKey(0xde);
  auto foreign = MakeReceiver(*offer, rc_, 10, 1, 10, std::nullopt, Fresh("c"));
  foreign->TokenVinRecv[0].Puk = other.puk;
  foreign->Hash.clear();
  foreign->BuildHash();
  struct Case {
    const char* name;
    std::shared_ptr<TxSwap> tx;
    const Error* want;
  };
  const Case cases[] = {
      {"more than the surplus", MakeReceiver(*offer, rc_, 51, 1, 10, std::nullopt, Fresh("c")),
       &cfg::ERROR_token_not_enough},
      {"a receiver input of a foreign key", foreign, &cfg::ERROR_sign_fail},
      {"a coin offer's first output not the amount", MakeReceiver(*coinOffer, rc_, 10, 1, 10, 19, Fresh("c")),
       &cfg::ERROR_params_fail},
      {"within the offer", MakeReceiver(*offer, rc_, 50, 1, 10, std::nullopt, Fresh("c")), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = w_.pool->AddTx(c.tx);
    auto imp = CheckTokenTxsOfBlock(db::ProcessStores(), w_.tokens, {c.tx});
    if (!c.want) {
      EXPECT_TRUE(at) << at.error().message();
      EXPECT_TRUE(imp) << imp.error().message();
    } else {
      ASSERT_FALSE(at);
      EXPECT_TRUE(at.error().Is(*c.want)) << at.error().message();
      ASSERT_FALSE(imp);
      EXPECT_EQ(imp.error(), *c.want) << imp.error().message();
    }
  }
  // Import: records of one offer in one block are summed against it, and
  // so are the tokens a receiver deals and a promoter gives.
  auto half = MakeReceiver(*offer, rc_, 25, 1);
  auto half2 = MakeReceiver(*offer, rc_, 25, 2);
  auto more = MakeReceiver(*offer, rc_, 1, 3);
  EXPECT_TRUE(CheckTokenTxsOfBlock(db::ProcessStores(), w_.tokens, {half, half2}));
  EXPECT_EQ(CheckTokenTxsOfBlock(db::ProcessStores(), w_.tokens, {half, half2, more}).error(), cfg::ERROR_token_not_enough);
  w_.SetToken(B_, rc_.addr, 49);
  EXPECT_EQ(CheckTokenTxsOfBlock(db::ProcessStores(), w_.tokens, {half, half2}).error(), cfg::ERROR_token_not_enough);
  w_.SetToken(B_, rc_.addr, 50);
  w_.SetToken(A_, pr_.addr, 99);
  EXPECT_EQ(CheckTokenTxsOfBlock(db::ProcessStores(), w_.tokens, {half, half2}).error(), cfg::ERROR_token_not_enough);
  // Past the promoter's lock height.
  w_.SetToken(A_, pr_.addr, 100);
  w_.height = 2001;
  EXPECT_EQ(CheckTokenTxsOfBlock(db::ProcessStores(), w_.tokens, {half}).error(), cfg::ERROR_tx_lockheight);
}

}  // namespace
}  // namespace swap_manager_test
}  // namespace zelb_chain::mining
