/*
 * Runs the wired registry, schedule, whitelist and ledger through one pass, so that a missing link
 * between them shows up as a failed check. Deposits enter five candidates, ledger votes reach them
 * by callback, the schedule elects groups from them, and the elected addresses end up in a fake
 * net that records what it is sent. Each stage builds on the state left by the one before, so the
 * order of calls matters.
 */
#include "zelb_chain/mining/witness/witness_roots.h"

#include <gtest/gtest.h>

#include <mutex>

#include "keystore/adapter/crypto/address_coin.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "rive2duraz/engine/testing/eventually.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/ledger/ledger_only_steps.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/protos/go_protos/repeated_bytes.pb.h"

namespace zelb_chain::mining {
namespace witness_roots_test {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::Eventually;

// Gives 32 bytes that differ for each i: PukOf(2) is 31 bytes of 0x22 followed by 0x02.
std::string PukOf(int i) { return std::string(31, static_cast<char>(0x20 + i)) + static_cast<char>(i); }
// The address is built from the same key, so a deposit's Puk and its output address agree.
AddressCoin AddrOf(int i) { return keystore::adapter::crypto::BuildAddr(cfg::AddrPreOrDefault(), PukOf(i)); }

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

// Decodes each multicast into its list of addresses and keeps it; a message that does not parse
// fails the test.
class Sends : public WhitelistNet {
 public:
  Status SendMulticastMsg(uint64_t, std::string_view content) override {
    go_protos::RepeatedBytes r;
    EXPECT_TRUE(r.Unmarshal(content).has_value());
    std::lock_guard lock(mu);
    sent.push_back(r.Bss);
    return {};
  }
  bool AddWhiteList(const std::string&) override { return true; }
  bool DelWhiteList(const std::string&) override { return true; }
  size_t Count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  // Guards sent, which the test polls through Count while a send may come in from another thread.
  std::mutex mu;
  std::vector<std::vector<std::string>> sent;
};

TEST(WitnessRoots, DepositsVotesScheduleAndWhitelistMeet) {
  BalanceManager ledger{LedgerOnly()};
  auto net = std::make_shared<Sends>();
  auto flags = std::make_shared<ChainParts>();
  // Set before wiring, since the whitelist reads this shared flag through its SyncBlockFinish
  // link.
  flags->SyncBlockFinish = true;
  auto roots = MakeWitnessRoots({.Ledger = &ledger,
                                 .Keystore = std::make_shared<Coinbase>(AddrOf(2)),
                                 .HashRandom = [] { return std::string(32, '\x01'); },
                                 .NtpNanos = [] { return int64_t{0}; },
                                 .Parts = flags,
                                 .Net = net});
  std::vector<TxItrPtr> txs;
  for (int i = 0; i < 5; ++i) {
    auto tx = std::make_shared<Tx_deposit_in>();
    tx->Puk = PukOf(i);
    Vout v;
    v.Value = 100;
    v.Address = AddrOf(i);
    tx->Vout.push_back(v);
    txs.push_back(std::move(tx));
  }
  roots.Backup->CountWitness(txs);
  // The ledger's vote counting reaches the candidates.
  ledger.updateWitnessVote(AddrOf(4), 50, true);
  ledger.updateWitnessVote(AddrOf(1), 20, true);
  auto all = roots.Backup->GetAllWitness();
  ASSERT_EQ(all.size(), 5u);
  // The index follows deposit order here: the fifth deposit, made with key 4, got the 50 votes.
  EXPECT_EQ(all[4].VoteNum, 50u);
  EXPECT_EQ(all[1].VoteNum, 20u);

  // The first election: no group yet, so the node holds no coming slot and
  // the whitelist hears nothing.
  roots.Chain->BuildWitnessGroup(true, false);
  ASSERT_NE(roots.Chain->GetCurrGroup(), nullptr);
  // Five candidates give a group of three slots.
  EXPECT_EQ(roots.Chain->GetCurrGroup()->Witness.size(), 3u);
  EXPECT_EQ(net->Count(), 0u);
  // Later elections run while this node holds a coming slot: its addresses
  // go to the whitelist, this node's own left out.
  roots.Chain->BuildWitnessGroup(false, false);
  ASSERT_TRUE(Eventually([&] { return net->Count() >= 1; }));
  for (const auto& a : net->sent[0]) EXPECT_NE(a, AddrOf(2).Bytes());
  // Five candidates less this node's own address leave four.
  EXPECT_EQ(net->sent[0].size(), 4u);
  auto heights = roots.Chain->GroupHeights();
  ASSERT_TRUE(heights);
  EXPECT_EQ(heights->first, 1u);
  EXPECT_EQ(heights->second, 60u);
  // The status after loading: the coinbase holds a slot.
  roots.Chain->CompensateWitnessGroup();
  // Visible through the test's own pointer because the wiring passes the given Parts on and makes
  // a new one only when none is supplied.
  EXPECT_TRUE(flags->AlreadyMining);
}

}  // namespace
}  // namespace witness_roots_test
}  // namespace zelb_chain::mining
