/*
 * Pins the arithmetic that turns a block group's total reward into outputs: role shares, witness
 * shares, the capped witness list and the timed release. Expected amounts are written as literals,
 * so a change in rounding or output order shows up as a failure. Short integer indices stand for
 * addresses; Addr builds them and Outputs turns results back into index and value pairs. The role
 * tests run BuildRewardVoutsV3 over a BigFixture, whose elected witnesses point into keys the
 * fixture itself owns.
 */
#include "zelb_chain/mining/block_reward.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "utils/codec.h"
#include "zelb_chain/config/config.h"

namespace zelb_chain::mining {
namespace block_reward_test {
namespace {

namespace cfg = zelb_chain::config;

// Witnesses are given as Addr indices. list may name one more than once, votes becomes the vote
// table, and want is in output order, because the comparison is between vectors.
struct RewardVector {
  uint64_t total;
  uint64_t totalVotes;
  std::vector<int> list;
  std::vector<std::pair<int, uint64_t>> votes;
  std::vector<std::pair<int, uint64_t>> want;
};
#include "zelb_chain/mining/reward_vectors.inc"

// Twenty equal bytes, so index 0 is all 'a' and index 5 all 'f'. Distinct indices give distinct
// addresses.
AddressCoin Addr(int i) { return AddressCoin(std::string(20, static_cast<char>('a' + i))); }

// The inverse of Addr, read from the first byte, so it suits just the addresses Addr made. The
// order of the outputs is kept and thereby tested.
std::vector<std::pair<int, uint64_t>> Outputs(const std::vector<Vout>& outs) {
  std::vector<std::pair<int, uint64_t>> r;
  for (const auto& v : outs) r.emplace_back(v.Address.Bytes()[0] - 'a', v.Value);
  return r;
}

// A big group of elected witnesses with keys kept alive by the test.
struct BigFixture {
  // big holds raw pointers into this vector. Growing it past its capacity, or copying a fixture
  // and dropping the source, would leave them dangling.
  std::vector<WitnessKey> keys;
  WitnessBigGroup big;
  BigFixture(int witnesses, int backups) {
    keys.reserve(witnesses + backups);
    for (int i = 0; i < witnesses + backups; ++i) keys.push_back(WitnessKey{Addr(i), std::string(32, 'k')});
    // Addresses of keys are taken after the last push_back, when the elements no longer move.
    for (int i = 0; i < witnesses + backups; ++i) {
      (i < witnesses ? big.Witnesses : big.WitnessBackup).push_back(ElectedWitness{.Key = &keys[i]});
    }
  }
};

TEST(RewardShares, MatchIndependentVectors) {
  for (const auto& v : kRewardVectors) {
    std::vector<AddressCoin> list;
    for (int i : v.list) list.push_back(Addr(i));
    std::map<std::string, uint64_t> table;
    for (auto [i, n] : v.votes) table[Addr(i).Bytes()] = n;
    SCOPED_TRACE(v.total);
    EXPECT_EQ(Outputs(CalculateWitnessRewards(v.total, v.totalVotes, list, table)), v.want);
  }
}

TEST(RewardShares, WorkedExamples) {
  struct Case {
    const char* name;
    uint64_t total, votes;
    std::vector<int> list;
    std::vector<std::pair<int, uint64_t>> table;
    std::vector<std::pair<int, uint64_t>> want;
  };
  const Case cases[] = {
      // E = 300, e = 100, F = 700, f = 233: 100 + 233 each, the first
      // 100 + 0 + 233 + 1.
      {"three witnesses no votes", 1000, 0, {0, 1, 2}, {{0, 0}, {1, 0}, {2, 0}}, {{1, 333}, {2, 333}, {0, 334}}},
      // The same address twice: one output of both shares.
      {"listed twice", 1000, 0, {0, 1, 1}, {{0, 0}, {1, 0}, {2, 0}}, {{1, 666}, {0, 334}}},
      // No vote entry and no votes: the vote part goes to the first whole.
      {"no vote entries", 1000, 0, {0, 1}, {}, {{1, 150}, {0, 850}}},
      {"no witness", 1000, 5, {}, {{0, 5}}, {}},
  };
  // In the "no vote entries" case 300 splits into 150 each and the 700 vote part joins the first
  // witness: 150 + 700 = 850.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AddressCoin> list;
    for (int i : c.list) list.push_back(Addr(i));
    std::map<std::string, uint64_t> table;
    for (auto [i, n] : c.table) table[Addr(i).Bytes()] = n;
    EXPECT_EQ(Outputs(CalculateWitnessRewards(c.total, c.votes, list, table)), c.want);
  }
}

TEST(RewardShares, VoteRatioCountsEachDeposit) {
  // Two witnesses without votes share equally; their ratios sum to one.
  EXPECT_EQ(calcWitnessVoteRatio(0, 0, 2), 50'000'000u);
  // Both results fit (votes + deposit) / (total votes + count × deposit) on a scale where
  // 100'000'000 is one: here two deposits over two, above one over two. With a count of zero the
  // expected ratio is 0.
  EXPECT_EQ(calcWitnessVoteRatio(cfg::Mining_deposit, cfg::Mining_deposit, 1), 100'000'000u);
  EXPECT_EQ(calcWitnessVoteRatio(0, 0, 0), 0u);
}

TEST(RoleRewards, SharesOfATotal) {
  struct Case {
    uint64_t total;
    std::vector<uint64_t> roles;
    uint64_t witnesses;
  };
  // Each row lists the role shares in RoleRewardList order, then what is left for the witnesses.
  // For 1'000'000'000 the roles take 380'000'000 and leave 620'000'000; for 7 all shares round
  // down to 0 and the witnesses get the whole 7.
  const Case cases[] = {
      {1'000'000'000, {100'000'000, 80'000'000, 40'000'000, 40'000'000, 120'000'000}, 620'000'000},
      {7, {0, 0, 0, 0, 0}, 7},
      // The product overflows 64 bits; the share does not.
      {UINT64_MAX, {1'844'674'407'370'955'161ULL, 1'475'739'525'896'764'129ULL, 737'869'762'948'382'064ULL,
                    737'869'762'948'382'064ULL, 2'213'609'288'845'146'193ULL},
       UINT64_MAX - 7'009'762'748'009'629'611ULL},
  };
  BigFixture f(1, 0);
  // Gives each configured role one address of its own, apart from the witness's Addr(0). With no
  // address shared, merging can shrink the outputs just by dropping zero values.
  auto every = [](const std::string& name) {
    for (size_t i = 0; i < cfg::Settings().RoleRewardList.size(); ++i) {
      if (cfg::Settings().RoleRewardList[i].RoleName == name) return std::vector<AddressCoin>{Addr(10 + static_cast<int>(i))};
    }
    return std::vector<AddressCoin>{};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    RewardSums sums;
    sums.Total = c.total;
    sums.Producers = {Addr(0)};
    sums.VoteTable[Addr(0).Bytes()] = 0;
    RewardVouts r = BuildRewardVoutsV3(f.big, sums, std::string(32, '\x01'), every).value();
    ASSERT_EQ(r.Labelled.size(), cfg::Settings().RoleRewardList.size() + (c.witnesses ? 1 : 0));
    uint64_t witnessTotal = 0;
    for (size_t i = 0; i < r.Labelled.size(); ++i) {
      if (i < cfg::Settings().RoleRewardList.size()) {
        EXPECT_EQ(r.Labelled[i].AddrStr, cfg::Settings().RoleRewardList[i].RoleName);
        EXPECT_EQ(r.Labelled[i].Value, c.roles[i]);
      } else {
        EXPECT_EQ(r.Labelled[i].AddrStr, kWitnessLabel);
        witnessTotal += r.Labelled[i].Value;
      }
    }
    EXPECT_EQ(witnessTotal, c.witnesses);
    // Zero shares leave the transaction's merged outputs.
    size_t nonZero = 0;
    for (const auto& v : r.Vouts) nonZero += v.Value != 0;
    EXPECT_EQ(MergeVouts(r.Vouts).size(), nonZero);
  }
}

TEST(RoleRewards, UnregisteredRolesLeaveTheirShareToWitnesses) {
  BigFixture f(1, 0);
  RewardSums sums;
  sums.Total = 1000;
  sums.Producers = {Addr(0)};
  sums.VoteTable[Addr(0).Bytes()] = 0;
  auto onlyTeam = [](const std::string& name) {
    return name == "team" ? std::vector<AddressCoin>{Addr(5)} : std::vector<AddressCoin>{};
  };
  // With no more than one candidate for a role there is nothing to choose between, and an empty
  // hash is accepted.
  RewardVouts r = BuildRewardVoutsV3(f.big, sums, "", onlyTeam).value();
  // Roles without an address add no output at all, not a zero one: 100 goes to team and the other
  // 900 to the witness.
  ASSERT_EQ(r.Vouts.size(), 2u);
  EXPECT_EQ(r.Vouts[0].Value, 100u);
  EXPECT_EQ(r.Vouts[1].Value, 900u);
  EXPECT_EQ(r.Vouts[1].Address, Addr(0));
  auto none = [](const std::string&) { return std::vector<AddressCoin>{}; };
  RewardVouts all = BuildRewardVoutsV3(f.big, sums, "", none).value();
  ASSERT_EQ(all.Vouts.size(), 1u);
  EXPECT_EQ(all.Vouts[0].Value, 1000u);
}

TEST(RoleRewards, ProducerAndValidatorPickTheSameAddress) {
  BigFixture f(1, 0);
  RewardSums sums;
  sums.Total = 1000;
  sums.Producers = {Addr(0)};
  sums.VoteTable[Addr(0).Bytes()] = 0;
  auto two = [](const std::string& name) {
    return name == "team" ? std::vector<AddressCoin>{Addr(5), Addr(6)} : std::vector<AddressCoin>{};
  };
  for (uint64_t prev : {0ULL, 1ULL, 2ULL, 7ULL}) {
    const std::string hash = utils::Uint64ToBytes(prev) + std::string(24, '\x09');
    // The number at the head of the hash chooses among the candidates by remainder: 7 % 2 = 1
    // picks Addr(6), 2 % 2 = 0 picks Addr(5).
    const AddressCoin want = prev % 2 == 0 ? Addr(5) : Addr(6);
    // Repeated runs must agree, since a validator rebuilds the outputs a producer made and any
    // difference would split them.
    for (int run = 0; run < 3; ++run) {
      RewardVouts r = BuildRewardVoutsV3(f.big, sums, hash, two).value();
      EXPECT_EQ(r.Vouts.at(0).Address, want) << prev;
    }
  }
}

TEST(RewardWitnesses, ListStopsAtForty) {
  struct Case {
    const char* name;
    int producers;    // addresses 0 .. producers-1
    int firstIsProd;  // the big group's first witness is producer 0
    size_t want;
  };
  // The first row ends at 41: a new first candidate is still added to forty producers, while one
  // already listed leaves the size at 40. In the last row 3 producers and 20 new witnesses make
  // 23, so at least 17 must come from the backups.
  const Case cases[] = {
      {"forty producers, first candidate new", 40, 0, 41},
      {"forty producers, first candidate a producer", 40, 1, 40},
      {"three producers fill up to forty", 3, 1, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WitnessKey> keys;
    // Room for all 81 keys up front: pointers to the first 21 are taken before the 60 backup keys
    // are pushed.
    keys.reserve(200);
    WitnessBigGroup big;
    // The leading byte (1 here, 2 for backups, 3 for later producers) keeps the groups from
    // sharing an address, so the one overlap is the one firstIsProd makes.
    for (int i = 0; i < 21; ++i) keys.push_back(WitnessKey{AddressCoin(std::string(20, '\x01') + std::to_string(100 + i)), ""});
    if (c.firstIsProd) keys[0].Addr = Addr(0);
    for (int i = 0; i < 21; ++i) big.Witnesses.push_back(ElectedWitness{.Key = &keys[i]});
    for (int i = 0; i < 60; ++i) keys.push_back(WitnessKey{AddressCoin(std::string(20, '\x02') + std::to_string(i)), ""});
    for (int i = 0; i < 60; ++i) big.WitnessBackup.push_back(ElectedWitness{.Key = &keys[21 + i]});
    std::vector<AddressCoin> producers;
    for (int i = 0; i < c.producers; ++i) producers.push_back(i < 10 ? Addr(i) : AddressCoin(std::string(20, '\x03') + std::to_string(i)));
    auto list = RewardWitnessList(big, producers);
    EXPECT_EQ(list.size(), c.want);
    for (size_t i = 0; i < producers.size(); ++i) EXPECT_EQ(list[i], producers[i]);
  }
}

TEST(RewardRelease, OneHundredEightyDays) {
  const AddressCoin a = Addr(1);
  EXPECT_EQ(LinearRelease180Day(a, 1000, 5).size(), 1u);
  // The settings are shared by the process, so the flag is cleared right after the call, before an
  // ASSERT could leave the test early.
  cfg::SettingsForTests().Enable180DayLock = true;
  auto outs = LinearRelease180Day(a, 1000, 5);
  cfg::SettingsForTests().Enable180DayLock = false;
  ASSERT_EQ(outs.size(), 19u);
  EXPECT_EQ(outs[0].Value, 250u);
  EXPECT_EQ(outs[0].FrozenHeight, 0u);
  uint64_t sum = 0;
  for (size_t k = 1; k <= 18; ++k) {
    // A quarter, 250, is free at once and 750 is spread over 18 steps: 750 / 18 = 41, and the last
    // step takes the remainder, 750 - 17 × 41 = 53.
    EXPECT_EQ(outs[k].Value, k < 18 ? 41u : 53u);
    EXPECT_EQ(outs[k].FrozenHeight, 5 + k * 864'000);
    sum += outs[k].Value;
  }
  EXPECT_EQ(sum, 750u);
}

}  // namespace
}  // namespace block_reward_test
}  // namespace zelb_chain::mining
