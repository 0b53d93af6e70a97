/*
 * Checks the block reward distribution on a ledger over two temporary LevelDB stores. The split
 * functions are first called directly; later tests pass whole blocks to distributeReward, or a
 * payment list to SaveRewardToAddr. A reward block's labelled outputs are filed under its hash
 * before the call, which is where the distribution finds them. Results are read from the manager's
 * pools, the stored balances and the event record, which is compared byte for byte with Protobuf
 * bytes built by hand.
 */
#include "zelb_chain/mining/reward_distribution.h"

#include <gtest/gtest.h>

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
#include "zelb_chain/mining/block_reward.h"
#include "zelb_chain/mining/ledger_steps.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/tx/tx_reward.h"
#include "zelb_chain/mining/witness/witness_chain.h"

namespace zelb_chain::mining {
namespace reward_distribution_test {
namespace {

namespace cfg = zelb_chain::config;

// A chain address with a Base58 text, as the event records carry.
AddressCoin Addr(char c) { return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), std::string(32, c)); }

// Protobuf wire bytes written by hand, apart from the generated codec.
std::string Varint(uint64_t v) {
  // Seven bits go into a byte, lowest first, with the top bit set while more follow: 702 becomes
  // 0xBE 0x05.
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string Len(int field, const std::string& b) { return Varint(field << 3 | 2) + Varint(b.size()) + b; }
// One entry of the record. A value of 0 is left out, as proto3 does for a scalar at its default,
// so an emptied pool's entry has only address and type.
std::string Event(const AddressCoin& a, uint64_t value, int type) {
  std::string e = Len(1, a.B58String());
  if (value) e += Varint(2 << 3) + Varint(value);
  e += Varint(3 << 3) + Varint(type);
  return e;
}

// Members are destroyed in reverse order: bm goes before the stores, and the stores before the
// directory that holds their files. TearDown clears the globals while the stores still exist.
class RewardDistribution : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg::Init();
    main_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("data")));
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("temp")));
    db::LevelDB = main_.get();
    db::LevelTempDB = state_.get();
    bm.Chain().Stores = db::ProcessStores();
  }
  void TearDown() override {
    db::LevelDB = nullptr;
    db::LevelTempDB = nullptr;
  }
  uint64_t Balance(const AddressCoin& a) { return db::GetNotSpendBalance(db::ProcessStores(), a.Bytes()).second; }
  std::string Record(const std::string& txid) {
    auto r = db::LevelTempDB->Get(std::string(cfg::Address_history_custom_tx) + txid);
    return r && *r ? **r : std::string();
  }
  // A block at height with a reward transaction whose labelled outputs are
  // filed as a producer would.
  BlockHeadVO RewardBlock(uint64_t height, std::vector<Vout> labelled) {
    BlockHeadVO b;
    b.BH.Height = height;
    b.BH.Hash = "block-" + std::to_string(height);
    auto tx = std::make_shared<Tx_reward>();
    tx->Hash = "reward-" + std::to_string(height);
    b.Txs.push_back(tx);
    // The outputs are found by the block's hash, which is made from the height, so the reward
    // blocks of one test need different heights.
    bm.Chain().Parts->RewardOutputs.Store(b.BH.Hash, std::make_shared<const std::vector<Vout>>(std::move(labelled)));
    return b;
  }
  // The label decides the route: kWitnessLabel for the witness pool, a name such as "team" for the
  // role pool, an empty one for payment at once.
  static Vout Out(const AddressCoin& a, uint64_t v, std::string label) {
    Vout o;
    o.Address = a;
    o.Value = v;
    o.AddrStr = std::move(label);
    return o;
  }
  // Fills the manager's maps directly. votes is stored as given and not summed from lights, so
  // callers pass the matching total: 3 for lights of 2 and 1.
  void Community(const AddressCoin& k, uint16_t ratio, uint64_t votes, std::vector<std::pair<AddressCoin, uint64_t>> lights) {
    bm.witnessRatio.Store(k.Bytes(), std::make_shared<const uint16_t>(ratio));
    bm.communityVote.Store(k.Bytes(), std::make_shared<const uint64_t>(votes));
    BalanceManager::Addresses ls;
    for (const auto& [l, v] : lights) {
      ls.push_back(l);
      bm.depositVote.Store(l.Bytes(), std::make_shared<const DepositInfo>(DepositInfo{.WitnessAddr = k, .Value = v}));
    }
    bm.communityMapLights.Store(k.Bytes(), std::make_shared<const BalanceManager::Addresses>(ls));
  }

  utils::testutil::TempDir dir_{"reward-distribution"};
  std::unique_ptr<db::leveldb::LevelDB> main_, state_;
  BalanceManager bm{NewLedgerSteps()};
};

// The figures of the first case follow from dividing by votes, then by ratio, rounding down each
// time: 1000 * 2 / 3 = 666 and 666 * 30 / 100 = 199; 333 * 30 / 100 = 99. The witness keeps the
// rest, 1000 - 298 = 702. Taking the ratio first would give 200 and 100.
TEST_F(RewardDistribution, WitnessSplitByCommunityVotes) {
  const AddressCoin w = Addr('w'), k1 = Addr('1'), k2 = Addr('2'), k0 = Addr('0');
  struct Case {
    const char* name;
    bool ratio;
    uint16_t rate;
    uint64_t votes;
    std::vector<std::pair<AddressCoin, uint64_t>> communities;
    BigInt own;
    std::map<std::string, BigInt> parts;
  };
  // A missing ratio entry differs from a ratio of 0: without the entry Own is 0 and nothing is
  // split, with 0 the witness keeps all 1000. A vote total of 0 also leaves it the whole pool, and
  // a community without votes gets no entry in Parts, not one of zero.
  const Case cases[] = {
      {"two communities", true, 30, 3, {{k1, 2}, {k2, 1}}, 702, {{k1.Bytes(), 199}, {k2.Bytes(), 99}}},
      {"no ratio entry", false, 0, 3, {{k1, 2}}, 0, {}},
      {"ratio 0", true, 0, 3, {{k1, 2}}, 1000, {}},
      {"no votes", true, 30, 0, {{k1, 2}}, 1000, {}},
      {"communities without votes", true, 30, 3, {{k0, 0}}, 1000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BalanceManager m{NewLedgerSteps()};
    m.Chain().Stores = db::ProcessStores();
    if (c.ratio) m.witnessRatio.Store(w.Bytes(), std::make_shared<const uint16_t>(c.rate));
    m.witnessVote.Store(w.Bytes(), std::make_shared<const uint64_t>(c.votes));
    BalanceManager::Addresses ks;
    for (const auto& [k, v] : c.communities) {
      ks.push_back(k);
      m.communityVote.Store(k.Bytes(), std::make_shared<const uint64_t>(v));
    }
    m.witnessMapCommunitys.Store(w.Bytes(), std::make_shared<const BalanceManager::Addresses>(ks));
    RewardSplit s = CalculateWitnessRewardAndCommunityRewardPools(m, w, 1000);
    EXPECT_EQ(s.Own, c.own);
    EXPECT_EQ(s.Parts, c.parts);
  }
}

// By votes l1 has 666 and l2 333; half of each is 333 and 166, and the community keeps 1000 - 499
// = 501.
TEST_F(RewardDistribution, CommunitySplitByLightVotes) {
  const AddressCoin k = Addr('k'), l1 = Addr('l'), l2 = Addr('m');
  Community(k, 50, 3, {{l1, 2}, {l2, 1}});
  bm.communityRewardPool.Store(k.Bytes(), std::make_shared<const BigInt>(1000));
  RewardSplit s = CalculateCommunityRewardAndLightReward(bm, k);
  EXPECT_EQ(s.Own, 501);
  EXPECT_EQ(s.Parts, (std::map<std::string, BigInt>{{l1.Bytes(), 333}, {l2.Bytes(), 166}}));
}

TEST_F(RewardDistribution, RoutesThenSettlesAtTheFirstRewardBlockFrom600) {
  const AddressCoin w = Addr('w'), team = Addr('t'), other = Addr('o');
  // Height 1 distributes nothing.
  EXPECT_TRUE(distributeReward(bm, RewardBlock(1, {Out(w, 5, kWitnessLabel)})));
  EXPECT_EQ(bm.witnessRewardPool.Load(w.Bytes()), nullptr);
  bm.Chain().Parts->RewardOutputs.Delete("block-1");

  // One output for each route. With lastDistributeHeight still 0, height 599 is one short of a
  // settlement, so the two pools only grow while the unlabelled 7 is paid.
  EXPECT_TRUE(distributeReward(bm, RewardBlock(599, {Out(team, 10, "team"), Out(w, 20, kWitnessLabel), Out(other, 7, "")})));
  EXPECT_EQ(*bm.nameNetRewardPool.Load(team.Bytes()), 10);
  EXPECT_EQ(*bm.witnessRewardPool.Load(w.Bytes()), 20);
  EXPECT_EQ(Balance(other), 7u);
  EXPECT_EQ(Balance(w), 0u);
  EXPECT_EQ(bm.Chain().Parts->RewardOutputs.Load("block-599"), nullptr);
  // The immediate payment's record.
  EXPECT_EQ(Record("reward-599"), "");

  // 600 without a reward transaction: the pools keep growing.
  BlockHeadVO plain;
  plain.BH.Height = 600;
  plain.BH.Hash = "block-600";
  EXPECT_TRUE(distributeReward(bm, plain));
  // Reaching the height is not enough: settling needs a reward transaction, so the mark stays at 0
  // for the next block that has one.
  EXPECT_EQ(bm.lastDistributeHeight.load(), 0u);
  EXPECT_EQ(Balance(w), 0u);

  // 601 carries one: a witness whose ratio is 0 takes its whole pool; the
  // role pool is paid.
  bm.witnessRatio.Store(w.Bytes(), std::make_shared<const uint16_t>(0));
  EXPECT_TRUE(distributeReward(bm, RewardBlock(601, {Out(w, 30, kWitnessLabel)})));
  EXPECT_EQ(bm.lastDistributeHeight.load(), 601u);
  // The 20 from height 599 and this block's own 30: outputs are pooled before the settlement runs.
  EXPECT_EQ(Balance(w), 50u);
  EXPECT_EQ(Balance(team), 10u);
  EXPECT_EQ(bm.witnessRewardPool.Load(w.Bytes()), nullptr);
  EXPECT_EQ(bm.nameNetRewardPool.Load(team.Bytes()), nullptr);
  EXPECT_EQ(*bm.addrReward.Load(w.Bytes()), 50);
  const std::string want =
      Len(1, "reward-601") + Len(2, Event(w, 50, kRewardWitness)) + Len(2, Event(team, 10, kRewardOther));
  EXPECT_EQ(Record("reward-601"), want);

  // Less than 600 blocks later nothing settles.
  EXPECT_TRUE(distributeReward(bm, RewardBlock(1200, {Out(w, 30, kWitnessLabel)})));
  EXPECT_EQ(Balance(w), 50u);
  // The interval runs from the last settlement at 601, not from multiples of 600: 1200 is 599
  // blocks on, 1201 is 600. A reward transaction without outputs is enough to pay out the 30
  // pooled at 1200.
  EXPECT_TRUE(distributeReward(bm, RewardBlock(1201, {})));
  EXPECT_EQ(Balance(w), 80u);
}

TEST_F(RewardDistribution, SettlementFillsCommunityPoolsInAddressOrder) {
  const AddressCoin w = Addr('w');
  // k2 sorts before k1, so the pools enter the record k2 first.
  AddressCoin k1 = Addr('2'), k2 = Addr('1');
  if (k1.Bytes() < k2.Bytes()) std::swap(k1, k2);
  bm.witnessRatio.Store(w.Bytes(), std::make_shared<const uint16_t>(30));
  bm.witnessVote.Store(w.Bytes(), std::make_shared<const uint64_t>(3));
  bm.communityVote.Store(k1.Bytes(), std::make_shared<const uint64_t>(2));
  bm.communityVote.Store(k2.Bytes(), std::make_shared<const uint64_t>(1));
  // Listed larger address first, so the ascending order expected in the record cannot come from
  // this list.
  bm.witnessMapCommunitys.Store(w.Bytes(), std::make_shared<const BalanceManager::Addresses>(BalanceManager::Addresses{k1, k2}));
  // With 1 already in the pool, the settlement's 99 is added to it, and the record shows the total
  // of 100.
  bm.communityRewardPool.Store(k2.Bytes(), std::make_shared<const BigInt>(1));
  EXPECT_TRUE(distributeReward(bm, RewardBlock(700, {Out(w, 1000, kWitnessLabel)})));
  EXPECT_EQ(Balance(w), 702u);
  EXPECT_EQ(*bm.communityRewardPool.Load(k1.Bytes()), 199);
  EXPECT_EQ(*bm.communityRewardPool.Load(k2.Bytes()), 100);
  const std::string want = Len(1, "reward-700") + Len(2, Event(w, 702, kRewardWitness)) +
                           Len(3, Event(k2, 100, kRewardCommunity)) + Len(3, Event(k1, 199, kRewardCommunity));
  EXPECT_EQ(Record("reward-700"), want);
}

// The first transaction splits the whole pool at height 10, without waiting for a witness
// settlement. The second finds it empty, pays nothing and still gets a record, holding the pool at
// 0.
TEST_F(RewardDistribution, TwoTransactionsNamingOneCommunity) {
  const AddressCoin k = Addr('k'), l1 = Addr('l'), l2 = Addr('m');
  Community(k, 50, 3, {{l1, 2}, {l2, 1}});
  bm.communityRewardPool.Store(k.Bytes(), std::make_shared<const BigInt>(1000));
  BlockHeadVO b;
  b.BH.Height = 10;
  b.BH.Hash = "block-10";
  for (const char* id : {"vote-a", "vote-b"}) {
    auto v = std::make_shared<Tx_vote_in>();
    v->VoteType = 2;
    v->Vote = k.Bytes();
    v->Hash = id;
    b.Txs.push_back(v);
  }
  EXPECT_TRUE(distributeReward(bm, b));
  EXPECT_EQ(Balance(k), 501u);
  EXPECT_EQ(Balance(l1), 333u);
  EXPECT_EQ(Balance(l2), 166u);
  // Light nodes in ascending address order.
  std::string lights = Len(2, Event(l1, 333, kRewardLight)) + Len(2, Event(l2, 166, kRewardLight));
  if (l2.Bytes() < l1.Bytes()) lights = Len(2, Event(l2, 166, kRewardLight)) + Len(2, Event(l1, 333, kRewardLight));
  EXPECT_EQ(Record("vote-a"), Len(1, "vote-a") + Len(2, Event(k, 501, kRewardCommunity)) + lights +
                                  Len(3, Event(k, 0, kRewardCommunity)));
  EXPECT_EQ(Record("vote-b"), Len(1, "vote-b") + Len(3, Event(k, 0, kRewardCommunity)));
}

TEST_F(RewardDistribution, PaymentsMergePerAddressAndFollowTheRelease) {
  const AddressCoin a = Addr('a'), b = Addr('b');
  bm.importBlockHeight.store(9);
  cfg::SettingsForTests().CPUNUM = 4;
  std::vector<AddrReward> list;
  // Odd places go to a and even ones to b: 25 payments of 20, so 500 per address.
  for (int i = 0; i < 50; ++i) list.push_back(AddrReward{.Address = i % 2 ? a : b, .Value = 20, .Type = kRewardOther});
  list.push_back(AddrReward{.Address = a, .Value = 1000, .Type = kRewardCommunity, .isPool = true});
  cfg::SettingsForTests().Enable180DayLock = true;
  ASSERT_TRUE(SaveRewardToAddr(bm, list));
  cfg::SettingsForTests().Enable180DayLock = false;
  cfg::SettingsForTests().CPUNUM = 1;
  // 500 each: 125 at once, the rest frozen.
  EXPECT_EQ(Balance(a), 125u);
  EXPECT_EQ(Balance(b), 125u);
  // Counts the full 500, the frozen 375 included, but not the pool total of 1000.
  EXPECT_EQ(*bm.addrReward.Load(a.Bytes()), 500);
}

}  // namespace
}  // namespace reward_distribution_test
}  // namespace zelb_chain::mining
