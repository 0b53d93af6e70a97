// Block selection: attaching a received block to its slot after its checks
// (each refusal with its log), the choice of a group's chain on hand-built
// groups, and the slot lookups.
#include <gtest/gtest.h>

#include <atomic>

#include "rive2duraz/engine/testing/log_capture.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/mining/tx/contract_vm.h"
#include "zelb_chain/mining/ledger/contract_run.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/tx/tx_classes.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/mining/gate/unpacked_tx.h"
#include "zelb_chain/mining/witness/witness_chain.h"

namespace zelb_chain::mining {
namespace witness_selection_test {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::LogCapture;
using testutil::ChainHarness;
using testutil::HarnessOptions;
using BlockSpec = ChainHarness::BlockSpec;

// ---- attaching a block: the harness's chain, blocks 2 to 5 imported

std::unique_ptr<ChainHarness> Started(std::shared_ptr<ContractMachine> machine = nullptr) {
  // Leaves the chain's tip at height 5, so the block `Next()` describes has height 6. The tests
  // rely on both numbers: refusals are logged with `block:6`, and the pulled state must still read
  // 5 after one.
  testutil::HarnessOptions o;
  o.machine = std::move(machine);
  auto h = std::make_unique<ChainHarness>(std::move(o));
  h->Start();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(h->ImportNext().has_value());
  return h;
}

// Call it after the last change to a field, since the signature already there was made over the
// old content. The signature goes in first and the hash is cleared and built after it. Input 0 is
// the one signed. A test that wants a broken signature must not call this afterwards, as it would
// mend it.
void Resign(TxBase& tx, const testutil::TestKey& k) {
  tx.SetSign(0, *tx.GetSign(k.prk, 0));
  tx.Hash.clear();
  tx.BuildHash();
}

// Makes a signed contract call with one input and one output. The nonce is the caller's choice, so
// two calls can clash (user 0 twice with nonce 1) or stand side by side (users 0 and 1, both with
// nonce 1). The lock height of 1,000,000 lies far above the block heights used here, so the lock
// check does not interfere.
std::shared_ptr<Tx_Contract> Contract(ChainHarness& h, size_t user, uint64_t nonce) {
  const auto& k = h.users.at(user);
  auto c = std::make_shared<Tx_Contract>();
  Vin in;
  in.Puk = k.puk;
  in.Nonce = nonce;
  c->Vin.push_back(in);
  c->Vin_total = 1;
  Vout v;
  v.Address = testutil::KeyOf(9000, '\x41').addr;
  c->Vout.push_back(v);
  c->Vout_total = 1;
  c->Payload = "call";
  c->Gas = 100'000;
  c->GasPrice = 1;
  c->LockHeight = 1'000'000;
  Resign(*c, k);
  return c;
}

// Answers every run from one outcome; counts the run contexts made.
class OneAnswerMachine : public ContractMachine {
 public:
  // Unset means a run succeeds. One machine serves all rows of the table below, so a value set by
  // one row stays until a later row resets it.
  std::optional<Error> err;
  std::atomic<int> storages{0}, runs{0};
  // Counts the run contexts: a block whose calls share one context raises `storages` by one,
  // however many calls it holds.
  void SetStorage(VmRun& run, const std::vector<AddressCoin>&) override {
    ++storages;
    run.s = std::make_shared<int>(0);
  }
  // Reports 21,000 gas as spent: the limit of 100,000 set by `Contract` leaves 79,000. The
  // subtraction is unsigned, so a limit below 21,000 would wrap around to a huge remainder.
  RunOutcome Run(std::string_view, uint64_t gasLimit, uint64_t, uint64_t, bool, VmRun&) override {
    ++runs;
    RunOutcome o;
    o.Exec.GasLeft = gasLimit - 21'000;
    o.Err = err;
    return o;
  }
  // Goes through `Run`, so it gives the same outcome and counts as a run, but leaves `storages` as
  // it is.
  RunOutcome RunFresh(VmRun& run, std::string_view p, uint64_t g, uint64_t gp, uint64_t v, bool d) override {
    return Run(p, g, gp, v, d, run);
  }
  bool IsRewardContract(const AddressCoin& a) override { return mining::IsRewardContract(a); }
  VotePayload UnpackPayloadV1(std::string_view) override { return {}; }
  VotePayload UnpackPayloadForCheck(std::string_view) override { return {}; }
  std::vector<Light> GetLightList(const std::vector<AddressCoin>&) override { return {}; }
};

// One case of the table: how to set up the harness and describe the block, what `SetWitnessBlock`
// must return, and which log texts must or must not appear.
struct Attach {
  const char* name;
  // The block and the slot it is for (checked to stay free on refusal).
  std::function<BlockSpec(ChainHarness&)> make;
  bool want;
  std::vector<std::string> logs;
  // Changes the finished block, whose signature is already made. `BlockSpec` has a `tamper` of its
  // own, which is handed to the harness's `Build` instead.
  std::function<void(BlockHeadVO&)> tamper = {};  // after building
  // -1 leaves the count unchecked.
  int runContexts = -1;  // the contract run contexts made, when checked
  std::vector<std::string> absent = {};  // logs of checks that must not be reached
};

// Builds one block per row on a fresh chain and offers it to `SetWitnessBlock`. A refused block
// must leave a free slot free and the pulled state at 5; an accepted one must sit in the slot and
// move the state to its height. The logs tell which check decided, since the return value is the
// same false for all refusals.
TEST(SelectionAttach, EachRefusalWithItsLog) {
  auto machine = std::make_shared<OneAnswerMachine>();
  std::vector<Attach> rows = {
      {"a slot that holds a block", [](ChainHarness& h) { return h.On(h.Slot(3, 0), h.Slot(2, 2)); }, false,
       {"You don't need to set it again if it's already set"}},
      {"a producer without a slot",
       [](ChainHarness& h) {
         // The producer becomes a plain user, whose address belongs to no slot.
         auto s = h.Next();
         s.tamper = [&h](BlockHead& b) { b.Witness = h.users[0].addr; };
         return s;
       },
       false, {"No witness found"}},
      {"a broken producer signature", [](ChainHarness& h) { return h.Next(); }, false,
       {"Block verification failed, block is illegal group:3 block:6"},
       [](BlockHeadVO& b) { b.BH.Sign[3] ^= 1; }},
      {"a broken producer signature decides before a transaction's lock",
       [](ChainHarness& h) {
         // The block has two faults: a lock height of 5 in a block of height 6, and the signature
         // byte flipped by the row's tamper. The log of the lock check must be absent, which pins
         // the order: producer signature first, transactions later.
         auto tx = h.Pay(0, 5, h.users[1].addr);
         tx->LockHeight = 5;
         Resign(*tx, h.users[0]);
         return h.Next({tx});
       },
       false, {"Block verification failed, block is illegal group:3 block:6"},
       [](BlockHeadVO& b) { b.BH.Sign[3] ^= 1; }, -1, {"Illegal transaction"}},
      {"a height not after the previous block",
       [](ChainHarness& h) {
         // The tip is at 5, so 6 would follow; 8 leaves a gap. The log must also describe the slot
         // and the block involved.
         auto s = h.Next();
         s.height = 8;
         return s;
       },
       false, {"block height not continuity height:5 inport height:8", "&{Group:3 Addr:", "&{Hash:"}},
      {"an unknown previous block",
       [](ChainHarness& h) {
         // No block has this hash, so the previous height is logged as 0 instead of 5.
         auto s = h.Next();
         s.prevHash = std::string(32, '\x03');
         return s;
       },
       false, {"block height not continuity height:0 inport height:6"}},
      {"a transaction locked below the height",
       [](ChainHarness& h) {
         // 5 is below the block's height of 6. The transaction is signed again after the change,
         // so its lock is the one thing wrong with it.
         auto tx = h.Pay(0, 5, h.users[1].addr);
         tx->LockHeight = 5;
         Resign(*tx, h.users[0]);
         return h.Next({tx});
       },
       false, {"Illegal transaction 111"}},
      {"a transaction with a broken signature",
       [](ChainHarness& h) {
         // Flipped after signing and deliberately not passed through `Resign`.
         auto tx = h.Pay(0, 5, h.users[1].addr);
         tx->Vin[0].Sign[0] ^= 1;
         return h.Next({tx});
       },
       false, {"Illegal transaction 333"}},
      {"a broken signature of a transaction pending for its sender is not checked again",
       [](ChainHarness& h) {
         // Same broken signature as in the row before, but the transaction is put among the
         // sender's pending ones before the block arrives, and the block is then accepted.
         auto tx = h.Pay(0, 5, h.users[1].addr);
         tx->Vin[0].Sign[0] ^= 1;
         EXPECT_TRUE(h.chain->GetTransactionManager().GetUnpackedTransaction().AddTx(MakeTransactionRatio(tx)));
         return h.Next({tx});
       },
       true, {}},
      {"an earlier unconfirmed block that cannot be read",
       [](ChainHarness& h) {
         // Static because the unconfirmed list stores its address, which must stay valid after
         // this lambda has returned. The schedule pointer is set on each call to the chain of the
         // current harness.
         static Block lost;
         lost.Schedule = h.chain->WitnessChain.get();
         lost.Id = std::string(32, '\x0e');
         // Wraps the harness's usual answer and puts the unreadable block in front of it; a null
         // answer is passed on unchanged.
         h.unconfirmed = [](Witness& slot, const std::string* hash) {
           auto u = ChainHarness::Unconfirmed(slot, hash);
           if (u) u->Blocks.insert(u->Blocks.begin(), &lost);
           return u;
         };
         return h.Next();
       },
       false, {"not find transaction"}},
      {"two contract calls of one nonce",
       [machine](ChainHarness& h) {
         // Clears an error a former row may have left, so that the repeated nonce is the reason
         // for the refusal and not the run.
         machine->err.reset();
         return h.Next({Contract(h, 0, 1), Contract(h, 0, 1)});
       },
       false, {"Transaction verification failed"}},
      {"a contract its run refuses",
       [machine](ChainHarness& h) {
         machine->err = Error("vm refused");
         return h.Next({Contract(h, 0, 1)});
       },
       false, {"Contract Transaction preExec failed"}},
      {"two contract calls share one run context",
       [machine](ChainHarness& h) {
         // Different users, so the equal nonces do not clash. Both calls run, yet `SetStorage` may
         // be reached just once.
         machine->err.reset();
         return h.Next({Contract(h, 0, 1), Contract(h, 1, 1)});
       },
       true, {}, {}, 1},
      {"a domain that does not resolve",
       [](ChainHarness& h) {
         h.chain->ServicesForTests().CheckDomainResolve = [](std::string_view, std::string_view, std::string_view,
                                                             uint64_t) {
           return false;
         };
         // The domain is set after `Pay` has made the transaction, hence the new signature;
         // without it the signature check could refuse the block before the domain is looked at.
         auto tx = h.Pay(0, 5, h.users[1].addr);
         tx->Vout[0].Domain = "shop.zelb";
         Resign(*tx, h.users[0]);
         return h.Next({tx});
       },
       false, {"Transaction check domain failed"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto h = Started(machine);
    // Must come before `Build`: some rows also install hooks on the harness or fill the pending
    // pool here.
    BlockSpec s = r.make(*h);
    BlockHeadVO b = h->Build(s);
    if (r.tamper) r.tamper(b);
    // Block times are in seconds, the harness clock in nanoseconds. Setting the clock to the
    // block's own time keeps the slot from counting as one too far in the future.
    h->now.store(b.BH.Time * 1'000'000'000);
    Witness* slot = s.slot;
    // Noted before the call, as the first row aims at a slot that is already taken; the check for
    // an empty slot would fail there for the wrong reason.
    const bool held = slot->Block != nullptr;
    LogCapture log;
    // The counter runs on through all rows, so the difference is compared and not the total.
    const int contexts = machine->storages.load();
    EXPECT_EQ(h->chain->WitnessChain->SetWitnessBlock(b), r.want);
    if (r.runContexts >= 0) EXPECT_EQ(machine->storages.load() - contexts, r.runContexts);
    for (const auto& l : r.logs) EXPECT_NE(log.Text().find(l), std::string::npos) << l << "\n" << log.Text();
    for (const auto& l : r.absent) EXPECT_EQ(log.Text().find(l), std::string::npos) << l << "\n" << log.Text();
    if (r.want) {
      ASSERT_TRUE(slot->Block);
      EXPECT_EQ(slot->Block->Id, b.BH.Hash);
      EXPECT_EQ(h->chain->GetPulledStates(), b.BH.Height);
    } else if (!held) {
      EXPECT_EQ(slot->Block, nullptr);
      EXPECT_EQ(h->chain->GetPulledStates(), 5u);
    }
  }
}

// A pay transaction whose serialised form is exactly `size` bytes.
std::shared_ptr<Tx_Pay> PayOfSize(ChainHarness& h, size_t user, size_t size) {
  // Finds the payload length by correction, since the bytes around the payload can change in
  // number with it. If 700 bytes of padding give 1,004 where 1,000 are wanted, the next round
  // tries 700 + 1,000 - 1,004 = 696. The signature is remade in each round. After eight rounds the
  // closing check reports a miss.
  auto tx = h.Pay(user, 5, h.users[1].addr);
  const size_t bare = tx->Serialize().size();
  size_t pad = size > bare ? size - bare : 0;
  for (int i = 0; i < 8; ++i) {
    tx->Payload.assign(pad, 'p');
    Resign(*tx, h.users.at(user));
    const size_t got = tx->Serialize().size();
    if (got == size) break;
    // Adds before it subtracts: the values are unsigned, and `size - got` alone would wrap when
    // the result came out too long.
    pad = pad + size - got;
  }
  EXPECT_EQ(tx->Serialize().size(), size);
  return tx;
}

// Both limits are inclusive: a block exactly at the limit is accepted, one byte or one unit of gas
// more is refused. Two transactions share the total, so it is the sum that breaks the limit.
TEST(SelectionAttach, SizeAndGasLimitsOfABlock) {
  for (uint64_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    auto h = Started();
    const uint64_t total = cfg::Block_size_max + extra;
    auto a = PayOfSize(*h, 0, total / 2);
    // Takes the odd byte: 2,097,153 is split into 1,048,576 and 1,048,577.
    auto b = PayOfSize(*h, 1, total - total / 2);
    auto blk = h->Build(h->Next({a, b}));
    h->now.store(blk.BH.Time * 1'000'000'000);
    LogCapture log;
    EXPECT_EQ(h->chain->WitnessChain->SetWitnessBlock(blk), extra == 0);
    if (extra) {
      EXPECT_NE(log.Text().find("此包大小 2097153 交易总量 2"), std::string::npos) << log.Text();
      EXPECT_NE(log.Text().find("Transaction over size 2097153"), std::string::npos);
    }
  }
  for (uint64_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    auto h = Started();
    auto a = h->Pay(0, 5, h->users[1].addr);
    auto b = h->Pay(1, 5, h->users[2].addr);
    a->SetGasUsed(cfg::BLOCK_TOTAL_GAS / 2);
    // The logged total of 10,000,000,001 comes from 5,000,000,000 and 5,000,000,001. The gas is
    // set after signing and nothing is signed again; the block at the limit must be accepted all
    // the same.
    b->SetGasUsed(cfg::BLOCK_TOTAL_GAS / 2 + extra);
    auto blk = h->Build(h->Next({a, b}));
    h->now.store(blk.BH.Time * 1'000'000'000);
    LogCapture log;
    EXPECT_EQ(h->chain->WitnessChain->SetWitnessBlock(blk), extra == 0);
    if (extra) EXPECT_NE(log.Text().find("Transaction over gas total10000000001"), std::string::npos) << log.Text();
  }
}

// Imports along the schedule until the next block opens a big group.
void ToBigGroupStart(ChainHarness& h) {
  for (int i = 0; i < 100; ++i) {
    // Looks for the slot of the next import: the first one after the last block whose group is not
    // fixed yet.
    Witness* next = h.lastSlot->NextWitness;
    while (next && next->Group && next->Group->IsBuildGroup) next = next->NextWitness;
    if (ChainHarness::OpensBigGroup(*next, h.lastSlot)) return;
    ASSERT_TRUE(h.ImportNext().has_value());
  }
  FAIL() << "no big group starts";
}

// Lets `Next()` produce the block with its expected reward, then swaps the transactions for the
// row's variant before building. The reward checks thus see one deviation at a time. The last part
// covers the opposite case, a reward where none belongs.
TEST(SelectionAttach, TheRewardOfABlockOpeningABigGroup) {
  struct Row {
    const char* name;
    // The transactions of the block opening the big group: given the
    // expected reward.
    std::function<std::vector<TxItrPtr>(ChainHarness&, const BlockSpec&, std::shared_ptr<Tx_reward>)> txs;
    bool want;
    std::string log;
    // The usual expectation is a single output. Two are needed to drop one and still have a reward
    // with an output in it.
    bool twoExpected = false;
  };
  // The altered rewards are signed with the key of the slot's own producer, so the signature is
  // not what gets them refused.
  auto producer = [](ChainHarness& h, const BlockSpec& s) -> const testutil::TestKey& {
    return h.KeyOfAddr(s.slot->Addr);
  };
  std::vector<Row> rows = {
      {"the expected reward", [](ChainHarness&, const BlockSpec&, auto r) { return std::vector<TxItrPtr>{r}; },
       true, ""},
      {"no reward", [](ChainHarness&, const BlockSpec&, auto) { return std::vector<TxItrPtr>{}; }, false,
       "If there is no block reward, the block is illegal"},
      {"a wrong amount",
       [&](ChainHarness& h, const BlockSpec& s, auto r) {
         auto outs = r->Vout;
         outs[0].Value += 1;
         return std::vector<TxItrPtr>{h.Reward(producer(h, s), s.height, outs)};
       },
       false, "If the reward amount is incorrect, the verification fails"},
      {"an output more",
       [&](ChainHarness& h, const BlockSpec& s, auto r) {
         // The expected output stays untouched and a second one is added, which gives the counts
         // `2 want:1` in the log.
         auto outs = r->Vout;
         Vout more;
         more.Address = h.users[0].addr;
         more.Value = 1;
         outs.push_back(more);
         return std::vector<TxItrPtr>{h.Reward(producer(h, s), s.height, outs)};
       },
       false, "Reward outputs beyond the expected ones, the verification fails 2 want:1"},
      {"an expected output missing",
       [&](ChainHarness& h, const BlockSpec& s, auto r) {
         auto outs = r->Vout;
         outs.pop_back();
         return std::vector<TxItrPtr>{h.Reward(producer(h, s), s.height, outs)};
       },
       false, "Without this person's reward, the verification fails", true},
      {"two rewards",
       [&](ChainHarness& h, const BlockSpec& s, auto r) {
         auto again = h.Reward(producer(h, s), s.height, r->Vout);
         // Makes the second reward differ from the first, so the block holds two distinct
         // transactions and not one listed twice.
         again->LockHeight += 1;
         Resign(*again, producer(h, s));
         return std::vector<TxItrPtr>{r, again};
       },
       false, "Illegal if there are multiple reward transactions in a block"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto h = Started();
    ToBigGroupStart(*h);
    if (r.twoExpected) {
      // Has to be in place before `Next()`, which puts the expected reward into the block. At
      // height 40, for example, the outputs are worth 50 and 51, paid to the first two witnesses
      // of the big group; `at` throws if the group has fewer.
      h->expected = [](const WitnessBigGroup& big, const UnconfirmedBlocks&, uint64_t height, const std::string&) {
        RewardVouts out;
        for (int i = 0; i < 2; ++i) {
          Vout v;
          v.Address = big.Witnesses.at(i).Addr();
          v.Value = 10 + i + height;
          out.Vouts.push_back(v);
          out.Labelled.push_back(v);
        }
        return out;
      };
    }
    BlockSpec s = h->Next();
    auto reward = std::dynamic_pointer_cast<Tx_reward>(s.txs.at(0));
    ASSERT_TRUE(reward);
    s.txs = r.txs(*h, s, reward);
    auto b = h->Build(s);
    h->now.store(b.BH.Time * 1'000'000'000);
    LogCapture log;
    EXPECT_EQ(h->chain->WitnessChain->SetWitnessBlock(b), r.want);
    if (!r.log.empty()) EXPECT_NE(log.Text().find(r.log), std::string::npos) << log.Text();
    // The labelled outputs are kept for the accepted block only.
    EXPECT_EQ(h->chain->Parts()->RewardOutputs.Load(b.BH.Hash) != nullptr, r.want);
  }
  // A reward in a block of the big group the previous block belongs to.
  auto h = Started();
  auto s = h->Next();
  // Guards the premise: if this slot opened a big group, the reward would be in its proper place.
  ASSERT_FALSE(ChainHarness::OpensBigGroup(*s.slot, h->lastSlot));
  // The reward has no outputs; its presence alone must be enough for the refusal.
  s.txs.insert(s.txs.begin(), h->Reward(h->KeyOfAddr(s.slot->Addr), s.height, {}));
  auto b = h->Build(s);
  h->now.store(b.BH.Time * 1'000'000'000);
  LogCapture log;
  EXPECT_FALSE(h->chain->WitnessChain->SetWitnessBlock(b));
  EXPECT_NE(log.Text().find("每组不能有多个区块奖励交易"), std::string::npos);
}

// Offers a block that has no reward, no previous hash and a transaction with a broken signature;
// at any later height used above, such a signature gets the block refused. At height 1 it is
// accepted.
TEST(SelectionAttach, HeightOneSkipsTheChecksAndTakesItsTimeForTheSlot) {
  auto h = Started();
  BlockSpec s = h->Next();
  auto tx = h->Pay(0, 5, h->users[1].addr);
  tx->Vin[0].Sign[0] ^= 1;
  s.txs = {tx};  // no reward, a broken signature
  s.height = 1;
  s.prevHash.clear();
  // Five seconds before the slot's planned time, so that the slot taking over the block's time can
  // be seen.
  s.time = s.slot->CreateBlockTime - 5;
  auto b = h->Build(s);
  h->now.store(s.slot->CreateBlockTime * 1'000'000'000);
  EXPECT_TRUE(h->chain->WitnessChain->SetWitnessBlock(b));
  EXPECT_EQ(s.slot->CreateBlockTime, s.time);
  // The pulled state follows the accepted block even downwards, here from 5 to 1.
  EXPECT_EQ(h->chain->GetPulledStates(), 1u);
}

// ---- chains of hand-built groups

class FixedSource : public WitnessSource {
 public:
  explicit FixedSource(int n) : n_(n) {}
  uint64_t GetBackupWitnessTotal() const override { return uint64_t(n_); }
  // Each call returns the same addresses again, `slot-0` upwards, in new slots that share one big
  // group record. An address therefore recurs in later groups, and it takes the group height as
  // well to name a slot. The record's own lists stay empty.
  std::vector<std::unique_ptr<Witness>> CreateWitnessGroup() override {
    auto big = std::make_shared<WitnessBigGroup>();
    std::vector<std::unique_ptr<Witness>> out;
    for (int i = 0; i < n_; ++i) {
      auto w = std::make_unique<Witness>();
      w->Addr = AddressCoin("slot-" + std::to_string(i));
      w->WitnessBigGroup = big;
      out.push_back(std::move(w));
    }
    return out;
  }

 private:
  int n_;
};

// A schedule without a chain behind it: no imports, no signatures, just groups of empty slots
// which the tests fill by hand. With one to three slots per election, the tests get groups of that
// size.
struct Groups {
  explicit Groups(int slots) {
    WitnessChainLinks links;
    links.Backup = std::make_shared<FixedSource>(slots);
    // Captures `this`, so the schedule reads the clock of this very object; it has to stay where
    // it was made.
    links.NtpNanos = [this] { return now.load(); };
    chain = std::make_unique<WitnessChain>(std::move(links));
    chain->BuildWitnessGroup(true, false);
    chain->BuildWitnessGroup(false, false);
  }
  // Counts from the oldest group, whose height is 1, so `G(1)` is the group of height 2. The index
  // must be below the number of groups, as the walk does not check for the end.
  WitnessSmallGroup* G(size_t i) const {
    auto* g = chain->OldestGroup();
    while (i--) g = g->NextGroup.get();
    return g;
  }
  // Puts block id at height on slot i of group g, building on pre.
  Block* Put(size_t g, size_t i, const std::string& id, uint64_t height, const std::string& pre) {
    // Names the parent by its id alone and leaves the pointers between blocks unset; choosing a
    // chain is what links them. The slot owns the block, and the returned pointer is for comparing
    // and marking.
    auto b = std::make_unique<Block>();
    b->Schedule = chain.get();
    b->Id = id;
    b->Height = height;
    b->PreBlockID = pre;
    return G(g)->Witness.at(i)->SetBlock(std::move(b));
  }
  // A null chain gives an empty list, so a missing chain shows up as a plain mismatch.
  static std::vector<std::string> Ids(const Group* c) {
    std::vector<std::string> out;
    if (c) {
      for (Block* b : c->Blocks) out.push_back(b->Id);
    }
    return out;
  }
  // Declared before `chain` and so destroyed after it: the chain's clock reads this value.
  std::atomic<int64_t> now{0};
  std::unique_ptr<WitnessChain> chain;
};

using Ids = std::vector<std::string>;

// The threshold is n / 2 + 1 in whole numbers: 2 of 3, 2 of 2, 1 of 1. What counts is the length
// of one chain, not the number of filled slots. The chain found is returned even when it falls
// short, with false beside it.
TEST(SelectionChains, HalfTheSlotsAndOneMoreConfirmAGroup) {
  {
    Groups f(3);  // two blocks in a row and one beside them
    f.Put(1, 0, "a", 2, "p");
    f.Put(1, 1, "b", 3, "a");
    // Shares the parent of `a`, so it starts a rival chain and does not lengthen a-b.
    f.Put(1, 2, "c", 2, "p");
    auto [ok, c] = f.G(1)->CheckBlockGroup(nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Groups::Ids(c), (Ids{"a", "b"}));
    // With the hash of the lone block, its own chain, which is too short.
    std::string h = "c";
    auto [ok2, c2] = f.G(1)->CheckBlockGroup(&h);
    EXPECT_FALSE(ok2);
    EXPECT_EQ(Groups::Ids(c2), (Ids{"c"}));
  }
  {
    Groups f(3);  // three chains of one block each
    // All three slots are filled, but the blocks share one parent, so the longest chain has length
    // 1 where 2 are needed.
    for (size_t i = 0; i < 3; ++i) f.Put(1, i, std::string(1, char('a' + i)), 2, "p");
    auto [ok, c] = f.G(1)->CheckBlockGroup(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Groups::Ids(c), (Ids{"a"}));
  }
  {
    Groups f(2);
    f.Put(1, 0, "a", 2, "p");
    EXPECT_FALSE(f.G(1)->CheckBlockGroup(nullptr).first);
    f.Put(1, 1, "b", 3, "a");
    EXPECT_TRUE(f.G(1)->CheckBlockGroup(nullptr).first);
  }
  {
    Groups f(1);
    EXPECT_EQ(f.G(1)->CheckBlockGroup(nullptr), (std::pair<bool, Group*>{false, nullptr}));
    f.Put(1, 0, "a", 2, "p");
    EXPECT_TRUE(f.G(1)->CheckBlockGroup(nullptr).first);
  }
  {
    // A fixed group answers its chain without looking again.
    Groups f(3);
    f.Put(1, 0, "a", 2, "p");
    auto rec = std::make_shared<Group>();
    // The record is empty and one block of three would not confirm the group, so the expected
    // answer can come from `BlockGroup` alone. `IsBuildGroup` is still false here.
    f.G(1)->BlockGroup = rec;
    EXPECT_EQ(f.G(1)->CheckBlockGroup(nullptr), (std::pair<bool, Group*>{true, rec.get()}));
  }
}

// A null pointer asks for the longest chain. A pointer to a string asks for the chain of that very
// block, and finding none is an answer, with no fallback to the longest.
TEST(SelectionChains, AnEmptyHashFindsNoChainWhereNoHashFindsTheLongest) {
  Groups f(3);
  f.Put(1, 0, "a", 2, "p");
  f.Put(1, 1, "b", 3, "a");
  const std::string empty;
  EXPECT_EQ(f.G(1)->SelectionChain(&empty), nullptr);
  EXPECT_EQ(f.G(1)->CheckBlockGroup(&empty), (std::pair<bool, Group*>{false, nullptr}));
  EXPECT_EQ(Groups::Ids(f.G(1)->SelectionChain(nullptr)), (Ids{"a", "b"}));
  // The chain ends at the named block: `b`, which builds on `a`, is left out.
  std::string a = "a";
  EXPECT_EQ(Groups::Ids(f.G(1)->SelectionChain(&a)), (Ids{"a"}));
}

// Nodes may receive the same blocks in different orders and must still choose alike. Both orders
// are played through, with the chains recomputed after each arrival, and the chain with the
// earlier slot has to win both times.
TEST(SelectionChains, EqualChainsAreChosenAlikeWhateverTheOrderOfArrival) {
  // Two chains of one block: z in slot 0, a in slot 2; z's slot is earlier.
  struct Put {
    size_t slot;
    const char* id;
    const char* pre;
  };
  const std::vector<Put> puts = {{0, "z", "p"}, {2, "a", "q"}};
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    Groups f(3);
    Block* p = f.Put(0, 2, "p", 4, "o");
    auto order = puts;
    if (reversed) std::reverse(order.begin(), order.end());
    for (const auto& x : order) {
      f.Put(1, x.slot, x.id, 5, x.pre);
      f.G(1)->SelectionChainOld();  // as attaching does
    }
    auto [ok, c] = f.G(1)->CheckBlockGroup(nullptr);
    EXPECT_FALSE(ok);  // one of three
    EXPECT_EQ(Groups::Ids(c), (Ids{"z"}));
    // The chosen chain is linked to the previous group's block.
    EXPECT_EQ(c->Blocks.front()->PreBlock, p);
    EXPECT_EQ(p->NextBlock, c->Blocks.front());
  }
}

TEST(SelectionChains, TheChosenChainLinksToThePreviousGroupsBlock) {
  Groups f(3);
  // Group 1 holds o-p, more than half of it; group 2 a-b on top.
  f.Put(0, 1, "o", 5, "n");
  // Height 6 in the last slot of the first group; `a` names it as its parent across the group
  // border.
  Block* p = f.Put(0, 2, "p", 6, "o");
  f.Put(1, 0, "a", 7, "p");
  f.Put(1, 1, "b", 8, "a");
  // Choosing a chain sets the pointers in both directions between its first block and the parent
  // in the group before.
  Group* c = f.G(1)->SelectionChain(nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Blocks.front()->PreBlock, p);
  EXPECT_EQ(p->NextBlock, c->Blocks.front());
  // Fixing the group links its record to the previous group's chain.
  WitnessSmallGroup* pre = f.G(1)->BuildGroup(nullptr);
  EXPECT_EQ(pre, f.G(0));
  EXPECT_TRUE(f.G(1)->IsBuildGroup);
  ASSERT_TRUE(f.G(1)->BlockGroup);
  // The link back is weak, so it must be locked, and that fails once the earlier record is gone.
  auto back = f.G(1)->BlockGroup->PreGroup.lock();
  ASSERT_TRUE(back);
  EXPECT_EQ(Groups::Ids(back.get()), (Ids{"o", "p"}));
  // A fixed group is not fixed again.
  LogCapture log;
  // Null is also the answer for a group that is too small; `IsBuildGroup` tells the two apart.
  EXPECT_EQ(f.G(1)->BuildGroup(nullptr), nullptr);
  EXPECT_NE(log.Text().find("count group:2"), std::string::npos);
}

TEST(SelectionChains, ATooSmallGroupIsNotFixed) {
  Groups f(3);
  f.Put(1, 0, "a", 2, "p");
  LogCapture log;
  EXPECT_EQ(f.G(1)->BuildGroup(nullptr), nullptr);
  EXPECT_FALSE(f.G(1)->IsBuildGroup);
  EXPECT_NE(log.Text().find("The number of people in this group is too small and unqualified. group:2"),
            std::string::npos);
}

TEST(SelectionChains, RecomputingChainsFreesTheRecordsItReplaces) {
  Groups f(3);
  f.Put(1, 0, "a", 2, "p");
  f.Put(1, 1, "b", 3, "a");
  f.Put(1, 2, "c", 2, "p");
  f.G(1)->SelectionChain(nullptr);
  // Taken after a first selection, so the records a group normally keeps are already in it. The
  // count covers the whole process, which is why the difference is compared. The loop makes 2,000
  // recomputations: keeping just one record per round would end 1,000 above this, against the 3
  // allowed.
  const int64_t before = LiveWitnessObjects().Groups;
  for (int i = 0; i < 1000; ++i) {
    f.G(1)->SelectionChain(nullptr);
    f.G(1)->SelectionChainOld();
  }
  EXPECT_LE(LiveWitnessObjects().Groups, before + 3);
}

// ---- lookups

TEST(SelectionLookups, APreviousBlockOfACountedChainMustBeItsHighest) {
  Groups f(3);
  Block* a = f.Put(0, 0, "a", 1, "");
  Block* b = f.Put(0, 1, "b", 2, "a");
  Block* c = f.Put(0, 2, "c", 3, "b");
  // No group has a fixed chain yet.
  {
    LogCapture log;
    // `c` sits in a slot, yet without a group that has a fixed chain the lookup has nowhere to
    // start.
    EXPECT_EQ(f.chain->FindPreWitnessForBlock("c"), nullptr);
    EXPECT_NE(log.Text().find("find the group:&{Task:"), std::string::npos) << log.Text();
  }
  auto rec = std::make_shared<Group>();
  rec->Height = 1;
  rec->Blocks = {a, b, c};
  f.G(0)->BlockGroup = rec;
  f.G(0)->IsBuildGroup = true;
  f.chain->SetCurrGroup(f.G(1));
  // Nothing counted: any block of the chain.
  EXPECT_EQ(f.chain->FindPreWitnessForBlock("b"), f.G(0)->Witness[1].get());
  // One counted block makes the whole chain a counted one. From then on a new block may build on
  // `c`, the highest, and no longer on `b`.
  a->isCount = true;
  EXPECT_EQ(f.chain->FindPreWitnessForBlock("b"), nullptr);
  EXPECT_EQ(f.chain->FindPreWitnessForBlock("c"), f.G(0)->Witness[2].get());
  // In a later group without a fixed chain, any slot's block.
  f.Put(1, 0, "d", 4, "c");
  EXPECT_EQ(f.chain->FindPreWitnessForBlock("d"), f.G(1)->Witness[0].get());
  EXPECT_EQ(f.chain->FindPreWitnessForBlock("x"), nullptr);
}

TEST(SelectionLookups, ASlotMoreThanABlockTimeAheadIsNotFound) {
  Groups f(3);
  f.chain->SetCurrGroup(f.G(1));
  Witness* slot = f.G(2)->Witness[0].get();
  BlockHeadVO b;
  b.BH.GroupHeight = 3;
  b.BH.Witness = slot->Addr;
  b.BH.Time = slot->CreateBlockTime;
  const int64_t blockSecs = std::chrono::duration_cast<std::chrono::seconds>(cfg::Settings().Mining_block_time).count();
  // The earliest moment at which the slot is found. With a slot at second 100 and a block time of
  // 10 seconds, that is second 90 exactly; one nanosecond sooner the slot is refused.
  f.now = (slot->CreateBlockTime - blockSecs) * 1'000'000'000;
  EXPECT_EQ(f.chain->FindWitnessForBlock(b), slot);
  f.now = (slot->CreateBlockTime - blockSecs) * 1'000'000'000 - 1;
  LogCapture log;
  EXPECT_EQ(f.chain->FindWitnessForBlock(b), nullptr);
  EXPECT_NE(log.Text().find("是未来的一个时间，直接退出"), std::string::npos) << log.Text();
  // A group height below the current group's: none.
  b.BH.GroupHeight = 1;
  b.BH.Witness = f.G(0)->Witness[0]->Addr;
  // Puts the clock at the slot's time, so that the old group height is what rules the block out
  // and not the time.
  f.now = slot->CreateBlockTime * 1'000'000'000;
  EXPECT_EQ(f.chain->FindWitnessForBlock(b), nullptr);
}

TEST(SelectionLookups, TheSlotOnlyLookupAndTheRepeatCheck) {
  {
    WitnessChainLinks links;
    links.Backup = std::make_shared<FixedSource>(3);
    WitnessChain empty(std::move(links));
    BlockHeadVO b;
    b.BH.GroupHeight = 1;
    // Without a group the flag is false; it turns true further down, where groups exist but end
    // below the height asked for.
    EXPECT_EQ(empty.FindWitnessForBlockOnly(b), (std::pair<Witness*, bool>{nullptr, false}));
  }
  Groups f(3);
  size_t groups = 0;
  for (auto* g = f.chain->OldestGroup(); g; g = g->NextGroup.get()) ++groups;
  BlockHeadVO b;
  b.BH.GroupHeight = 3;
  b.BH.Witness = f.G(2)->Witness[1]->Addr;
  EXPECT_EQ(f.chain->FindWitnessForBlockOnly(b), (std::pair<Witness*, bool>{f.G(2)->Witness[1].get(), false}));
  // Heights start at 1 without gaps, so this is the first height beyond the schedule.
  b.BH.GroupHeight = groups + 1;
  {
    LogCapture log;
    EXPECT_EQ(f.chain->FindWitnessForBlockOnly(b), (std::pair<Witness*, bool>{nullptr, true}));
    EXPECT_NE(log.Text().find("跳过的组高度太多，则不能在备用见证人组中查找到"), std::string::npos);
  }
  // The repeat check: a fixed group holds every block it is going to.
  b.BH.GroupHeight = 2;
  b.BH.Witness = f.G(1)->Witness[0]->Addr;
  EXPECT_FALSE(f.chain->CheckRepeatImportBlock(b));
  f.Put(1, 0, "a", 2, "p");
  // The check goes by slot: `b` never gets a hash in this test, and a block in its slot is enough
  // for a repeat.
  EXPECT_TRUE(f.chain->CheckRepeatImportBlock(b));
  b.BH.Witness = f.G(1)->Witness[1]->Addr;
  EXPECT_FALSE(f.chain->CheckRepeatImportBlock(b));
  f.G(1)->IsBuildGroup = true;
  LogCapture log;
  // Slot 1 is still empty, as the check before has shown, but in a fixed group that no longer
  // matters.
  EXPECT_TRUE(f.chain->CheckRepeatImportBlock(b));
  EXPECT_NE(log.Text().find("this group is build: 2"), std::string::npos);
}

}  // namespace
}  // namespace witness_selection_test
}  // namespace zelb_chain::mining
