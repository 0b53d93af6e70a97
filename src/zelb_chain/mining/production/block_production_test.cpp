/*
 * Tests block production and the answering of sign requests in one process, with a harness chain
 * in place of a network of nodes. A producer area dials signer areas, the build asks them to sign
 * its block head, and the tests read the result from the slot after import. Producer and signers
 * share one schedule, so a gate on the producer's net decides when replies become visible. The
 * gate takes its target from the number of nodes added, so nodes are added first and the build is
 * started through the fixture. The handler tests skip the net and pass encoded blocks straight to
 * the signer.
 */
#include "zelb_chain/mining/production/block_production.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keystore/adapter/sign.h"
#include "keystore/adapter/testing/stub_keystore.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/testing/area_peer.h"
#include "utils/hash.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/pool/tx_manager.h"
#include "zelb_chain/protos/go_protos/blocksign.pb.h"

namespace zelb_chain::mining {
namespace block_production_test {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::testing::LogCapture;
using rive2duraz::testing::Peer;
using testutil::ChainHarness;
using testutil::HarnessOptions;
using testutil::TestKey;

// One witness's key store: its coinbase and key (an empty key on demand).
class WitnessKeystore final : public keystore::adapter::testutil::StubKeystore {
 public:
  explicit WitnessKeystore(TestKey k, bool emptyKey = false) : k_(std::move(k)), emptyKey_(emptyKey) {}
  // The address is reported even when the key is empty, so the slot still counts as the node's own
  // and production gets as far as needing the key.
  std::shared_ptr<keystore::adapter::AddressInfo> GetCoinbase() override {
    auto a = std::make_shared<keystore::adapter::AddressInfo>();
    a->Addr = k_.addr;
    a->Puk = k_.puk;
    return a;
  }
  // A foreign address or an empty key gives a successful result with empty key bytes, not an
  // error, so the code under test has to notice the missing key itself.
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByAddr(const AddressCoin& a, std::string_view) override {
    if (!(a == k_.addr) || emptyKey_) return keystore::adapter::KeysByAddr{};
    return keystore::adapter::KeysByAddr{.rand = {}, .prk = k_.prk, .puk = k_.puk};
  }
  utils::Result<keystore::adapter::KeysByAddr> GetKeyByPuk(std::string_view puk, std::string_view) override {
    if (puk != k_.puk || emptyKey_) return keystore::adapter::KeysByAddr{};
    return keystore::adapter::KeysByAddr{.rand = {}, .prk = k_.prk, .puk = k_.puk};
  }

 private:
  TestKey k_;
  bool emptyKey_;
};

// The signers of a test read the producer's own schedule: one process holds
// one chain. A node's handler reads its schedule under the node's work-mode
// lock, which the producer here holds while it waits, so the test orders
// them instead: the producer sees a reply only once every node asked in
// this build has finished with the request, and none still reads the
// schedule while the built block is imported.
class Answers {
 public:
  // The target is set from the requests finished so far, so earlier builds do not count towards
  // it. With 2 nodes the first build waits for 2; after a third node joins, the next target is 2 +
  // 3 = 5. It has to run before the requests go out, or an early Done would raise the base and the
  // target would not be reached.
  void Expect(size_t more) {
    std::lock_guard l(mu_);
    want_ = done_ + more;
  }
  void Done() {
    std::lock_guard l(mu_);
    ++done_;
    cv_.notify_all();
  }
  // The wait's outcome is dropped: when the limit passes first, the caller goes on, so a node that
  // does not answer slows a test but cannot hang it.
  void Wait(std::chrono::nanoseconds limit) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return done_ >= want_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Neither count is reset between builds. Before the first Expect the target is 0 and Wait
  // returns at once.
  uint64_t done_ = 0, want_ = 0;  // guarded by mu_
};

class GatedNet final : public ProductionNet {
 public:
  GatedNet(std::shared_ptr<ProductionNet> net, std::shared_ptr<Answers> answers)
      : net_(std::move(net)), answers_(std::move(answers)) {}
  AddressNet Self() override { return net_->Self(); }
  std::vector<AddressNet> GetWhiltListNodes() override { return net_->GetWhiltListNodes(); }
  std::vector<AddressNet> GetLogicNodes() override { return net_->GetLogicNodes(); }
  Result<std::optional<std::string>> SendNeighborMsgWaitRequest(uint64_t id, const AddressNet& to,
                                                                std::string_view content,
                                                                std::chrono::nanoseconds timeout) override {
    // The reply is fetched first and held back afterwards, whatever it is, an error included. The
    // timeout applies to each of the two waits, so one call can last up to twice as long.
    auto r = net_->SendNeighborMsgWaitRequest(id, to, content, timeout);
    answers_->Wait(timeout);
    return r;
  }
  Status SendMulticastMsg(uint64_t id, std::string_view content) override { return net_->SendMulticastMsg(id, content); }

 private:
  std::shared_ptr<ProductionNet> net_;
  std::shared_ptr<Answers> answers_;
};

// A node answering 10230: with the real handler, or with fixed bytes.
struct SignerNode {
  SignerNode(char seed, const std::string& machine, std::shared_ptr<Answers> answers)
      : peer(seed, machine), answers(std::move(answers)) {}
  // The handler keeps a reference to the harness, so the harness must outlive this node's area.
  // The signer is captured as a shared pointer and lives as long as the registered handler.
  void Real(ChainHarness& h, const TestKey& key) {
    signer = std::make_shared<BlockSigner>(BlockSigner::Options{
        .Schedule = [&h] { return h.chain->WitnessChain.get(); },
        .Keystore = std::make_shared<WitnessKeystore>(key),
        .Password = cfg::Settings().Wallet_keystore_default_pwd,
        .WithoutLock = true});
    // No lock: the producer of this chain holds it while it waits.
    auto* a = peer.area.get();
    (void)peer.area->MessageCenter().router().Register(
        cfg::MSGID_multicast_blockhead_sign,
        [a, s = signer, done = answers](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet& p,
                                        rive2duraz::message_center::Message& m) {
          // A message without body or content is handed on as an empty string instead of
          // dereferencing null.
          auto reply = s->HandleBlockSignRequest(m.Body && m.Body->Content ? *m.Body->Content : std::string());
          // Counted after the handler has returned, when this node no longer reads the schedule,
          // and also when it refused. Counting only replies would make the producer wait out its
          // timeout for each refusal.
          done->Done();
          if (reply) (void)a->Sends().SendNeighborReplyMsg(m, cfg::MSGID_multicast_blockhead_sign_recv, *reply, p.Session);
        },
        false);
  }
  void Fixed(std::string reply) {
    auto* a = peer.area.get();
    (void)peer.area->MessageCenter().router().Register(
        cfg::MSGID_multicast_blockhead_sign,
        [a, reply, done = answers](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet& p,
                                   rive2duraz::message_center::Message& m) {
          // Fixed bytes need no look at the schedule, so the request counts as finished at once.
          done->Done();
          (void)a->Sends().SendNeighborReplyMsg(m, cfg::MSGID_multicast_blockhead_sign_recv, reply, p.Session);
        },
        false);
  }
  Peer peer;
  std::shared_ptr<Answers> answers;
  std::shared_ptr<BlockSigner> signer;
};

// Address and public key are those of k while the signature is whatever the caller passes, so a
// reply can name a real witness and still fail verification.
std::string Reply(const TestKey& k, const std::string& sign) {
  go_protos::BlockSign rep;
  rep.Sign = sign;
  rep.Witness = k.addr.Bytes();
  rep.Puk = k.puk;
  return rep.Marshal();
}

// A chain of n witnesses after its genesis, the producer node of the next
// slot and the area it asks.
struct Production {
  // The order matters: the chain must have started before a slot can be taken from it, the slot's
  // address selects the key store, and the producer needs its chain before the first build. The
  // sync flag is set because a build on an unfinished chain gives up with kErrNotSynced.
  explicit Production(int n, char fill)
      : h(HarnessOptions{.witnesses = n, .fill = fill, .realProduction = true}), producer('\x01', "producer") {
    h.Start();
    h.chain->SetSyncBlockFinish(true);
    slot = h.Next().slot;
    const TestKey& key = h.KeyOfAddr(slot->Addr);
    ks = std::make_shared<WitnessKeystore>(key);
    p = std::make_shared<Producer>(ProducerOptions{.Net = std::make_shared<GatedNet>(AreaProductionNet(producer.area), answers),
                                                   .Keystore = ks,
                                                   .Password = cfg::Settings().Wallet_keystore_default_pwd,
                                                   .SignTimeout = std::chrono::seconds(10)});
    p->SetChain(h.chain.get());
    // Slot times are in seconds and the harness clock in nanoseconds: a slot at 100 puts the clock
    // at 100,000,000,000. The clock then stands still until a test moves it.
    h.now.store(slot->CreateBlockTime * 1'000'000'000);
  }
  // The witnesses of the slot's big group other than its producer.
  std::vector<TestKey> Others() const {
    std::vector<TestKey> out;
    for (const auto& e : slot->WitnessBigGroup->Witnesses) {
      if (!(e.Addr() == slot->Addr)) out.push_back(h.KeyOfAddr(e.Addr()));
    }
    return out;
  }
  // Each node needs its own seed, which also goes into its machine name. Both sides record each
  // other, and the producer white-lists the node because production asks white-list nodes for
  // signatures. The reference stays valid when more nodes are added, since the vector holds
  // pointers. The caller must then choose Real or Fixed: a node without a handler does not report
  // Done, and the gate runs into its timeout.
  SignerNode& Add(char seed) {
    nodes.push_back(std::make_unique<SignerNode>(seed, std::string("signer-") + seed, answers));
    SignerNode& n = *nodes.back();
    EXPECT_TRUE(producer.Dial(n.peer));
    producer.area->NodeManager().AddNodesClient(n.peer.Record());
    n.peer.area->NodeManager().AddNodesClient(producer.Record());
    EXPECT_TRUE(producer.area->NodeManager().AddWhiteList(n.peer.raw));
    return n;
  }
  // Taking the lock is the only probe, so it is given back at once and the chain is left as it was
  // found.
  bool LockFree() {
    if (!h.chain->WorkMode().TryGetLock()) return false;
    h.chain->WorkMode().BackLock();
    return true;
  }
  // Each build sets a new target first. If the build gives up before asking anyone, the unmet
  // target does no harm, because the next Expect starts again from the finished count.
  Status Build(Witness& w) {
    answers->Expect(nodes.size());
    return p->BuildBlock(w);
  }
  // Multiplying before dividing keeps the floor of 2n/3: 3 witnesses need 2, 21 need 14, and a
  // single witness needs 6 / 3 - 2 = 0, so it can build without signer nodes.
  size_t Need() const { return slot->WitnessBigGroup->Witnesses.size() * 2 / 3; }

  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  ChainHarness h;
  Peer producer;
  Witness* slot = nullptr;
  std::shared_ptr<WitnessKeystore> ks;
  std::shared_ptr<Producer> p;
  // Declared after the harness and therefore destroyed before it, so the handlers that refer to
  // the harness go first.
  std::vector<std::unique_ptr<SignerNode>> nodes;
};

// Checks the slot's block as the import left it. The count is compared for equality, so surplus
// signatures fail as well as missing ones.
void ExpectBuilt(Production& f, size_t extSigns) {
  ASSERT_TRUE(f.slot->Block);
  auto head = f.slot->Block->Load();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->ExtSign.size(), extSigns);
  // The final hash covers the countersignatures, and they verify in the
  // big group's witness order.
  EXPECT_TRUE(head->CheckBlockHead(f.slot->Puk));
  EXPECT_EQ(utils::Hash_SHA3_256(head->Serialize()), head->Hash);
  // The public keys are collected in the big group's order, because CheckExtSign matches the
  // signatures against that order.
  std::vector<std::string> puks;
  for (const auto& e : f.slot->WitnessBigGroup->Witnesses) puks.push_back(e.Puk());
  EXPECT_TRUE(head->CheckExtSign(puks));
  EXPECT_TRUE(f.LockFree());
}

TEST(BlockProduction, ThreeWitnessesCountersignAndImport) {
  Production f(3, '\x51');
  // The seed is computed before the node is added, so the two nodes get 0x60 and 0x61.
  for (const auto& k : f.Others()) f.Add(static_cast<char>('\x60' + f.nodes.size())).Real(f.h, k);
  auto built = f.Build(*f.slot);
  ASSERT_TRUE(built.has_value());
  ExpectBuilt(f, f.Need());
  // The next slot's witness builds on it, countersigned by the others.
  Witness* prevSlot = f.slot;
  Witness* next = f.slot->NextWitness;
  ASSERT_TRUE(next);
  // The first slot's producer now becomes a signer, so that each of the three witnesses has a node
  // when the next slot is built.
  f.Add('\x6f').Real(f.h, f.h.KeyOfAddr(f.slot->Addr));
  // The fixture's slot moves along because Need and ExpectBuilt read it; prevSlot keeps the first
  // one for the comparisons below.
  f.slot = next;
  // The same producer now acts for the next slot's address. With the old key store the build would
  // end in kErrNotOwnSlot.
  f.p->Options().Keystore = std::make_shared<WitnessKeystore>(f.h.KeyOfAddr(next->Addr));
  f.h.now.store(next->CreateBlockTime * 1'000'000'000);
  ASSERT_TRUE(f.Build(*next).has_value());
  ExpectBuilt(f, f.Need());
  EXPECT_EQ(next->Block->PreBlockID, prevSlot->Block->Id);
  // A block carries the reward exactly when its big group differs from its
  // previous block's; the labelled outputs are filed under its final hash
  // only then.
  int rewards = 0;
  for (Witness* w : {prevSlot, next}) {
    auto full = w->Block->LoadTxs();
    ASSERT_TRUE(full.has_value());
    Witness* before = w == next ? prevSlot : f.h.lastSlot;
    // Whether a reward is due comes from the schedule, and whether it was paid from the block's
    // first transaction, so the two are found independently of each other.
    const bool opens = w->WitnessBigGroup != before->WitnessBigGroup;
    const bool reward = !full->Txs.empty() && full->Txs[0]->Class() == cfg::Wallet_tx_type_mining;
    EXPECT_EQ(reward, opens);
    EXPECT_EQ(f.h.chain->Parts()->RewardOutputs.Load(w->Block->Id) != nullptr, reward);
    rewards += reward;
  }
  // The genesis block's big group is not the schedule's first election's.
  EXPECT_EQ(rewards, 1);
}

TEST(BlockProduction, TwentyOneWitnesses) {
  Production f(21, '\x52');
  ASSERT_EQ(f.Need(), 14u);
  // Twenty nodes can answer and 14 signatures are needed. The exact count checked below shows that
  // the surplus replies are not put into the block.
  for (const auto& k : f.Others()) f.Add(static_cast<char>('\x30' + f.nodes.size())).Real(f.h, k);
  ASSERT_TRUE(f.Build(*f.slot).has_value());
  ExpectBuilt(f, 14);
}

// The own block's import spares a packed payment its signature check only
// while its bytes are those the pool admitted: one changed in memory after
// admission (its id kept) is checked, and the block refused.
TEST(BlockProduction, AnOwnBlockWithAPaymentChangedAfterAdmissionIsRefused) {
  testutil::OpenAdmission open;
  struct Row {
    const char* name;
    char fill;
    std::function<void(TxBase&)> change;
    bool built;
  };
  const Row rows[] = {
      {"a signature byte changed", '\x58', [](TxBase& t) { t.Vin[0].Sign[0] ^= 1; }, false},
      {"an output changed under the old signature", '\x59', [](TxBase& t) { t.Vout[0].Value += 1; }, false},
      {"as admitted", '\x5a', [](TxBase&) {}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // With one witness the need is 0, so the build reaches its import without signer nodes. Each
    // row gets a fresh chain and pool, so a changed payment cannot reach the next row.
    Production f(1, r.fill);
    auto tx = f.h.Pay(0, 5, f.h.users[1].addr);
    auto& pool = f.h.chain->GetTransactionManager();
    auto added = pool.AddTx(tx);
    ASSERT_TRUE(added.has_value()) << added.error().message();
    // The pool's check has to be over before the payment is changed; otherwise the pool might
    // check the changed bytes and the row would test admission instead of import.
    pool.WaitChecked();
    ASSERT_TRUE(pool.CheckedTx(tx->GetHash()));
    const std::string id = tx->GetHash();
    // The change is made on the very object that was handed to the pool, not on a copy.
    auto* t = dynamic_cast<TxBase*>(tx.get());
    ASSERT_NE(t, nullptr);
    r.change(*t);
    ASSERT_EQ(tx->GetHash(), id);
    // Capturing starts after the setup, so the text searched below comes from the build.
    LogCapture log;
    auto s = f.Build(*f.slot);
    EXPECT_TRUE(f.LockFree());
    if (!r.built) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), kErrSetWitnessBlock);
      // The returned error only says that the block could not be set; the log text ties the
      // refusal to the transaction.
      EXPECT_NE(log.Text().find("Illegal transaction 333"), std::string::npos) << log.Text().substr(0, 3000);
      EXPECT_FALSE(f.slot->Block);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE(f.slot->Block);
    auto full = f.slot->Block->LoadTxs();
    ASSERT_TRUE(full.has_value());
    // A successful build alone would prove little, since a block that left the payment out would
    // succeed too.
    bool packed = false;
    for (const auto& x : full->Txs) packed = packed || x->GetHash() == id;
    EXPECT_TRUE(packed);
  }
}

TEST(BlockProduction, DuplicatesForeignAndBadRepliesDoNotCount) {
  Production f(3, '\x53');
  const auto others = f.Others();
  ASSERT_EQ(others.size(), 2u);
  // One witness behind two nodes, a stranger, a bad signature, garbage.
  f.Add('\x61').Real(f.h, others[0]);
  f.Add('\x62').Real(f.h, others[0]);
  const TestKey stranger = testutil::KeyOf(9999, '\x53');
  // Valid in form, but from a key outside the big group.
  f.Add('\x63').Fixed(Reply(stranger, std::string(64, '\x01')));
  f.Add('\x64').Fixed(Reply(others[1], std::string(64, '\x02')));
  f.Add('\x65').Fixed("\xff\xff\xff");
  auto s = f.Build(*f.slot);
  ASSERT_FALSE(s.has_value());
  // Two signatures are needed and only one witness counts, once despite its two nodes. The
  // shortage is reported as a timeout even though all five nodes have answered.
  EXPECT_EQ(s.error(), cfg::ERROR_wait_msg_timeout);
  EXPECT_FALSE(f.slot->Block);
  EXPECT_TRUE(f.LockFree());
  // The second witness joins: two distinct signatures, each once.
  f.Add('\x66').Real(f.h, others[1]);
  // Both nodes of the first witness already hold a record for this slot and height, and they sign
  // again only for the same block. The clock has not moved, so the rebuilt head can match the one
  // they signed.
  ASSERT_TRUE(f.Build(*f.slot).has_value());
  ExpectBuilt(f, 2);
}

TEST(BlockProduction, GiveUpsReleaseTheLock) {
  Production f(3, '\x54');
  struct Case {
    const char* name;
    std::function<void(Production&)> set;
    Error want;
  };
  // Three witnesses need 2 signatures, so with no node to ask the first case ends in the timeout.
  // The late case puts the clock 3 seconds past the slot's time.
  const Case cases[] = {
      {"no other white-list node", [](Production&) {}, cfg::ERROR_wait_msg_timeout},
      {"too late", [](Production& x) { x.h.now.store((x.slot->CreateBlockTime + 3) * 1'000'000'000); }, kErrBuildTooLate},
      {"not synchronised", [](Production& x) { x.h.chain->SetSyncBlockFinish(false); }, kErrNotSynced},
      {"another node's slot",
       [](Production& x) { x.p->Options().Keystore = std::make_shared<WitnessKeystore>(x.Others()[0]); }, kErrNotOwnSlot},
      {"empty coinbase key",
       [](Production& x) {
         x.p->Options().Keystore = std::make_shared<WitnessKeystore>(x.h.KeyOfAddr(x.slot->Addr), true);
       },
       kErrRewardNoKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clock, sync flag and key store are restored before each case makes its one change, so the
    // cases share one chain without affecting each other. This works because no case leaves a
    // block in the slot.
    f.h.now.store(f.slot->CreateBlockTime * 1'000'000'000);
    f.h.chain->SetSyncBlockFinish(true);
    f.p->Options().Keystore = f.ks;
    c.set(f);
    auto s = f.Build(*f.slot);
    ASSERT_FALSE(s.has_value());
    if (c.want == kErrRewardNoKey) {
      // A block that needs no reward fails at the head's signature instead.
      EXPECT_TRUE(s.error() == kErrRewardNoKey || s.error() == kErrBlockSignNoKey) << s.error().message();
    } else {
      EXPECT_EQ(s.error(), c.want);
    }
    EXPECT_FALSE(f.slot->Block);
    EXPECT_TRUE(f.LockFree());
  }
}

TEST(BlockProduction, SupplementBuildsWhenLaggingAtMostThree) {
  Production f(3, '\x57');
  WitnessChain& wc = *f.h.chain->WitnessChain;
  WitnessSmallGroup* last = wc.LastGroup();
  ASSERT_TRUE(last && !last->Witness.empty());
  Witness* tail = last->Witness.back().get();
  Witness* first = last->Witness.front().get();
  uint64_t remote = 0;
  int asked = 0;
  // Captures by reference: assigning remote later changes the next answer, and asked counts the
  // questions. The one-second limit comes from the group building itself and is not the fixture's
  // SignTimeout of 10 seconds.
  f.p->Options().RemoteHeight = [&](const std::vector<AddressNet>&, std::chrono::nanoseconds t) {
    EXPECT_EQ(t, std::chrono::seconds(1));
    ++asked;
    return remote;
  };
  const uint64_t current = f.h.chain->GetCurrentBlock();
  // A group that already has a successor, and a slot of another address
  // than the group's last one, build nothing and ask nobody.
  EXPECT_FALSE(f.p->SupplementBuildGroup(*f.slot));
  // The rule compares addresses, not slots. If the group's first slot belongs to the same address
  // as its last, or is the same slot, a refusal cannot be expected, so the check is skipped.
  if (!(first->Addr == tail->Addr)) EXPECT_FALSE(f.p->SupplementBuildGroup(*first));
  EXPECT_EQ(asked, 0);
  // A lag of 4 is the first value refused and 3, tried below, the last one accepted, so the two
  // calls pin the limit from both sides.
  remote = current + 4;
  EXPECT_FALSE(f.p->SupplementBuildGroup(*tail));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(wc.LastGroup(), last);
  EXPECT_TRUE(f.LockFree());
  remote = current + 3;
  // One second past the tail's time, because the following groups are built once the group's last
  // slot has passed.
  f.h.now.store((tail->CreateBlockTime + 1) * 1'000'000'000);
  EXPECT_TRUE(f.p->SupplementBuildGroup(*tail));
  EXPECT_NE(wc.LastGroup(), last);
  EXPECT_TRUE(f.LockFree());
}

// ---- the handler

struct SignFixture {
  explicit SignFixture(char fill) : h(HarnessOptions{.witnesses = 3, .fill = fill, .realProduction = true}) {
    h.Start();
    spec = h.Next();
    // A witness is asked before any countersignature exists; a head that already carries one is
    // refused, as a case below shows.
    spec.extSigns = 0;
    // Picks a big-group witness other than the producer: index 1 when the producer is at index 0,
    // otherwise index 0.
    member = h.KeyOfAddr(spec.slot->WitnessBigGroup->Witnesses.at(spec.slot->Addr == spec.slot->WitnessBigGroup->Witnesses[0].Addr() ? 1 : 0).Addr());
    // The lambdas hold this fixture's address, so it must stay where it was constructed. The real
    // lock can be used here because no producer is holding it.
    signer = std::make_unique<BlockSigner>(BlockSigner::Options{
        .Schedule = [this] { return h.chain->WitnessChain.get(); },
        .Keystore = std::make_shared<WitnessKeystore>(member),
        .Password = cfg::Settings().Wallet_keystore_default_pwd,
        .WorkMode = [this] { return &h.chain->WorkMode(); }});
  }
  std::string Request(const BlockHeadVO& b) { return *b.Proto(); }
  ChainHarness h;
  ChainHarness::BlockSpec spec;
  TestKey member;
  std::unique_ptr<BlockSigner> signer;
};

TEST(BlockSignHandler, SignsOnceForASlotAndHeight) {
  SignFixture f('\x55');
  BlockHeadVO b = f.h.Build(f.spec);
  auto r = f.signer->HandleBlockSignRequest(f.Request(b));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  go_protos::BlockSign rep;
  ASSERT_TRUE(rep.Unmarshal(*r).has_value());
  EXPECT_EQ(rep.GetWitness(), f.member.addr.Bytes());
  EXPECT_EQ(rep.GetPuk(), f.member.puk);
  // The signature covers the head without countersignatures, so the list is cleared before the
  // head is serialized for verification.
  BlockHead bare = b.BH;
  bare.ExtSign.clear();
  EXPECT_TRUE(VerifyChainSign(f.member.puk, bare.Serialize(), rep.GetSign()));
  // The same block again is answered alike.
  EXPECT_TRUE(f.signer->HandleBlockSignRequest(f.Request(b)).has_value());
  // Another block for the same slot and height is not.
  auto other = f.spec;
  // Only the time differs, which gives a second valid block with another hash for the same slot
  // and height.
  other.time = b.BH.Time + 1;
  auto r2 = f.signer->HandleBlockSignRequest(f.Request(f.h.Build(other)));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error(), kErrSignOtherBlock);
}

TEST(BlockSignHandler, RefusesUnknownProducersBadHeadsAndStrangers) {
  SignFixture f('\x56');
  struct Case {
    const char* name;
    std::function<std::string(SignFixture&)> request;
    Error want;
  };
  const Case cases[] = {
      {"unknown producer",
       [](SignFixture& x) {
         BlockHeadVO b = x.h.Build(x.spec);
         const TestKey stranger = testutil::KeyOf(4242, '\x56');
         // The stranger signs the changed head and the hash is rebuilt last, so the head is
         // consistent in itself and only the schedule lookup can refuse it.
         b.BH.Witness = stranger.addr;
         b.BH.Sign = keystore::adapter::Sign(stranger.prk, b.BH.Serialize());
         b.BH.BuildBlockHash();
         return x.Request(b);
       },
       kErrSignUnknownProducer},
      {"head changed after signing",
       [](SignFixture& x) {
         BlockHeadVO b = x.h.Build(x.spec);
         b.BH.Time += 1;
         // With the hash rebuilt, the old signature is the only thing that no longer fits.
         b.BH.BuildBlockHash();
         return x.Request(b);
       },
       kErrSignBadHead},
      {"hash not the head's",
       [](SignFixture& x) {
         BlockHeadVO b = x.h.Build(x.spec);
         // The signature is left intact here, so the refusal rests on the hash alone.
         b.BH.Hash = std::string(32, '\x07');
         return x.Request(b);
       },
       kErrSignBadHead},
      {"countersignatures present",
       [](SignFixture& x) {
         auto s = x.spec;
         s.extSigns = 1;
         return x.Request(x.h.Build(s));
       },
       kErrSignBadHead},
      {"garbage", [](SignFixture&) { return std::string("\xff\x01"); }, kErrSignBadRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.signer->HandleBlockSignRequest(c.request(f));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
  // A node outside the producer's big group signs nothing.
  BlockSigner outsider(BlockSigner::Options{.Schedule = [&f] { return f.h.chain->WitnessChain.get(); },
                                            .Keystore = std::make_shared<WitnessKeystore>(testutil::KeyOf(77, '\x56')),
                                            .Password = cfg::Settings().Wallet_keystore_default_pwd,
                                            .WorkMode = [&f] { return &f.h.chain->WorkMode(); }});
  // The request is a good one that a member would sign, so the refusal comes from the key store's
  // address.
  auto r = outsider.HandleBlockSignRequest(f.Request(f.h.Build(f.spec)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kErrSignNotInGroup);
  // While an import holds the work-mode lock the schedule is not read.
  BlockSigner waiting(BlockSigner::Options{.Schedule = [&f] { return f.h.chain->WitnessChain.get(); },
                                           .Keystore = std::make_shared<WitnessKeystore>(f.member),
                                           .Password = cfg::Settings().Wallet_keystore_default_pwd,
                                           .WorkMode = [&f] { return &f.h.chain->WorkMode(); },
                                           .LockWait = std::chrono::milliseconds(1)});
  ASSERT_TRUE(f.h.chain->WorkMode().TryGetLock());
  auto busy = waiting.HandleBlockSignRequest(f.Request(f.h.Build(f.spec)));
  // Given back before the assertions, since a failed ASSERT returns from the test and would leave
  // the lock held.
  f.h.chain->WorkMode().BackLock();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), kErrSignBusy);
  // The same signer now answers, so the busy refusal came from the lock alone and left nothing
  // behind that blocks a later request.
  EXPECT_TRUE(waiting.HandleBlockSignRequest(f.Request(f.h.Build(f.spec))).has_value());
  // A signer given no lock and not told to go without one refuses, rather
  // than read the schedule beside an import.
  BlockSigner unlocked(BlockSigner::Options{.Schedule = [&f] { return f.h.chain->WitnessChain.get(); },
                                            .Keystore = std::make_shared<WitnessKeystore>(f.member),
                                            .Password = cfg::Settings().Wallet_keystore_default_pwd});
  auto refused = unlocked.HandleBlockSignRequest(f.Request(f.h.Build(f.spec)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kErrSignNoLock);
}

}  // namespace
}  // namespace block_production_test
}  // namespace zelb_chain::mining
