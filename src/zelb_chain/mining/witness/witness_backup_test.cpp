/*
 * Drives the witness registry through its life cycle: deposits and withdrawals enter by
 * CountWitness, votes by SetVoteNum, and elections sort the candidates by votes, seat up to 21 of
 * them and put the others in reserve. CreateWitnessGroup then orders the seated ones by XOR
 * distance to a random value, which the tests check against a separate byte-wise calculation. The
 * fixture supplies a temporary state store and Fill, which loads candidates in index order so that
 * ties have a known result. The later tests deploy a small hand-assembled EVM contract with fixed
 * answers and check how its community and light node lists are read, truncated and dropped on
 * failure.
 */
#include "zelb_chain/mining/witness/witness_backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/precompiled/reward_contract.h"
#include "zelb_chain/evm/storage/chain_stores_testing.h"
#include "zelb_chain/evm/storage/state.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger/ledger_only_steps.h"
#include "zelb_chain/mining/tx/tx_classes.h"

namespace zelb_chain::mining {
namespace witness_backup_test {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::Eventually;
using utils::testutil::TempDir;

// Builds a distinct, repeatable 32-byte key per index. Byte 0 cycles through 0x40 to 0x7f and byte
// 1 counts the cycles, so 0 and 64 share byte 0 but differ in byte 1. For 17 the bytes set are
// 0x51, 0x00 and, at the end, 0x77.
std::string PukOf(int i) {
  std::string p(32, '\0');
  p[0] = static_cast<char>(0x40 + i % 64);
  p[1] = static_cast<char>(i / 64);
  p[31] = static_cast<char>(i * 7);
  return p;
}
AddressCoin AddrOf(int i) { return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), PukOf(i)); }

// A deposit with one output paying the candidate's own address. The tests see the output value
// come back as Score, the payload as the stored name and the rate in the ledger's ratio table.
TxItrPtr Deposit(int i, uint64_t value, std::string name = {}, uint16_t rate = 10) {
  auto tx = std::make_shared<Tx_deposit_in>();
  tx->Puk = PukOf(i);
  tx->Rate = rate;
  Vout v;
  v.Value = value;
  v.Address = AddrOf(i);
  tx->Vout.push_back(v);
  tx->Payload = std::move(name);
  return tx;
}

// Names the leaving candidate only through the key of its single input, so the registry has to
// derive the address from that key.
TxItrPtr Withdraw(int i) {
  auto tx = std::make_shared<Tx_deposit_out>();
  Vin in;
  in.Puk = PukOf(i);
  tx->Vin.push_back(in);
  return tx;
}

// A keystore whose coinbase is a fixed address, which lets a test decide which candidate is the
// local node.
class Coinbase : public keystore::adapter::testutil::StubKeystore {
 public:
  explicit Coinbase(AddressCoin a) : a_(std::move(a)) {}
  std::shared_ptr<keystore::adapter::AddressInfo> GetCoinbase() override {
    auto info = std::make_shared<keystore::adapter::AddressInfo>();
    info->Addr = a_;
    return info;
  }

 private:
  AddressCoin a_;
};

// The ledger's votes reach the registry through SetVoteNum.
void Votes(WitnessBackup& wb, const std::vector<std::pair<int, uint64_t>>& v) {
  for (auto [i, n] : v) wb.SetVoteNum(AddrOf(i), n);
}

// Both overloads reduce a group to raw address bytes in its own order, so owned witnesses and the
// group's elected records can be compared directly.
std::vector<std::string> Addrs(const std::vector<std::unique_ptr<Witness>>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w->Addr.Bytes());
  return out;
}
std::vector<std::string> Addrs(const std::vector<ElectedWitness>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) out.push_back(w.Addr().Bytes());
  return out;
}

// The production order worked out byte-wise: both values right-aligned,
// XORed byte by byte and compared as strings, nearest first.
std::vector<std::string> XorOrder(std::vector<std::string> addrs, const std::string& random) {
  // The distance is a string as long as the longer input, which makes string order equal numeric
  // order. For address 00 05 and random 02 the random is padded to 00 02 and the distance is 00
  // 07.
  auto dist = [&](const std::string& a) {
    size_t n = std::max(a.size(), random.size());
    std::string pa = std::string(n - a.size(), '\0') + a, pr = std::string(n - random.size(), '\0') + random;
    std::string d(n, '\0');
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>(pa[i] ^ pr[i]);
    return d;
  };
  std::stable_sort(addrs.begin(), addrs.end(), [&](const auto& a, const auto& b) {
    const std::string da = dist(a), db = dist(b);
    // The casts matter where char is signed: byte 0x80 would otherwise compare as -128 and sort
    // ahead of 0x01.
    return std::lexicographical_compare(da.begin(), da.end(), db.begin(), db.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  return addrs;
}

// Shared setup for the registry tests: one state store per test, with helpers to link a registry
// to it, read stored names and load candidates.
class WitnessRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Init();
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("temp")));
  }
  // The registry's links with the state store.
  WitnessBackupLinks Links() const { return {.Stores = {.state = state_.get()}}; }

  std::string Name(int i) {
    std::string k(cfg::WitnessAddr);
    k += AddrOf(i).Bytes();
    auto v = state_->Get(k);
    return v && v->has_value() ? std::string(**v) : std::string("<none>");
  }

  // n candidates, candidate i with votes(i).
  void Fill(WitnessBackup& wb, int n, const std::function<uint64_t(int)>& votes) {
    // The deposits go in as one batch in index order, so the registry's list starts as 0, 1, 2 and
    // so on, which the tie tests rely on. Votes follow only once the candidates exist.
    std::vector<TxItrPtr> txs;
    for (int i = 0; i < n; ++i) txs.push_back(Deposit(i, 1000 + i));
    wb.CountWitness(txs);
    for (int i = 0; i < n; ++i) wb.SetVoteNum(AddrOf(i), votes(i));
  }

  // Declared before state_ because members are destroyed in reverse order: the database closes
  // first and its directory goes afterwards.
  TempDir dir_{"witness_backup"};
  std::unique_ptr<db::leveldb::LevelDB> state_;
};

// Checks the vote ranking and the distance ordering separately, with exactly enough candidates for
// the 21 seats and with four too many.
TEST_F(WitnessRegistry, ElectionRanksByVotesAndOrdersByDistance) {
  struct Row {
    int candidates;
    size_t witnesses, reserve;
  };
  for (Row r : {Row{21, 21, 0}, Row{25, 21, 4}}) {
    SCOPED_TRACE(r.candidates);
    WitnessBackup wb(Links());
    // Distinct votes, the list's order scrambled against them.
    Fill(wb, r.candidates, [](int i) { return uint64_t((i * 7) % 31) * 100 + i; });
    // The votes are distinct because 7 and 31 share no factor and there are fewer than 31
    // candidates: candidate 1 has 701, candidate 4 has 2804, candidate 5 has 405. That allows the
    // strict comparisons below.
    Election e = wb.GetWitnessListSortOld();
    ASSERT_EQ(e.Witnesses.size(), r.witnesses);
    ASSERT_EQ(e.Big->WitnessBackup.size(), r.reserve);
    for (size_t i = 1; i < e.Witnesses.size(); ++i) EXPECT_GT(e.Witnesses[i - 1]->VoteNum, e.Witnesses[i]->VoteNum);
    if (r.reserve) {
      // The lowest seated witness must still beat the first reserve, so the cut at 21 follows the
      // ranking.
      EXPECT_GT(e.Witnesses.back()->VoteNum, e.Big->WitnessBackup.front().VoteNum);
      for (size_t i = 1; i < r.reserve; ++i) EXPECT_GT(e.Big->WitnessBackup[i - 1].VoteNum, e.Big->WitnessBackup[i].VoteNum);
    }
    for (const auto& w : e.Witnesses) EXPECT_EQ(w->StopMining.load(), false);

    const std::string random(32, '\x5a');
    // The links can be changed after construction. The lambda captures the local by reference, so
    // random has to live as long as groups are created with it.
    wb.Links().HashRandom = [&] { return random; };
    auto ordered = wb.CreateWitnessGroup();
    ASSERT_EQ(ordered.size(), r.witnesses);
    // No votes change between the two elections, so the earlier result holds the same witnesses
    // that CreateWitnessGroup has just put in distance order.
    std::vector<std::string> elected = Addrs(e.Witnesses);
    EXPECT_EQ(Addrs(ordered), XorOrder(elected, random));
    auto big = wb.LastBigGroup();
    ASSERT_TRUE(big);
    EXPECT_EQ(Addrs(big->Witnesses), Addrs(ordered));
    EXPECT_EQ(big->WitnessBackup.size(), r.reserve);
    for (const auto& w : ordered) EXPECT_EQ(w->WitnessBigGroup, big);
    ASSERT_EQ(big->Slots.size(), ordered.size());
    // Slots holds raw pointers to witnesses owned by the returned vector, index for index, while
    // big->Witnesses holds records of its own.
    for (size_t i = 0; i < ordered.size(); ++i) EXPECT_EQ(big->Slots[i], ordered[i].get());
    EXPECT_EQ(big->Witnesses[0].Puk(), ordered[0]->Puk);
    // A released slot leaves its entry null.
    ordered[3].reset();
    // Destroying a witness has to clear its own slot and no other; otherwise the group would keep
    // a pointer to freed memory.
    EXPECT_EQ(big->Slots[3], nullptr);
    EXPECT_EQ(big->Slots[4], ordered[4].get());
  }
}

// Ties must resolve by list position, since nodes that break them differently would elect
// different groups. An unstable sort could pass with few elements, hence the larger second case.
TEST_F(WitnessRegistry, EqualVotesKeepTheListOrder) {
  WitnessBackup wb(Links());
  Fill(wb, 14, [](int) { return uint64_t{5}; });
  Election e = wb.GetWitnessListSortOld();
  std::vector<std::string> want;
  for (int i = 0; i < 14; ++i) want.push_back(AddrOf(i).Bytes());
  EXPECT_EQ(Addrs(e.Witnesses), want);
  // Ties among more candidates than the reserve boundary, mixed with others.
  WitnessBackup wb2(Links());
  // Ten candidates (0, 3, up to 27) get nine votes and twenty get four. The 21 seats take the ten
  // and eleven of the twenty, so the cut falls inside a tie and nine go to the reserve.
  Fill(wb2, 30, [](int i) { return i % 3 == 0 ? uint64_t{9} : uint64_t{4}; });
  Election e2 = wb2.GetWitnessListSortOld();
  std::vector<std::string> want2;
  for (int i = 0; i < 30; i += 3) want2.push_back(AddrOf(i).Bytes());
  for (int i = 0; i < 30; ++i)
    if (i % 3) want2.push_back(AddrOf(i).Bytes());
  std::vector<std::string> got2 = Addrs(e2.Witnesses);
  for (const auto& r : e2.Big->WitnessBackup) got2.push_back(r.Addr().Bytes());
  EXPECT_EQ(got2, want2);
}

// The limit depends on how many candidates there are, and a count must exceed it, not just reach
// it, for the candidate to be dropped.
TEST_F(WitnessRegistry, BlacklistLimitDropsAtElection) {
  EXPECT_EQ(WitnessBackup::BlackListLimit(21), 37'028u);
  EXPECT_EQ(WitnessBackup::BlackListLimit(3), 37'028u);
  EXPECT_EQ(WitnessBackup::BlackListLimit(2), 129'600u);
  EXPECT_EQ(WitnessBackup::BlackListLimit(1), 259'200u);
  EXPECT_EQ(WitnessBackup::BlackListLimit(0), std::nullopt);
  struct Row {
    int candidates;
    uint64_t count;
    bool dropped;
  };
  // With three or more candidates 37028 is still allowed and 37029 is not. The last row uses that
  // same 37029 with two candidates, where the limit is 129600, so nobody is dropped.
  for (Row r : {Row{3, 37'028, false}, Row{3, 37'029, true}, Row{5, 37'029, true}, Row{2, 129'600, false},
                Row{2, 129'601, true}, Row{2, 37'029, false}}) {
    SCOPED_TRACE(testing::Message() << r.candidates << " " << r.count);
    WitnessBackup wb(Links());
    Fill(wb, r.candidates, [](int i) { return uint64_t(100 - i); });
    for (uint64_t k = 0; k < r.count; ++k) wb.AddBlackList(AddrOf(0));
    // Asked before the election, because the answer uses the current number of candidates and the
    // election below may lower it.
    EXPECT_EQ(wb.FindWitnessInBlackList(AddrOf(0)), r.dropped);
    Election e = wb.GetWitnessListSortOld();
    EXPECT_EQ(wb.FindWitness(AddrOf(0)), !r.dropped);
    EXPECT_EQ(e.Witnesses.size(), size_t(r.candidates - (r.dropped ? 1 : 0)));
    // The entry stays after the drop.
    EXPECT_EQ(wb.BlackListCount(AddrOf(0)), r.count);
    if (r.dropped) {
      // SubBlackList counts only candidates: the entry stays as it is.
      wb.SubBlackList(AddrOf(0));
      EXPECT_EQ(wb.BlackListCount(AddrOf(0)), r.count);
      // A returning candidate is dropped again at the next election.
      wb.CountWitness({Deposit(0, 7)});
      EXPECT_TRUE(wb.FindWitness(AddrOf(0)));
      wb.GetWitnessListSortOld();
      EXPECT_FALSE(wb.FindWitness(AddrOf(0)));
    }
  }
}

TEST_F(WitnessRegistry, BlacklistCounters) {
  WitnessBackup wb(Links());
  // No candidates: no limit, nobody is blacklisted.
  wb.AddBlackList(AddrOf(9));
  EXPECT_FALSE(wb.FindWitnessInBlackList(AddrOf(9)));
  EXPECT_TRUE(wb.CreateWitnessGroup().empty());
  // A non-candidate's entry is left alone by SubBlackList.
  wb.SubBlackList(AddrOf(9));
  EXPECT_EQ(wb.BlackListCount(AddrOf(9)), 1u);
  Fill(wb, 2, [](int) { return uint64_t{1}; });
  wb.AddBlackList(AddrOf(1));
  wb.AddBlackList(AddrOf(1));
  wb.SubBlackList(AddrOf(1));
  EXPECT_EQ(wb.BlackListCount(AddrOf(1)), 1u);
  wb.SubBlackList(AddrOf(1));
  EXPECT_EQ(wb.BlackListCount(AddrOf(1)), 0u);
  // Subtracting from a count of zero leaves zero; an unsigned counter that wrapped here would put
  // the candidate far over the limit.
  wb.SubBlackList(AddrOf(1));
  EXPECT_EQ(wb.BlackListCount(AddrOf(1)), 0u);
  wb.AddBlackList(AddrOf(1));
  wb.DelBlackList(AddrOf(1));
  EXPECT_EQ(wb.BlackListCount(AddrOf(1)), 0u);
}

TEST_F(WitnessRegistry, DepositsAndWithdrawals) {
  BalanceManager ledger{LedgerOnly()};
  // Stored before the deposit, because the new candidate takes its starting VoteNum of 77 from
  // this ledger table.
  ledger.witnessVote.Store(AddrOf(1).Bytes(), std::make_shared<const uint64_t>(77));
  WitnessBackup wb({.Ledger = &ledger, .Stores = Links().Stores});
  wb.CountWitness({Deposit(1, 500, "alpha", 12), Deposit(2, 600)});
  EXPECT_EQ(wb.GetBackupWitnessTotal(), 2u);
  auto all = wb.GetAllWitness();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Addr, AddrOf(1));
  EXPECT_EQ(all[0].Puk, PukOf(1));
  EXPECT_EQ(all[0].Score, 500u);
  EXPECT_EQ(all[0].VoteNum, 77u);
  EXPECT_EQ(Name(1), "alpha");
  EXPECT_EQ(Name(2), "<none>");
  EXPECT_EQ(*ledger.witnessRatio.Load(AddrOf(1).Bytes()), 12);
  EXPECT_TRUE(wb.haveWitness(AddrOf(2)));
  EXPECT_EQ(wb.WitnessPuk(AddrOf(2)), PukOf(2));

  // A second deposit keeps the candidate and its Score; name and rate are
  // written again.
  wb.CountWitness({Deposit(1, 999, "beta", 40)});
  all = wb.GetAllWitness();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Score, 500u);
  EXPECT_EQ(Name(1), "beta");
  EXPECT_EQ(*ledger.witnessRatio.Load(AddrOf(1).Bytes()), 40);

  // A withdrawal clears the candidate, its blacklist entry and its name.
  wb.AddBlackList(AddrOf(1));
  wb.CountWitness({Withdraw(1)});
  EXPECT_FALSE(wb.FindWitness(AddrOf(1)));
  EXPECT_FALSE(wb.haveWitness(AddrOf(1)));
  EXPECT_EQ(wb.BlackListCount(AddrOf(1)), 0u);
  EXPECT_EQ(Name(1), "<none>");
  EXPECT_EQ(wb.GetBackupWitnessTotal(), 1u);
  // Withdrawing a non-candidate changes nothing else; other classes are skipped.
  wb.CountWitness({Withdraw(5), std::make_shared<Tx_vote_in>()});
  EXPECT_EQ(wb.GetBackupWitnessTotal(), 1u);
}

// Two registries fed alike must agree on every group and reserve, which is what lets separate
// nodes reach the same schedule.
TEST_F(WitnessRegistry, SameDepositsElectTheSameGroups) {
  auto feed = [](WitnessBackup& wb) {
    // Three blocks of deposits, votes between them, one withdrawal.
    wb.CountWitness({Deposit(3, 10), Deposit(1, 10), Deposit(4, 10)});
    for (int i = 10; i < 40; ++i) wb.CountWitness({Deposit(i, 10)});
    wb.CountWitness({Withdraw(4), Deposit(5, 10)});
    // The 33 candidates are 1, 3, 5 and 10 to 39. Nine have three votes and eight have two,
    // filling 17 seats; the last four go to some of the nine with one vote, so agreement depends
    // on how ties are broken.
    for (int i = 0; i < 40; ++i) wb.SetVoteNum(AddrOf(i), uint64_t(i % 4));
  };
  WitnessBackup a(Links()), b(Links());
  feed(a);
  feed(b);
  std::string random = AddrOf(17).Bytes();
  // Both registries read the one local by reference, so changing it between rounds steers both in
  // step.
  a.Links().HashRandom = b.Links().HashRandom = [&] { return random; };
  for (int round = 0; round < 3; ++round) {
    auto ga = a.CreateWitnessGroup(), gb = b.CreateWitnessGroup();
    ASSERT_EQ(ga.size(), 21u);
    EXPECT_EQ(Addrs(ga), Addrs(gb));
    EXPECT_EQ(Addrs(a.LastBigGroup()->WitnessBackup), Addrs(b.LastBigGroup()->WitnessBackup));
    // The last witness of this round seeds the next, giving each round a different distance order
    // from the same votes.
    random = ga.back()->Addr.Bytes();
  }
  // An address equal to the random value comes first.
  auto elected = a.GetWitnessListSortOld();
  // An address XORed with itself is zero, the smallest possible distance. The votes are unchanged,
  // so this witness is elected again and must lead.
  random = elected.Witnesses[7]->Addr.Bytes();
  auto g = a.CreateWitnessGroup();
  EXPECT_EQ(g.front()->Addr.Bytes(), random);
}

// Creating a group passes the elected addresses on only when the local coinbase, here candidate 2,
// holds a coming slot.
TEST_F(WitnessRegistry, ComingSlotHandsAddressesToTheWhitelist) {
  for (bool holds : {false, true}) {
    SCOPED_TRACE(holds);
    std::atomic<int> calls{0};
    std::vector<AddressCoin> got;
    std::mutex mu;
    WitnessBackupLinks links = Links();
    links.Keystore = std::make_shared<Coinbase>(AddrOf(2));
    links.HoldsComingSlot = [&](const AddressCoin& a) { return holds && a == AddrOf(2); };
    links.AddWitnessAddrNets = [&](std::vector<AddressCoin> addrs) {
      // The callback may run on another thread. It fills got before raising calls, so once the
      // test sees 1 the addresses are in place, and the mutex guards the vector itself.
      std::lock_guard lock(mu);
      got = std::move(addrs);
      calls.fetch_add(1);
    };
    links.HashRandom = [] { return std::string(32, '\x11'); };
    WitnessBackup wb(links);
    Fill(wb, 4, [](int i) { return uint64_t(10 + i); });
    auto ws = wb.CreateWitnessGroup();
    ASSERT_EQ(ws.size(), 4u);
    if (holds) {
      ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
      std::lock_guard lock(mu);
      // Election order: most votes first.
      EXPECT_EQ(got, (std::vector<AddressCoin>{AddrOf(3), AddrOf(2), AddrOf(1), AddrOf(0)}));
    } else {
      // A call that must not happen gives nothing to wait for, so a short pause leaves it time to
      // show up.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(calls.load(), 0);
    }
  }
}

// Readers copy the candidate list while the main thread changes votes and sorts that same list.
// They must always see all 60 entries.
TEST_F(WitnessRegistry, ReadersTakeCopiesWhileElectionsSort) {
  WitnessBackup wb(Links());
  Fill(wb, 60, [](int i) { return uint64_t(i); });
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto all = wb.GetAllWitness();
        EXPECT_EQ(all.size(), 60u);
        wb.haveWitness(AddrOf(5));
        wb.FindWitnessInBlackList(AddrOf(5));
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    wb.SetVoteNum(AddrOf(round % 60), uint64_t(round * 13 % 97));
    // Seven candidates share the 200 additions, at most 29 each. That is far below the 37028
    // limit, so no election drops anyone and the readers' count of 60 holds.
    wb.AddBlackList(AddrOf(round % 7));
    auto ws = wb.CreateWitnessGroup();
    EXPECT_EQ(ws.size(), 21u);
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  auto all = wb.GetAllWitness();
  // An election sorts the stored list itself, so the order remains visible afterwards. Equal votes
  // can occur here, hence the non-strict comparison.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].VoteNum, all[i].VoteNum);
}

// Follows one witness, one community, two voters and a light node through withdrawals. As used
// here, type 1 takes a community's deposit, 2 a voter's votes and 3 a light node's.
TEST_F(WitnessRegistry, DelVoteAndVoteTables) {
  WitnessBackup wb(Links());
  Fill(wb, 1, [](int) { return uint64_t{1000}; });
  AddressCoin wit = AddrOf(0), com = AddrOf(50), voter = AddrOf(51), voter2 = AddrOf(52), light = AddrOf(53);
  // The fields are Witness, Addr, Scores and Vote in that order. The Vote of 150 matches the
  // voters' 100 and 50 set below, and the same record is handed to both community tables.
  auto comRec = std::make_shared<VoteScore>(VoteScore{wit, com, 300, 150});
  wb.SetVoteCommunityList(com, comRec);
  wb.SetVoteCommunity(wit, {comRec});
  auto v1 = std::make_shared<VoteScore>(VoteScore{com, voter, 100, 0});
  auto v2 = std::make_shared<VoteScore>(VoteScore{com, voter2, 50, 0});
  wb.SetVoteList(voter, v1);
  wb.SetVoteList(voter2, v2);
  wb.SetVote(com, {v1, v2});
  wb.SetLightNode(light, std::make_shared<VoteScore>(VoteScore{com, light, 40, 0}));
  EXPECT_EQ(wb.GetCommunityVote(com), 150u);
  EXPECT_EQ(wb.GetCommunityVote(voter), 0u);

  // A partial vote withdrawal lowers the voter, the community and the witness.
  wb.DelVote(2, com, voter, 30);
  EXPECT_EQ(wb.haveVoteList(voter)->Scores, 70u);
  EXPECT_EQ(wb.haveCommunityList(com)->Vote, 120u);
  EXPECT_EQ(wb.GetAllWitness()[0].VoteNum, 970u);
  // The rest of it removes the voter from both tables.
  wb.DelVote(2, com, voter, 70);
  EXPECT_FALSE(wb.haveVoteList(voter));
  ASSERT_EQ(wb.haveVote(com)->size(), 1u);
  EXPECT_EQ(wb.GetAllWitness()[0].VoteNum, 900u);

  // Light nodes: partial, then whole.
  wb.DelVote(3, com, light, 10);
  EXPECT_EQ(wb.haveLight(light)->Scores, 30u);
  wb.DelVote(3, com, light, 30);
  EXPECT_FALSE(wb.haveLight(light));

  // A community's whole deposit: its voters' sum leaves the witness.
  wb.DelVote(1, wit, com, 100);
  EXPECT_EQ(wb.haveCommunityList(com)->Scores, 200u);
  wb.DelVote(1, wit, com, 200);
  EXPECT_FALSE(wb.haveCommunityList(com));
  EXPECT_TRUE(wb.haveVoteCommunity(wit)->empty());
  EXPECT_EQ(wb.GetAllWitness()[0].VoteNum, 850u);
  // Unknown records and types change nothing.
  wb.DelVote(1, wit, com, 5);
  wb.DelVote(9, wit, com, 5);
  EXPECT_EQ(wb.GetAllWitness()[0].VoteNum, 850u);
}

// The in-memory lists: copies of the witness's communities, then one record
// per voter, community by community; the stored community totals become
// their voters' sums after the copy.
TEST_F(WitnessRegistry, FindScoreFromTheVoteTables) {
  WitnessBackup wb(Links());
  AddressCoin wit = AddrOf(0), c1 = AddrOf(60), c2 = AddrOf(61), v1 = AddrOf(62), v2 = AddrOf(63), v3 = AddrOf(64);
  auto r1 = std::make_shared<VoteScore>(VoteScore{wit, c1, 300, 1});
  auto r2 = std::make_shared<VoteScore>(VoteScore{wit, c2, 200, 2});
  wb.SetVoteCommunityList(c1, r1);
  wb.SetVoteCommunityList(c2, r2);
  // The second community is listed first on purpose: the results must follow this order, not the
  // order in which the records were stored.
  wb.SetVoteCommunity(wit, {r2, r1});
  wb.SetVote(c1, {std::make_shared<VoteScore>(VoteScore{c1, v1, 10, 0}),
                  std::make_shared<VoteScore>(VoteScore{c1, v2, 20, 0})});
  wb.SetVote(c2, {std::make_shared<VoteScore>(VoteScore{c2, v3, 5, 0})});

  // Each voter's Scores comes back as Vote, with Scores zero. The stored community totals change
  // from 1 and 2 to 30 and 5, while the returned copies keep the old values.
  auto [comms, votes] = wb.FindScore(wit);
  ASSERT_EQ(comms.size(), 2u);
  EXPECT_EQ(comms[0].Addr, c2);
  EXPECT_EQ(comms[0].Scores, 200u);
  EXPECT_EQ(comms[0].Vote, 2u);  // taken before the overwrite
  EXPECT_EQ(comms[1].Addr, c1);
  EXPECT_EQ(comms[1].Vote, 1u);
  ASSERT_EQ(votes.size(), 3u);
  const std::pair<AddressCoin, uint64_t> want[] = {{v3, 5}, {v1, 10}, {v2, 20}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(votes[i].Addr, want[i].first);
    EXPECT_EQ(votes[i].Vote, want[i].second);
    EXPECT_EQ(votes[i].Scores, 0u);
  }
  EXPECT_EQ(votes[0].Witness, c2);
  EXPECT_EQ(wb.haveCommunityList(c1)->Vote, 30u);
  EXPECT_EQ(wb.haveCommunityList(c2)->Vote, 5u);

  auto [none1, none2] = wb.FindScore(AddrOf(1));
  EXPECT_TRUE(none1.empty());
  EXPECT_TRUE(none2.empty());
}

// The contract lists: answers made by witness_score_vectors.py from a small
// ABI encoder of its own, addresses built there with hashlib.
namespace scores {

#include "zelb_chain/mining/witness/witness_score_vectors.inc"

std::string Bin(std::string_view hex) { return *utils::HexDecode(hex); }
// Big-endian, as PUSH2 expects. Values above 65535 lose their high bits, so the whole contract has
// to stay within that size.
std::string U16(size_t v) { return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; }

struct Answer {
  std::string selector;  // 4 bytes
  std::string arg;       // the first argument's word
  std::string data;      // returned as it stands
};

// A contract answering each (selector, first argument) with fixed bytes;
// anything else reverts.
std::string ArgDispatcher(const std::vector<Answer>& answers) {
  // Each test block is 54 bytes and the closing revert is 5; each body is 16. With two answers the
  // bodies start at 113 and 129 and the data at 145. Selectors must be 4 bytes and arguments 32,
  // or every later offset shifts.
  const size_t head = 54 * answers.size() + 5;
  std::vector<size_t> bodyAt, dataAt;
  size_t at = head;
  for (size_t i = 0; i < answers.size(); ++i, at += 16) bodyAt.push_back(at);
  for (const auto& a : answers) {
    dataAt.push_back(at);
    at += a.data.size();
  }
  std::string code;
  for (size_t i = 0; i < answers.size(); ++i) {
    code += Bin("600035" "60e01c");                // CALLDATALOAD(0) >> 224
    code += '\x63' + answers[i].selector + '\x14';  // PUSH4 selector, EQ
    code += Bin("600435");                         // CALLDATALOAD(4)
    code += '\x7f' + answers[i].arg + '\x14';       // PUSH32 argument, EQ
    code += '\x16';                                 // AND
    // JUMPI takes both the target and the condition off the stack, so a block that does not match
    // leaves it empty for the next one.
    code += '\x61' + U16(bodyAt[i]) + '\x57';       // JUMPI
  }
  code += Bin("60006000fd");
  for (size_t i = 0; i < answers.size(); ++i) {
    code += '\x5b';
    // CODECOPY takes destination, offset and size from the top down, so they are pushed in
    // reverse: size, data offset, then memory position 0.
    code += '\x61' + U16(answers[i].data.size()) + '\x61' + U16(dataAt[i]) + Bin("600039");  // CODECOPY
    code += '\x61' + U16(answers[i].data.size()) + Bin("6000") + '\xf3';                     // RETURN
  }
  for (const auto& a : answers) code += a.data;
  // Compares the offsets planned above with the bytes actually emitted; a changed opcode sequence
  // that no longer fits the block sizes fails here.
  EXPECT_EQ(code.size(), at);
  return code;
}

// Left-pads a 20-byte address to the 32-byte word in which ABI calls carry it, the form the
// dispatcher compares with.
std::string Word(std::string_view addr20hex) { return std::string(12, '\0') + Bin(addr20hex); }

// Puts the code at the reward contract's address and commits it. Deploying again replaces the
// previous code, which lets one test go through several contracts.
void Deploy(const db::Stores& stores, std::string_view code) {
  evm::storage::Storage s(stores);
  s.SetCode(evm::precompiled::RewardContract(), code);
  s.Commit();
}

Answer Communities(std::string data) {
  return {Bin(kScoreSelCommunities), Word(kScoreWitness20), std::move(data)};
}
Answer LightsA() { return {Bin(kScoreSelLights), Word(kScoreCommA20), Bin(kScoreLightsAAnswer)}; }
Answer LightsB() { return {Bin(kScoreSelLights), Word(kScoreCommB20), Bin(kScoreLightsBAnswer)}; }

struct Want {
  std::string_view witness, addr;
  uint64_t scores, vote;
};
void ExpectList(const std::vector<VoteScore>& got, const std::vector<Want>& want) {
  // A fatal failure leaves only this helper, and it keeps the loop from indexing past a shorter
  // result.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(utils::HexEncode(got[i].Witness.Bytes()), want[i].witness);
    EXPECT_EQ(utils::HexEncode(got[i].Addr.Bytes()), want[i].addr);
    EXPECT_EQ(got[i].Scores, want[i].scores);
    EXPECT_EQ(got[i].Vote, want[i].vote);
  }
}

// Contract integers wider than 64 bits keep their low 64 bits: 2^64 + 7 reads as 7, and 2^256 - 1
// as the largest uint64. Clamping instead would break the first row.
const std::vector<Want> kCommunities = {
    {kScoreWitnessAddr, kScoreCommAAddr, 7, 500},  // score 2^64 + 7
    {kScoreWitnessAddr, kScoreCommBAddr, 300, UINT64_MAX},  // vote 2^256 - 1
};
const std::vector<Want> kLights = {
    {kScoreCommAAddr, kScoreLightAAddr, 0, 11},
    {kScoreCommAAddr, kScoreLightBAddr, 0, 12},  // vote 5 * 2^64 + 12
    {kScoreCommBAddr, kScoreLightCAddr, 0, 13},
};

}  // namespace scores

TEST(WitnessScores, ContractListsInContractOrder) {
  using namespace scores;
  evm::storage::testing::ChainStores stores;
  Deploy(stores.Stores(), ArgDispatcher({Communities(Bin(kScoreCommunitiesAnswer)), LightsA(), LightsB()}));
  const AddressCoin wit(Bin(kScoreWitnessAddr));
  EXPECT_EQ(wit, keystore::adapter::crypto::BuildAddr("IM", Bin(kScorePuk)));
  auto [comms, lights] = WitnessBackup::FindScoreNew(stores.Stores(), wit);
  ExpectList(comms, kCommunities);
  ExpectList(lights, kLights);
}

// A failed communities query empties both lists, even though the light node queries would succeed.
// A failed light node query costs only that community's nodes.
TEST(WitnessScores, FailedQueriesGiveEmptyLists) {
  using namespace scores;
  evm::storage::testing::ChainStores stores;
  const AddressCoin wit(Bin(kScoreWitnessAddr));
  auto expectEmpty = [&](const char* what) {
    SCOPED_TRACE(what);
    auto [comms, lights] = WitnessBackup::FindScoreNew(stores.Stores(), wit);
    EXPECT_TRUE(comms.empty());
    EXPECT_TRUE(lights.empty());
  };
  expectEmpty("no contract");
  Deploy(stores.Stores(), ArgDispatcher({LightsA(), LightsB()}));
  expectEmpty("communities query reverts");
  Deploy(stores.Stores(), ArgDispatcher({Communities(Bin("0000")), LightsA(), LightsB()}));
  expectEmpty("communities answer does not decode");

  // One community's light query fails: only the other's light nodes.
  Deploy(stores.Stores(), ArgDispatcher({Communities(Bin(kScoreCommunitiesAnswer)), LightsB()}));
  auto [comms, lights] = WitnessBackup::FindScoreNew(stores.Stores(), wit);
  ExpectList(comms, kCommunities);
  ExpectList(lights, {kLights[2]});
}

// Compares the election that fills each witness's community and vote lists from the contract with
// the plain one that does not.
TEST(WitnessScores, ElectionVariantFillsTheSlots) {
  using namespace scores;
  evm::storage::testing::ChainStores stores;
  Deploy(stores.Stores(), ArgDispatcher({Communities(Bin(kScoreCommunitiesAnswer)), LightsA(), LightsB()}));
  WitnessBackup wb(WitnessBackupLinks{.Stores = stores.Stores()});
  wb.addWitness(Bin(kScorePuk), 1000);
  wb.addWitness(PukOf(1), 2000);  // unknown to the contract
  // Five votes put this candidate first although it was added second. The contract has no answer
  // for it and reverts, so its lists stay empty without disturbing the other witness.
  wb.SetVoteNum(AddrOf(1), 5);

  Election e = wb.GetWitnessListSort();
  ASSERT_EQ(e.Witnesses.size(), 2u);
  EXPECT_EQ(e.Witnesses[0]->Addr, AddrOf(1));
  EXPECT_TRUE(e.Witnesses[0]->CommunityVotes.empty());
  EXPECT_TRUE(e.Witnesses[0]->Votes.empty());
  EXPECT_EQ(utils::HexEncode(e.Witnesses[1]->Addr.Bytes()), kScoreWitnessAddr);
  EXPECT_EQ(e.Witnesses[1]->Score, 1000u);
  ExpectList(e.Witnesses[1]->CommunityVotes, kCommunities);
  ExpectList(e.Witnesses[1]->Votes, kLights);

  // The plain election leaves them empty.
  Election old = wb.GetWitnessListSortOld();
  ASSERT_EQ(old.Witnesses.size(), 2u);
  EXPECT_TRUE(old.Witnesses[1]->CommunityVotes.empty());
  EXPECT_TRUE(old.Witnesses[1]->Votes.empty());
}

// The strings are built with explicit lengths, because a literal starting with a zero byte would
// otherwise end at once.
TEST(AddrOrder, NodesAndMinimalBytes) {
  // Leading zero bytes vanish in the integer form; the table still maps back.
  std::vector<std::string> addrs = {std::string("\x00\x05", 2), std::string("\x00\x01", 2), std::string("\x00\x03", 2)};
  AddrASC asc = NewAddrASC(std::string("\x02", 1), addrs);
  EXPECT_EQ(asc.Len(), 3u);
  // Less takes positions in the list as it was passed in: 2 is the address ending in 03 and 0 the
  // one ending in 05.
  EXPECT_TRUE(asc.Less(2, 0));  // 3^2=1 < 5^2=7
  auto sorted = asc.Sort();
  // Distances: 1^2=3, 3^2=1, 5^2=7.
  EXPECT_EQ(sorted, (std::vector<std::string>{addrs[2], addrs[1], addrs[0]}));
  // An empty random value orders by the address itself.
  EXPECT_EQ(NewAddrASC("", addrs).Sort(), (std::vector<std::string>{addrs[1], addrs[2], addrs[0]}));
}

}  // namespace
}  // namespace witness_backup_test
}  // namespace zelb_chain::mining
