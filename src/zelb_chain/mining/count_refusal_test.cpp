// A store read that fails while a block is counted: the count is refused
// and leaves both stores, the ledger's tables, the order book and the swap
// pool as they were, and counting the block again once the store reads
// again gives what a count that never failed gives.
#include <gtest/gtest.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "keystore/adapter/testing/stub_keystore.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/hex.h"
#include "zelb_chain/evm/common/evmutils/tools.h"
#include "utils/testing/fault_env.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_history.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/block_reward.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/tx/contract_vm.h"
#include "zelb_chain/mining/evm_machine.h"
#include "zelb_chain/mining/name/name.h"
#include "zelb_chain/mining/token/order_book.h"
#include "zelb_chain/mining/token/swap_manager.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/testing/order_txs.h"
#include "zelb_chain/mining/testing/token_world.h"
#include "zelb_chain/mining/token/token.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/tx/tx_nft.h"
#include "zelb_chain/mining/witness/witness_chain.h"

namespace zelb_chain::mining {
namespace count_refusal_test {
namespace {

using rive2duraz::engine::testing::LogCapture;
using testutil::ChainHarness;
using testutil::ChainKey;
using utils::testutil::FaultEnv;
namespace cfg = zelb_chain::config;

const std::string kTokenA(40, 'a');
const std::string kTokenB(40, 'b');

ChainKey KeyOf(const testutil::TestKey& k) { return ChainKey{.prk = k.prk, .puk = k.puk, .addr = k.addr}; }

// A key store holding one address: the history keeps its entries.
class OneAddressKeystore : public keystore::adapter::testutil::StubKeystore {
 public:
  explicit OneAddressKeystore(AddressCoin a) : a_(std::move(a)) {}
  std::optional<keystore::adapter::AddressInfo> FindAddress(const AddressCoin& a) override {
    if (a.Bytes() != a_.Bytes()) return std::nullopt;
    keystore::adapter::AddressInfo info;
    info.Addr = a;
    return info;
  }

 private:
  AddressCoin a_;
};

// A harness whose stores sit on envs that fail reads on demand, with no
// block cache: once written out and reopened, every read of a stored record
// goes to a file.
class World {
 public:
  World() : cache_(::leveldb::NewLRUCache(0)) {
    testutil::HarnessOptions o;
    o.fill = '\x4e';
    o.users = 5;
    auto tune = [c = cache_.get()](::leveldb::Options& opts) { opts.block_cache = c; };
    o.store = {.env = &mainEnv, .tune = tune};
    o.stateStore = {.env = &stateEnv, .tune = tune};
    h = std::make_unique<ChainHarness>(o);
    h->Start();
    InitTokens();
    h->chain->SetSyncBlockFinish(true);
  }
  ~World() {
    h->chain->GetBalance().OnStep = nullptr;
    h.reset();
  }

  // A history of its own that keeps the entries of `own`, whose
  // transactions it reads from the main store.
  void KeepHistoryOf(const AddressCoin& own) {
    history = std::make_unique<BalanceHistory>(
        ChainHistoryLinks(std::shared_ptr<TxCache>(h->chain->Parts(), &h->chain->Cache()), [this] { return h->Stores(); }));
    // The chain's own hooks: no other chain sees them.
    TxServices& s = h->chain->ServicesForTests();
    s.Keystore = std::make_shared<OneAddressKeystore>(own);
    s.BalanceHistoryAdd = [this](go_protos::HistoryItem rec) { return history->Add(HistoryItemFromRecord(rec)); };
    historyOf_ = own;
  }

  // Both overlays written out and both stores opened again.
  void Reopen() {
    ASSERT_TRUE(h->main_->StoreSnap({}, db::leveldb::Emptying::AfterSuccess));
    ASSERT_TRUE(h->state_->StoreSnap({}, db::leveldb::Emptying::AfterSuccess));
    db::LevelDB = nullptr;
    db::LevelTempDB = nullptr;
    h->main_.reset();
    h->state_.reset();
    h->main_ = std::move(*db::leveldb::LevelDB::Open(h->dir_.Sub("data"), h->o_.store));
    h->state_ = std::move(*db::leveldb::LevelDB::Open(h->dir_.Sub("temp"), h->o_.stateStore));
    db::LevelDB = h->main_.get();
    db::LevelTempDB = h->state_.get();
    h->chain->SetStores(h->Stores());
    // Compacted now: no compaction left to run, and fail, while reads fail.
    for (auto* db : {h->main_.get(), h->state_.get()}) db->GetDB()->CompactRange(nullptr, nullptr);
  }

  // Imports until the chain has counted the block at height.
  void CountedTo(uint64_t height) {
    for (int i = 0; i < 8 && h->chain->GetCurrentBlock() < height; ++i) ASSERT_TRUE(h->ImportNext());
    ASSERT_GE(h->chain->GetCurrentBlock(), height);
  }
  void ImportCounted(std::vector<TxItrPtr> txs) {
    ASSERT_TRUE(h->ImportNext(std::move(txs)));
    CountedTo(h->lastHeight);
  }

  // The next block in the ledger's count, with the given transactions.
  BlockHeadVO Target(std::vector<TxItrPtr> txs) const {
    BlockHeadVO b;
    b.BH.Height = h->chain->GetBalance().CountTotal() + 1;
    b.BH.GroupHeight = h->lastSlot->Group->Height;
    b.BH.Witness = h->witnesses[0].addr;
    b.BH.Time = h->now.load() / 1'000'000'000;
    b.Txs = std::move(txs);
    for (const auto& tx : b.Txs) b.BH.Tx.push_back(tx->GetHash());
    b.BH.BuildBlockHash();
    if (onTarget) onTarget(b);
    return b;
  }

  // Every record of both stores, pending writes applied, and what the
  // ledger and the book hold of the count.
  struct Picture {
    std::map<std::string, std::string> main, state;
    uint64_t counted = 0;
    size_t openOrders = 0, cachedSwaps = 0;
    std::vector<std::string> pool;
    std::map<std::string, std::string> ledger;
    // Per pooled offer: what is left of it and how many deals it has.
    std::map<std::string, std::string> swaps;
    bool operator==(const Picture&) const = default;
  };
  Picture Take() const {
    Picture p;
    const std::string end(64, '\xff');
    EXPECT_TRUE(h->main_->GetSnap().ForEachInRange({}, end, [&](std::string_view k, std::string_view v) {
      p.main.emplace(std::string(k), std::string(v));
    }));
    EXPECT_TRUE(h->state_->GetSnap().ForEachInRange({}, end, [&](std::string_view k, std::string_view v) {
      p.state.emplace(std::string(k), std::string(v));
    }));
    p.counted = h->chain->GetBalance().CountTotal();
    OrderBook& book = *h->chain->GetOrderBook();
    p.openOrders = book.OpenOrdersCount();
    p.cachedSwaps = book.CachedSwaps().size();
    p.pool = book.PoolOrderIds(GetPookKey(kTokenA, kTokenB));
    p.ledger = Ledger();
    if (auto* swaps = h->chain->GetTransactionSwapManager()) {
      for (const auto& e : swaps->GetSwapPool(Swap_Step_Promoter)) {
        p.swaps[e.Tx->Hash] = e.Surplus.str() + " after " + std::to_string(e.Linked.size());
      }
    }
    return p;
  }

  // What the ledger holds in memory of rewards, deposits and votes.
  std::map<std::string, std::string> Ledger() const {
    const BalanceManager& bm = h->chain->GetBalance();
    std::map<std::string, std::string> out;
    auto dump = [&](const char* name, const auto& table, auto text) {
      for (const auto& [k, v] : table.Entries()) out[std::string(name) + " " + utils::HexEncode(k)] = text(*v);
    };
    auto u64 = [](uint64_t v) { return std::to_string(v); };
    auto big = [](const BigInt& v) { return v.str(); };
    auto deposit = [](const DepositInfo& d) {
      return utils::HexEncode(d.WitnessAddr.Bytes()) + "/" + utils::HexEncode(d.SelfAddr.Bytes()) + "/" +
             std::to_string(d.Value) + "/" + d.Name + "/" + std::to_string(d.Height);
    };
    auto addrs = [](const BalanceManager::Addresses& list) {
      std::string t;
      for (const auto& a : list) t += utils::HexEncode(a.Bytes()) + ",";
      return t;
    };
    dump("witness pool", bm.witnessRewardPool, big);
    dump("community pool", bm.communityRewardPool, big);
    dump("name pool", bm.nameNetRewardPool, big);
    dump("paid reward", bm.addrReward, big);
    dump("witness deposit", bm.depositWitness, deposit);
    dump("community deposit", bm.depositCommunity, deposit);
    dump("light deposit", bm.depositLight, deposit);
    dump("vote", bm.depositVote, deposit);
    dump("witness votes", bm.witnessVote, u64);
    dump("community votes", bm.communityVote, u64);
    dump("last vote", bm.lastVoteOp, u64);
    dump("ratio", bm.witnessRatio, [](uint16_t v) { return std::to_string(v); });
    dump("communities", bm.witnessMapCommunitys, addrs);
    dump("lights", bm.communityMapLights, addrs);
    out["last distributed"] = std::to_string(bm.lastDistributeHeight.load());
    out["import height"] = std::to_string(bm.importBlockHeight.load());
    auto node = bm.GetDepositIn();
    out["node witness"] = node ? std::to_string(node->Value) : "none";
    dump("free gas", bm.freeGasAddrSet, [](const FreeGasEntry& e) {
      return utils::HexEncode(e.Owner.Bytes()) + "/" + std::to_string(e.Deposit) + "/" + std::to_string(e.LimitCount());
    });
    dump("name deposit", bm.otherDeposit.Names, [](const TxItem& t) {
      return utils::HexEncode(t.Addr ? t.Addr->Bytes() : "") + "/" + std::to_string(t.Value);
    });
    dump("blocks", bm.addBlockNum, u64);
    dump("block rewards", bm.addBlockReward, u64);
    dump("block index", bm.blockIndex, u64);
    for (const auto& n : h->chain->Names()->All()) out["name " + n.Name] = utils::HexEncode(n.Owner.Bytes());
    if (history) {
      out["history items"] = history->GenerateMaxId().str();
      out["history of own"] = std::to_string(history->AccountCount(historyOf_.B58String()));
    }
    for (const auto& [k, v] : h->chain->Parts()->RewardOutputs.Entries()) out["filed reward " + utils::HexEncode(k)] = "";
    return out;
  }

  // The token and coin amounts the rows look at, for the messages.
  std::string Figures() const {
    std::string out;
    for (size_t i = 0; i < 2; ++i) {
      const auto& a = h->users[i].addr;
      out += "user" + std::to_string(i) + ": T=" + db::getTokenNotSpendBalance(db::ProcessStores(), kTokenA, a.Bytes()).str() +
             " B=" + db::getTokenNotSpendBalance(db::ProcessStores(), kTokenB, a.Bytes()).str() +
             " locked A=" + GetTokenLockedBalance(db::ProcessStores(), kTokenA, a).str() +
             " locked B=" + GetTokenLockedBalance(db::ProcessStores(), kTokenB, a).str() + "; ";
    }
    return out;
  }

  FaultEnv mainEnv, stateEnv;
  std::unique_ptr<ChainHarness> h;
  std::unique_ptr<BalanceHistory> history;
  // Called with each block Target makes (a producer's filing of it).
  std::function<void(const BlockHeadVO&)> onTarget;

 private:
  std::unique_ptr<::leveldb::Cache> cache_;
  AddressCoin historyOf_;
};

// The records and ledger entries in which two pictures differ, as
// "what: want -> got".
std::string Diff(const World::Picture& want, const World::Picture& got) {
  std::string out;
  auto maps = [&](const char* what, const std::map<std::string, std::string>& a,
                  const std::map<std::string, std::string>& b) {
    std::map<std::string, std::pair<std::string, std::string>> d;
    for (const auto& [k, v] : a) {
      auto it = b.find(k);
      if (it == b.end() || it->second != v) d[k] = {v, it == b.end() ? "(none)" : it->second};
    }
    for (const auto& [k, v] : b) {
      if (!a.contains(k)) d[k] = {"(none)", v};
    }
    for (const auto& [k, v] : d) {
      out += std::string(what) + " " + utils::HexEncode(k).substr(0, 80) + ": " + utils::HexEncode(v.first).substr(0, 40) +
             " -> " + utils::HexEncode(v.second).substr(0, 40) + "\n";
    }
  };
  maps("main", want.main, got.main);
  maps("state", want.state, got.state);
  for (const auto& [k, v] : want.ledger) {
    auto it = got.ledger.find(k);
    if (it == got.ledger.end() || it->second != v) out += "ledger " + k + ": " + v + " -> " + (it == got.ledger.end() ? "(none)" : it->second) + "\n";
  }
  for (const auto& [k, v] : got.ledger) {
    if (!want.ledger.contains(k)) out += "ledger " + k + ": (none) -> " + v + "\n";
  }
  if (want.swaps != got.swaps) out += "swap pool differs\n";
  if (want.counted != got.counted) out += "counted: " + std::to_string(want.counted) + " -> " + std::to_string(got.counted) + "\n";
  return out;
}

// What a row puts in place (through counted blocks where the book is
// concerned) and the block it then counts.
using Setup = std::function<std::vector<TxItrPtr>(World&)>;

std::vector<TxItrPtr> TokenPayment(World& w) {
  auto& h = *w.h;
  EXPECT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), kTokenA, h.users[0].addr.Bytes(), 1000));
  EXPECT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), kTokenA, h.users[1].addr.Bytes(), 1000));
  return {testutil::MakePay(KeyOf(h.users[0]), kTokenA, {5}, h.users[1].addr, ++h.nonces[0])};
}

// A sell of 4 A for 6 B and a buy of 3 A for 6 B, matched; the block
// carries the producer's swap order of 3 A for 4 B.
std::vector<TxItrPtr> Settlement(World& w) {
  auto& h = *w.h;
  const auto &s = h.users[0], &b = h.users[1];
  EXPECT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), kTokenA, s.addr.Bytes(), 10));
  EXPECT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), kTokenB, b.addr.Bytes(), 100));
  auto sell = testutil::MakeOrder(KeyOf(s), KeyOf(s),
                                  {.buy = false, .price = 1.5, .a = 4, .b = 6, .tokenA = kTokenA, .tokenB = kTokenB},
                                  "refusal sell", ++h.nonces[0]);
  w.ImportCounted({sell});
  auto buy = testutil::MakeOrder(KeyOf(b), KeyOf(b),
                                 {.buy = true, .price = 2.0, .a = 3, .b = 6, .tokenA = kTokenA, .tokenB = kTokenB},
                                 "refusal buy", ++h.nonces[1]);
  w.ImportCounted({buy});
  EXPECT_EQ(h.chain->GetOrderBook()->CachedSwaps().size(), 1u);
  return {testutil::MakeSwapOrder(KeyOf(h.witnesses[0]), sell->Hash, buy->Hash, 3, 4, h.lastHeight + 300)};
}

// An open sell of 3 A; the block carries a second sell of 2 A by the same
// owner, whose lock adds to the stored one.
std::vector<TxItrPtr> SecondLock(World& w) {
  auto& h = *w.h;
  const auto& s = h.users[0];
  EXPECT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), kTokenA, s.addr.Bytes(), 10));
  w.ImportCounted({testutil::MakeOrder(KeyOf(s), KeyOf(s),
                                       {.buy = false, .price = 9, .a = 3, .b = 27, .tokenA = kTokenA, .tokenB = kTokenB},
                                       "refusal first", ++h.nonces[0])});
  return {testutil::MakeOrder(KeyOf(s), KeyOf(s),
                              {.buy = false, .price = 8, .a = 2, .b = 16, .tokenA = kTokenA, .tokenB = kTokenB},
                              "refusal second", ++h.nonces[0])};
}

// A token payment and a coin payment: the coin balances are read once the
// steps before them have written the token balances.
std::vector<TxItrPtr> PaymentsOfBoth(World& w) {
  auto txs = TokenPayment(w);
  txs.push_back(w.h->Pay(2, 7, w.h->users[3].addr));
  return txs;
}

Vout RewardOut(const AddressCoin& a, uint64_t v, std::string label) {
  Vout o;
  o.Address = a;
  o.Value = v;
  o.AddrStr = std::move(label);
  return o;
}

std::shared_ptr<Tx_vote_in> VoteIn(World& w, size_t user, uint16_t type, const AddressCoin& target, uint64_t value) {
  auto& h = *w.h;
  auto tx = std::make_shared<Tx_vote_in>();
  Vin in;
  in.Puk = h.users[user].puk;
  in.Nonce = ++h.nonces[user];
  tx->Vin.push_back(std::move(in));
  tx->Vin_total = 1;
  Vout o;
  o.Address = h.users[user].addr;
  o.Value = value;
  tx->Vout.push_back(std::move(o));
  tx->Vout_total = 1;
  tx->Vote = target.Bytes();
  tx->VoteType = type;
  tx->Rate = 20;
  tx->Gas = 1000;
  tx->LockHeight = 1'000'000;
  tx->Payload = "vote " + std::to_string(user);
  tx->BuildHash();
  return tx;
}

// A witness with a community (user 2, one light: user 3) and pools in
// every table, counted at the first height a settlement is due; the block
// carries the producer's reward (into the witness pool, to the role pool
// and paid to user 0 at once), a vote naming the community (its pool split
// with its light) and a coin payment to an address the rewards leave alone.
std::vector<TxItrPtr> RewardSettlement(World& w) {
  auto& h = *w.h;
  BalanceManager& bm = h.chain->GetBalance();
  const AddressCoin &wit = h.witnesses[0].addr, &k = h.users[2].addr, &l = h.users[3].addr;
  bm.SetCountTotal(cfg::Mining_Reward_Interval + 100);
  auto big = [](uint64_t v) { return std::make_shared<const BigInt>(v); };
  auto u64 = [](uint64_t v) { return std::make_shared<const uint64_t>(v); };
  bm.witnessRewardPool.Store(wit.Bytes(), big(5000));
  bm.witnessRatio.Store(wit.Bytes(), std::make_shared<const uint16_t>(30));
  bm.witnessVote.Store(wit.Bytes(), u64(3));
  bm.witnessMapCommunitys.Store(wit.Bytes(), std::make_shared<const BalanceManager::Addresses>(BalanceManager::Addresses{k}));
  bm.communityVote.Store(k.Bytes(), u64(2));
  bm.witnessRatio.Store(k.Bytes(), std::make_shared<const uint16_t>(50));
  bm.communityRewardPool.Store(k.Bytes(), big(800));
  bm.communityMapLights.Store(k.Bytes(), std::make_shared<const BalanceManager::Addresses>(BalanceManager::Addresses{l}));
  bm.depositVote.Store(l.Bytes(), std::make_shared<const DepositInfo>(DepositInfo{.WitnessAddr = k, .SelfAddr = l, .Value = 2}));
  bm.nameNetRewardPool.Store(h.users[1].addr.Bytes(), big(60));
  const std::vector<Vout> labelled = {RewardOut(wit, 400, kWitnessLabel), RewardOut(h.users[0].addr, 70, "")};
  w.onTarget = [labelled, &bm](const BlockHeadVO& b) {
    bm.Chain().Parts->RewardOutputs.Store(b.BH.Hash, std::make_shared<const std::vector<Vout>>(labelled));
  };
  std::vector<Vout> outs;
  for (const auto& o : labelled) outs.push_back(RewardOut(o.Address, o.Value, ""));
  return {h.Reward(h.witnesses[0], bm.CountTotal() + 1, outs), VoteIn(w, 3, 2, k, 5),
          h.Pay(4, 9, h.witnesses[2].addr)};
}

// A community joining a witness (whose vote total and frozen community
// reward are stored), a light node's deposit and a light's vote for an
// existing community.
std::vector<TxItrPtr> Roles(World& w) {
  auto& h = *w.h;
  BalanceManager& bm = h.chain->GetBalance();
  const AddressCoin &wit = h.witnesses[0].addr, &k = h.users[2].addr, &k2 = h.users[0].addr;
  bm.communityVote.Store(k.Bytes(), std::make_shared<const uint64_t>(4));
  bm.depositCommunity.Store(k2.Bytes(), std::make_shared<const DepositInfo>(DepositInfo{.WitnessAddr = wit, .SelfAddr = k2, .Value = 50}));
  bm.witnessVote.Store(wit.Bytes(), std::make_shared<const uint64_t>(7));
  db::SetCommunityVoteRewardFrozen(db::ProcessStores(), k.Bytes(), 9);
  db::SetCommunityAddr(db::ProcessStores(), k.Bytes());
  return {VoteIn(w, 2, 1, wit, 30), VoteIn(w, 3, 3, AddressCoin(), 11), VoteIn(w, 1, 2, k2, 6)};
}

// A pooled offer of 10 B for 20 A by user 2 and the open sell of
// SecondLock; the block carries a deal of 4 A on the offer by user 3 ahead
// of the second sell, counted after it.
std::vector<TxItrPtr> SwapThenLock(World& w) {
  auto& h = *w.h;
  auto txs = SecondLock(w);
  EXPECT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), kTokenB, h.users[2].addr.Bytes(), 10));
  EXPECT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), kTokenA, h.users[3].addr.Bytes(), 50));
  auto offer = testutil::MakeOffer(KeyOf(h.users[2]), kTokenB, kTokenA, 10, 20);
  h.chain->GetTransactionSwapManager()->AddTxSignal(offer);
  txs.insert(txs.begin(), testutil::MakeReceiver(*offer, KeyOf(h.users[3]), 4, ++h.nonces[3]));
  return txs;
}

// An amount of 40 frozen for user 2 until the height before the block's:
// the block releases it; a coin payment beside it.
std::vector<TxItrPtr> Unfreezing(World& w) {
  auto& h = *w.h;
  const AddressCoin& a = h.users[2].addr;
  const uint64_t at = h.chain->GetBalance().CountTotal();
  EXPECT_TRUE(AddFrozenHeightForAddrValues(h.Stores(), {{at, {{a.Bytes(), 40}}}}));
  EXPECT_TRUE(db::LevelTempDB->Set(std::string(cfg::DBKEY_addr_frozen_value) + a.Bytes(), utils::Uint64ToBytes(40)));
  return {h.Pay(4, 9, h.witnesses[2].addr)};
}

// A transaction of the class with the user's input under its next nonce.
template <class T>
std::shared_ptr<T> From(World& w, size_t user) {
  auto tx = std::make_shared<T>();
  Vin in;
  in.Puk = w.h->users[user].puk;
  in.Nonce = ++w.h->nonces[user];
  tx->Vin.push_back(std::move(in));
  tx->Vin_total = 1;
  tx->LockHeight = 1'000'000;
  return tx;
}

// An NFT of user 0, moved to user 1 by the block.
std::vector<TxItrPtr> NftTransfer(World& w) {
  auto& h = *w.h;
  const std::string id(40, 'n');
  EXPECT_TRUE(db::AddNFTOwner(db::ProcessStores(), id, h.users[0].addr.Bytes()));
  EXPECT_TRUE(db::AddAddrNFT(db::ProcessStores(), h.users[0].addr.Bytes(), id));
  auto tx = From<Tx_nft>(w, 0);
  tx->NFT_ID = id;
  tx->NFT_Owner = h.users[1].addr;
  tx->Gas = 1000;
  tx->BuildHash();
  return {tx};
}

// User 2's free-gas deposit, cancelled by the block: refunded onto its
// stored balance.
std::vector<TxItrPtr> FreeGasRefund(World& w) {
  auto& h = *w.h;
  const AddressCoin& a = h.users[2].addr;
  h.chain->GetBalance().freeGasAddrSet.Store(
      a.Bytes(), std::make_shared<FreeGasEntry>(DepositFreeGasItem{a, cfg::FreeGasDeposit, 1, 5}));
  auto tx = From<Tx_DepositFreeGas>(w, 1);
  tx->DepositAddress = a;
  tx->Deposit = 0;
  tx->Gas = 1000;
  tx->BuildHash();
  return {tx};
}

// The name "taken", held by user 3 with a deposit of 700; the block
// carries user 2's registration of it with nothing paid. Either the record
// has run out at the block's height (the harness's names run out at once)
// and its deposit goes back to user 3, or the registration is skipped and
// its outputs (0) go back to user 2: a balance that the balance step did
// not write is credited.
const char kTaken[] = "taken";
name::Nameinfo TakenName(World& w) {
  name::Nameinfo r;
  r.Name = kTaken;
  r.Owner = w.h->users[3].addr;
  r.Height = w.h->chain->GetBalance().CountTotal();
  r.Deposit = 700;
  return r;
}
void StoreName(const name::Nameinfo& r) {
  auto bs = r.Proto();
  ASSERT_TRUE(bs);
  ASSERT_TRUE(db::LevelTempDB->Set(std::string(cfg::Name) + r.Name, *bs));
}
std::vector<TxItrPtr> NameRegistration(World& w) {
  auto& h = *w.h;
  StoreName(TakenName(w));
  auto tx = From<Tx_Multsign_Name>(w, 2);
  Vout o;
  o.Address = h.users[2].addr;
  o.Value = 0;
  tx->Vout.push_back(std::move(o));
  tx->Vout_total = 1;
  tx->Account = kTaken;
  tx->NameActionType = 1;
  tx->Gas = 0;
  tx->BuildHash();
  return {tx};
}
// The name record written again after the stores were reopened: it is read
// from the overlay, and only the refunded balance from the files.
void NameInOverlay(World& w) { StoreName(TakenName(w)); }

// A payment to the address whose history the node keeps, stored in the
// main store as an imported block's transactions are.
std::vector<TxItrPtr> HistoryEntry(World& w) {
  auto& h = *w.h;
  w.KeepHistoryOf(h.users[1].addr);
  auto pay = h.Pay(0, 11, h.users[1].addr);
  auto bs = pay->Proto();
  EXPECT_TRUE(bs);
  EXPECT_TRUE(db::LevelDB->Set(std::string(cfg::DBKEY_Block_tx) + pay->GetHash(), *bs));
  return {pay};
}

// A contract created by user 0 (a runtime that logs "hello") with 5 coin
// sent to it, whose gas user 1 pays back to user 0 in the same block:
// user 0's balance is not written before the run, which reads it from the
// files.
std::vector<TxItrPtr> ContractCreation(World& w) {
  auto& h = *w.h;
  h.chain->SetContractMachine(NewEvmContractMachine(h.Stores()));
  const std::string runtime = *utils::HexDecode("6468656c6c6f600052" "6001" "6005601b" "a1" "00");
  const std::string init = *utils::HexDecode("6011600d600039" "60116000f3" "fe") + runtime;
  auto tx = From<Tx_Contract>(w, 0);
  Vout o;
  o.Address = evm::common::evmutils::AddressToAddressCoin(std::string(19, '\0') + "\xc5");
  o.Value = 5;
  tx->Vout.push_back(std::move(o));
  tx->Vout_total = 1;
  tx->Gas = 500'000;
  tx->GasPrice = 1;
  tx->Payload = init;
  tx->Action = "create";
  tx->BuildHash();
  auto cost = tx->ChargedGas();
  EXPECT_TRUE(cost);
  return {tx, h.Pay(1, cost.value_or(0), h.users[0].addr)};
}

// A counted offer of 10 B for 20 A by user 2, who holds `held` B, with one
// deal of 4 A (2 B of it gone) by user 3, who holds 50 A.
std::shared_ptr<TxSwap> DealtOffer(World& w, uint64_t held) {
  auto& h = *w.h;
  EXPECT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), kTokenB, h.users[2].addr.Bytes(), held));
  EXPECT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), kTokenA, h.users[3].addr.Bytes(), 50));
  auto offer = testutil::MakeOffer(KeyOf(h.users[2]), kTokenB, kTokenA, 10, 20);
  h.chain->GetTransactionSwapManager()->AddTxSignal(offer);
  w.ImportCounted({testutil::MakeReceiver(*offer, KeyOf(h.users[3]), 4, ++h.nonces[3])});
  return offer;
}

// The offer of DealtOffer, all that user 2 holds; the block carries a
// second deal of 6 A, whose id joins the offer's stored list.
std::vector<TxItrPtr> SecondDeal(World& w) {
  auto offer = DealtOffer(w, 10);
  return {testutil::MakeReceiver(*offer, KeyOf(w.h->users[3]), 6, ++w.h->nonces[3])};
}
// The balances the deal moves written again after the stores were
// reopened: only the offer's stored list is read from the files.
void BalancesInOverlay(World& w) {
  auto& h = *w.h;
  for (const auto& u : h.users) {
    auto coin = db::ReadNotSpendBalance(db::ProcessStores(), u.addr.Bytes());
    ASSERT_TRUE(coin);
    ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), u.addr.Bytes(), *coin));
    for (const auto& t : {kTokenA, kTokenB}) {
      auto v = db::ReadTokenNotSpendBalance(db::ProcessStores(), t, u.addr.Bytes());
      ASSERT_TRUE(v);
      ASSERT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), t, u.addr.Bytes(), *v));
    }
  }
}

// Five calls of a class-2 contract, each by the user who created it and
// whose record in the main store names it: no gas, no nonce. More than the
// count takes in place, so the pool's threads read the records.
std::vector<TxItrPtr> ProxyCalls(World& w) {
  auto& h = *w.h;
  std::vector<TxItrPtr> txs;
  for (size_t u = 0; u < h.users.size(); ++u) {
    const AddressCoin proxy = evm::common::evmutils::AddressToAddressCoin(std::string(19, '\0') + char('\xd0' + u));
    EXPECT_TRUE(db::SetSpecialContract(db::ProcessStores(), h.users[u].addr.Bytes(), proxy.Bytes(), cfg::CLOUD_STORAGE_PROXY_CONTRACT));
    auto tx = From<Tx_Contract>(w, u);
    Vout o;
    o.Address = proxy;
    tx->Vout.push_back(std::move(o));
    tx->Vout_total = 1;
    tx->ContractClass = cfg::CLOUD_STORAGE_PROXY_CONTRACT;
    tx->Gas = 500'000;
    tx->GasPrice = 1;
    tx->Payload = "call " + std::to_string(u);
    tx->BuildHash();
    txs.push_back(std::move(tx));
  }
  EXPECT_GT(txs.size(), 4u);
  return txs;
}

struct Row {
  const char* name;
  Setup setup;
  bool mainFails;  // else the state store's reads fail
  int from;        // the step from which reads fail
  int until;       // the step from which they work again; 0: none
  bool refused;    // the count must be refused (else it may also succeed)
  // Run once the stores are reopened, before the count.
  std::function<void(World&)> reopened = nullptr;
};

World::Picture CleanRun(const Row& row) {
  World w;
  auto txs = row.setup(w);
  w.Reopen();
  if (row.reopened) row.reopened(w);
  BlockHeadVO b = w.Target(txs);
  auto st = w.h->chain->GetBalance().CountBalanceForBlock(b);
  EXPECT_TRUE(st) << st.error().message();
  return w.Take();
}

TEST(CountRefusal, AFailedReadLeavesNothingAndTheRecountAppliesTheBlockOnce) {
  const std::vector<Row> rows = {
      {"token payment", &TokenPayment, false, 3, 4, true},
      {"order settlement", &Settlement, false, 3, 4, true},
      {"locked amount", &SecondLock, true, 3, 4, true},
      {"swap deal counted before a locked amount", &SwapThenLock, true, 3, 4, true},
      {"coin balances after the token step", &PaymentsOfBoth, false, 8, 0, false},
      {"coin balances, failing from the start", &PaymentsOfBoth, false, 1, 0, true},
      {"reward settlement, balances unreadable while rewards are paid", &RewardSettlement, false, 4, 5, true},
      {"reward settlement, coin balances unreadable", &RewardSettlement, false, 8, 0, true},
      {"deposits and votes", &Roles, false, 5, 6, false},
      {"community registry", &Roles, false, 6, 7, true},
      {"deposits and votes, coin balances unreadable", &Roles, false, 8, 0, true},
      // The steps after the balances: each read of them fails alone.
      {"release of frozen amounts", &Unfreezing, false, 14, 15, true},
      {"NFT owner", &NftTransfer, false, 10, 11, true},
      {"free-gas refund", &FreeGasRefund, false, 12, 13, true},
      {"name record", &NameRegistration, false, 11, 12, true},
      {"name deposit refund", &NameRegistration, false, 11, 12, true, &NameInOverlay},
      {"history lookup", &HistoryEntry, true, 13, 14, true},
      {"contract run's balances", &ContractCreation, false, 9, 10, true},
      {"own proxy calls counted on the pool's threads", &ProxyCalls, true, 8, 9, true},
      {"swap deal's stored linked ids", &SecondDeal, false, 3, 0, true, &BalancesInOverlay},
      {"everything after the balances", &Unfreezing, false, 9, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const World::Picture clean = CleanRun(row);
    World w;
    auto txs = row.setup(w);
    w.Reopen();
    if (row.reopened) row.reopened(w);
    BlockHeadVO b = w.Target(txs);
    const World::Picture before = w.Take();
    FaultEnv& env = row.mainFails ? w.mainEnv : w.stateEnv;
    BalanceManager& bm = w.h->chain->GetBalance();
    bm.OnStep = [&](int n) {
      if (n == row.from) env.fail_reads = true;
      if (n == row.until) env.fail_reads = false;
    };
    Status st;
    {
      LogCapture log;
      st = bm.CountBalanceForBlock(b);
      env.fail_reads = false;
      bm.OnStep = nullptr;
      if (!st) EXPECT_NE(st.error().message().find("injected"), std::string::npos) << st.error().message();
    }
    const std::string failed = w.Figures();
    if (row.refused) EXPECT_FALSE(st) << failed;
    if (!st) {
      const World::Picture after = w.Take();
      EXPECT_TRUE(after == before) << "the refused count left: " << failed << "\n" << Diff(before, after);
      BlockHeadVO again = w.Target(txs);
      auto recount = bm.CountBalanceForBlock(again);
      ASSERT_TRUE(recount) << recount.error().message();
    }
    const World::Picture done = w.Take();
    EXPECT_EQ(done.counted, clean.counted);
    EXPECT_EQ(done.pool, clean.pool);
    EXPECT_EQ(done.openOrders, clean.openOrders);
    EXPECT_TRUE(done == clean) << "after the failed count: " << failed << "\nafter the recount: " << w.Figures() << "\n"
                               << Diff(clean, done);
  }
}

// A read that fails outside the count, where what it reads decides value:
// the check, the admission or the production refuses with the read's error
// instead of taking the record for empty.
struct ReadRow {
  const char* name;
  // Puts the records in place; the stores are then reopened.
  std::function<void(World&)> setup;
  // Run with the state store's reads failing.
  std::function<Status(World&)> act;
  // Run once the stores are reopened, before reads fail.
  std::function<void(World&)> reopened = nullptr;
};

TEST(ReadRefusal, AFailedReadRefusesInsteadOfReadingEmpty) {
  // User 2 holds more than the offer: only what is left of it refuses a
  // deal of 18 A (9 B).
  std::shared_ptr<TxSwap> offer;
  const std::string role = cfg::Settings().RoleRewardList.at(0).RoleName;
  const std::vector<ReadRow> rows = {
      {"a deal checked at import against the offer's stored deals",
       [&](World& w) { offer = DealtOffer(w, 100); },
       [&](World& w) {
         auto deal = testutil::MakeReceiver(*offer, KeyOf(w.h->users[3]), 18, ++w.h->nonces[3]);
         return CheckSwapReceiver(TokensOf(w.h->chain->TxRules()), w.h->Stores(), *deal, 0, false);
       }},
      {"an offer already dealt, offered again",
       [&](World& w) { offer = DealtOffer(w, 100); },
       [&](World& w) {
         testutil::OpenAdmission open;
         return w.h->chain->GetTransactionSwapManager()->AddTx(offer, Swap_Step_Promoter);
       },
       &BalancesInOverlay},
      {"the role names read when producing a reward",
       [&](World& w) {
         name::Nameinfo r;
         r.Name = role;
         r.Owner = w.h->users[0].addr;
         r.AddrCoins = {w.h->users[0].addr};
         r.Height = 1;
         StoreName(r);
         w.h->ks->coinbase = w.h->witnesses[0];
       },
       [&](World& w) -> Status {
         RewardSigner signer{.Keystore = w.h->ks.get(), .Password = {}, .Stores = w.h->chain->Stores()};
         auto r = CountRewardToWitnessGroup(WitnessBigGroup{}, signer, w.h->lastHeight + 1, nullptr);
         if (!r) return utils::Fail(r.error());
         return {};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    row.setup(w);
    w.Reopen();
    if (row.reopened) row.reopened(w);
    Status st;
    {
      LogCapture log;
      w.stateEnv.fail_reads = true;
      st = row.act(w);
      w.stateEnv.fail_reads = false;
    }
    EXPECT_FALSE(st) << "went through on a failed read";
    if (!st) EXPECT_NE(st.error().message().find("injected"), std::string::npos) << st.error().message();
  }
}

// Blocks of random token payments among four holders, honest (within what
// the payer holds, earlier payments of the block included) and hostile
// (nothing, or all of it, paid, and to oneself), counted while reads fail
// from a random step or not at all: after every count the holders hold
// what the payments counted so far say, and the total never moves.
// The chain's locked-amount lookups read the stores it was handed last.
TEST(CountRefusal, LockedAmountsAreReadFromTheStoresOpenedAgain) {
  World w;
  auto& h = *w.h;
  const AddressCoin& a = h.users[0].addr;
  BalanceManager& bm = h.chain->GetBalance();
  const uint64_t before = std::get<2>(bm.GetBalanceForAddrSelf(a));
  w.Reopen();
  std::string k(cfg::DBKEY_token_addr_frozen_value);
  ASSERT_TRUE(h.main_->Set(k + a.Bytes(), db::BigToBytes(7)));
  ASSERT_TRUE(h.main_->Set(k + kTokenA + a.Bytes(), db::BigToBytes(30)));
  ASSERT_TRUE(db::SetTokenNotSpendBalance(h.Stores(), kTokenA, a.Bytes(), 100));
  EXPECT_EQ(std::get<2>(bm.GetBalanceForAddrSelf(a)), before + 7);
  EXPECT_EQ(bm.GetTokenNotSpendAndLockedBalance(kTokenA, a), (std::tuple<uint64_t, uint64_t, uint64_t>{70, 0, 30}));
}

TEST(CountRefusal, TokensAreConservedOverRefusedAndRecountedBlocks) {
  World w;
  auto& h = *w.h;
  BalanceManager& bm = h.chain->GetBalance();
  std::mt19937 rng(4242);
  constexpr size_t kHolders = 4;
  std::vector<uint64_t> held(kHolders, 1000);
  for (size_t i = 0; i < kHolders; ++i) {
    ASSERT_TRUE(db::SetTokenNotSpendBalance(db::ProcessStores(), kTokenA, h.users[i].addr.Bytes(), held[i]));
  }
  auto check = [&](const std::vector<uint64_t>& want, int round) {
    BigInt total = 0;
    for (size_t i = 0; i < kHolders; ++i) {
      const BigInt v = db::getTokenNotSpendBalance(db::ProcessStores(), kTokenA, h.users[i].addr.Bytes());
      EXPECT_EQ(v, want[i]) << "holder " << i << " round " << round;
      total += v;
    }
    EXPECT_EQ(total, 1000 * kHolders) << "round " << round;
  };
  for (int round = 0; round < 16; ++round) {
    std::vector<TxItrPtr> txs;
    std::vector<uint64_t> next = held;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) {
      const size_t from = rng() % kHolders;
      const size_t to = rng() % 5 == 0 ? from : rng() % kHolders;
      uint64_t amount = rng() % (next[from] + 1);
      if (rng() % 6 == 0) amount = rng() % 2 ? 0 : next[from];
      next[from] -= amount;
      next[to] += amount;
      txs.push_back(testutil::MakePay(KeyOf(h.users[from]), kTokenA, {amount}, h.users[to].addr, ++h.nonces[from]));
    }
    w.Reopen();
    const int failFrom = std::array{0, 1, 3, 8}[rng() % 4];
    bm.OnStep = [&](int step) {
      if (step == failFrom) w.stateEnv.fail_reads = true;
    };
    BlockHeadVO b = w.Target(txs);
    auto st = bm.CountBalanceForBlock(b);
    w.stateEnv.fail_reads = false;
    bm.OnStep = nullptr;
    if (failFrom == 0) EXPECT_TRUE(st) << "round " << round;
    check(st ? next : held, round);
    if (!st) {
      BlockHeadVO again = w.Target(txs);
      ASSERT_TRUE(bm.CountBalanceForBlock(again)) << "round " << round;
      check(next, round);
    }
    held = next;
  }
}

}  // namespace
}  // namespace count_refusal_test
}  // namespace zelb_chain::mining
