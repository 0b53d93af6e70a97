/*
 * Tests the asking side against answering nodes built in the test itself, and the state queries
 * against a temporary store. A neighbour request leaves through ListedNet over a dialled
 * connection and reaches an Answerer's handler, which moves the shared FakeClock and sends the
 * scripted reply; the asker then works out the answer time from that same clock. Scripts must be
 * set before the request that needs them. Node speeds live in a process-wide table that outlasts a
 * request, so earlier calls in a test can decide whom a later one asks first. The state tests fill
 * a ChainView by hand and point the process-wide state store at their own directory.
 */
#include "zelb_chain/mining/pool/chain_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "rive2duraz/engine/testing/log_capture.h"
#include "rive2duraz/nodestore/net_speed.h"
#include "rive2duraz/testing/area_peer.h"
#include "utils/codec.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/ledger_only_steps.h"
#include "zelb_chain/mining/tx/tx_pay.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs.pb.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs_repeated.pb.h"

namespace zelb_chain::mining {
namespace chain_query_test {

namespace cfg = zelb_chain::config;
using namespace std::chrono_literals;
using rive2duraz::engine::testing::LogCapture;
using rive2duraz::testing::Peer;
using utils::testutil::TempDir;

// The network clock of the asking side, moved by the answering handlers.
struct FakeClock {
  std::atomic<int64_t> ns{1'000'500'000'000};  // half a second into a second
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns.load()));
  }
  // Atomic, so a handler may move the clock on one thread while the asker reads it on another.
  void Advance(std::chrono::nanoseconds d) { ns.fetch_add(d.count()); }
};

// What a neighbour does with one request: wait on the asker's clock, then
// answer the content, or stay silent.
struct Script {
  // An empty string is a reply that carries no content, which is not the same as none: the asker
  // gets the first at once but waits out its timeout for the second.
  std::optional<std::string> reply;  // none: no answer at all
  std::chrono::nanoseconds delay{0};
};

// An answering node whose replies are scripted per message id.
struct Answerer {
  Answerer(char seed, const std::string& machine, FakeClock& clock) : peer(seed, machine), clock(clock) {}
  // May be called again for the same id to change the reply. The handler looks its script up when
  // a request arrives, so a new script takes effect from the next request on.
  void Answer(uint64_t id, Script s) {
    {
      std::lock_guard lock(mu);
      scripts[id] = std::move(s);
    }
    // The script is already in place here, so the handler never runs without one. A repeated id
    // stops at this line, which keeps it to one handler per id.
    if (!registered.insert(id).second) return;
    peer.area->MessageCenter().router().Register(
        id,
        [this, id](rive2duraz::engine::Controller*, const rive2duraz::engine::Packet& p,
                   rive2duraz::message_center::Message& m) {
          Script s;
          {
            // The lock covers only the copy of the script and the note of what was asked. The
            // clock and the send work on the copy, so sending never holds up Answer or Asked.
            std::lock_guard lock(mu);
            s = scripts[id];
            asked.push_back(m.Body ? m.Body->Content.value_or("") : "");
          }
          // The clock must move before the reply leaves. The asker reads it once the reply is in,
          // so a delay of 12 s shows as 12 s; moved afterwards, the asker could still read the old
          // time.
          clock.Advance(s.delay);
          // A silent node has still recorded the request in `asked` and moved the clock; only the
          // reply, which goes out under id + 1, is left out.
          if (!s.reply) return;
          (void)peer.area->Sends().SendNeighborReplyMsg(m, id + 1, *s.reply, p.Session);
        },
        false);
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu);
    return asked;
  }
  Peer peer;
  FakeClock& clock;
  std::mutex mu;
  std::map<uint64_t, Script> scripts;  // guarded by mu
  std::vector<std::string> asked;      // guarded by mu
  // Needs no lock because only Answer touches it, not the handlers.
  std::set<uint64_t> registered;
};

// The asker's area with node lists fixed by the test.
class ListedNet final : public ChainNet {
 public:
  ListedNet(std::shared_ptr<ChainNet> real, std::vector<AddressNet> logic, std::vector<AddressNet> clients)
      : real_(std::move(real)), logic_(std::move(logic)), clients_(std::move(clients)) {}
  std::vector<AddressNet> GetLogicNodes() override { return logic_; }
  std::vector<AddressNet> GetNodesClient() override { return clients_; }
  // Sends go through the real area, so replies and timeouts are genuine; only the choice of nodes
  // is fixed by the test.
  Result<std::optional<std::string>> SendNeighborMsgWaitRequest(uint64_t id, const AddressNet& to,
                                                                std::string_view content,
                                                                std::chrono::nanoseconds timeout) override {
    return real_->SendNeighborMsgWaitRequest(id, to, content, timeout);
  }

 private:
  std::shared_ptr<ChainNet> real_;
  std::vector<AddressNet> logic_, clients_;
};

// Eight filler bytes stand before the height. The expected heights come out only if the asker
// skips them, and the filler is not zero, so reading from the wrong place would show.
std::string HeightReply(uint64_t h) { return std::string(8, '\x7f') + utils::Uint64ToBytes(h); }

// Builds a block that is consistent in itself: the transaction is hashed first, its hash goes into
// the head's list, and the head is hashed last. A field changed after the call leaves the stored
// Hash as it was, which the tests on altered blocks use.
BlockHeadVO MakeBlock(uint64_t height, std::string next, bool withTx = false) {
  BlockHeadVO b;
  b.BH.Height = height;
  b.BH.GroupHeight = height;
  b.BH.Previousblockhash = "prev";
  b.BH.Nextblockhash = std::move(next);
  b.BH.Time = 1'700'000'000;
  if (withTx) {
    auto tx = std::make_shared<Tx_Pay>();
    Vin in;
    in.Puk = std::string(32, '\x21');
    in.Nonce = 1;
    tx->Vin.push_back(in);
    tx->Vin_total = 1;
    Vout o;
    o.Address = AddressCoin(std::string(20, '\x22'));
    o.Value = 3;
    tx->Vout.push_back(o);
    tx->Vout_total = 1;
    tx->BuildHash();
    b.BH.Tx.push_back(tx->Hash);
    b.BH.NTx = 1;
    b.Txs.push_back(tx);
  }
  b.BH.BuildBlockHash();
  return b;
}

// Turns blocks into the reply to a batch request by reading each block's bytes back into the
// generated message. With no blocks the message has no fields and encodes to zero bytes, so
// Batch({}) is an empty reply.
std::string Batch(const std::vector<BlockHeadVO>& blocks) {
  go_protos::RepeatedBlockHeadAndTxs rec;
  for (const auto& b : blocks) {
    go_protos::BlockHeadAndTxs one;
    EXPECT_TRUE(one.Unmarshal(*b.Proto()).has_value());
    rec.Bhat.push_back(std::move(one));
  }
  return rec.Marshal();
}

// Reads the recorded speed by building a sorted list of this one address and taking its only row.
std::chrono::nanoseconds SpeedOf(const AddressNet& a) {
  return rive2duraz::nodestore::NewAddrNetSpeedASC({a}).Rows().at(0).Speed;
}

class ChainNeighbors : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* n : {&b, &c, &d}) {
      ASSERT_TRUE(asker.Dial(n->peer));
      // Both ends list the other as a client, since the reply has to find its way back to the
      // asker.
      asker.area->NodeManager().AddNodesClient(n->peer.Record());
      n->peer.area->NodeManager().AddNodesClient(asker.Record());
      // The speed table belongs to the process, so times recorded by an earlier test would
      // otherwise change the order in which nodes are asked here.
      rive2duraz::nodestore::DelNodeAddrSpeed(n->peer.raw);
    }
    main_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("data")));
    db::LevelDB = main_.get();
  }
  // Clears the global pointer while main_ still exists; the store itself closes only when the
  // fixture is destroyed.
  void TearDown() override { db::LevelDB = nullptr; }
  // The timeout does not run on the fake clock: a scripted delay of 12 s still gets its answer
  // within a timeout of 500 ms. The clock callback holds `this`, so the result must not outlive
  // the fixture.
  Neighbors Make(std::vector<AddressNet> logic, std::vector<AddressNet> clients = {},
                 std::chrono::nanoseconds timeout = 20s) {
    auto net = std::make_shared<ListedNet>(AreaChainNet(asker.area), std::move(logic), std::move(clients));
    return Neighbors(net, Neighbors::Options{.StartBlockHash = "start", .RequestTimeout = timeout,
                                             .Clock = [this] { return clock.Now(); }});
  }
  PeerBlockInfoDESC Top(std::vector<std::pair<Answerer*, uint64_t>> hs) {
    PeerBlockInfoDESC p;
    for (auto [n, h] : hs) p.Peers.push_back(std::make_shared<PeerBlockInfo>(PeerBlockInfo{n->peer.raw, h}));
    return p;
  }

  // Declared before the answerers, which keep a reference to it. In the same way dir_ comes before
  // main_, so the store is closed before its directory goes.
  FakeClock clock;
  Peer asker{'\x61', "machineA"};
  Answerer b{'\x62', "machineB", clock}, c{'\x63', "machineC", clock}, d{'\x64', "machineD", clock};
  TempDir dir_{"chain_neighbors"};
  std::unique_ptr<db::leveldb::LevelDB> main_;
};

TEST_F(ChainNeighbors, HeightsKeepOnlyRisingAnswers) {
  LogCapture log;
  b.Answer(cfg::MSGID_heightBlock, {HeightReply(5)});
  c.Answer(cfg::MSGID_heightBlock, {HeightReply(3)});
  d.Answer(cfg::MSGID_heightBlock, {HeightReply(7)});
  auto nb = Make({b.peer.raw, c.peer.raw}, {d.peer.raw});
  // Logic nodes are asked before clients, so the heights arrive as 5, 3, 7. The 5 is kept, the 3
  // is dropped and logged because it lies below 5, and the 7 is kept as the new highest.
  auto [peers, highest] = nb.FindRemoteCurrentHeightWithTimeout(5s);
  EXPECT_EQ(highest, 7u);
  ASSERT_EQ(peers.Len(), 2u);
  EXPECT_EQ(peers.Peers[0]->Addr, b.peer.raw);
  EXPECT_EQ(peers.Peers[1]->Addr, d.peer.raw);
  EXPECT_EQ(log.Count("FindRemoteCurrentHeight height low"), 1);
  EXPECT_EQ(b.Asked(), std::vector<std::string>{"start"});
  // The top of the list: the highest first, only those at that height.
  auto top = peers.Sort();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0]->Addr, d.peer.raw);

  // A short or empty reply counts as no reply; the rest still count.
  b.Answer(cfg::MSGID_heightBlock, {std::string(15, '\x01')});
  c.Answer(cfg::MSGID_heightBlock, {""});
  // Node d still has its script from the first round, so 7 is the one height left; b's 15 bytes
  // are one short of the 16 that a height reply has.
  auto [p2, h2] = nb.FindRemoteCurrentHeightWithPeersAndTimeout({b.peer.raw, c.peer.raw, d.peer.raw}, 5s);
  EXPECT_EQ(h2, 7u);
  EXPECT_EQ(p2.Len(), 1u);
  EXPECT_EQ(log.Count("FindRemoteCurrentHeight bs is nil"), 2);
  EXPECT_TRUE(PeerBlockInfoDESC{}.Sort().empty());
}

TEST_F(ChainNeighbors, AnswerTimes) {
  auto nb = Make({}, {}, 500ms);
  struct Case {
    const char* name;
    Script script;
    bool ok;
    std::chrono::nanoseconds want;
  };
  // The rows share one node and run in order. An empty reply after 3 s is recorded as 11 s, so a
  // node without the block does not look fast, while one after 12 s keeps its 12 s. The silent row
  // expects the 12 s left by the row before it, so it must stay last.
  const Case cases[] = {
      {"content after 12 s", {std::string("x"), 12s}, true, 12s},
      {"empty after 3 s", {std::string(), 3s}, false, 11s},
      {"empty after 12 s", {std::string(), 12s}, false, 12s},
      {"silent: no new time", {std::nullopt, 0s}, false, 12s},
  };
  for (const auto& tc : cases) {
    b.Answer(cfg::MSGID_getBlockHeadVO, tc.script);
    auto r = nb.getBlockHeadVO(b.peer.raw, "hash");
    EXPECT_EQ(r.has_value(), tc.ok) << tc.name;
    // For the silent row only the failure is checked, not which error it gives.
    if (!tc.ok && tc.script.reply) EXPECT_EQ(r.error(), cfg::ERROR_chain_sync_block_timeout) << tc.name;
    EXPECT_EQ(SpeedOf(b.peer.raw), tc.want) << tc.name;
  }
}

TEST_F(ChainNeighbors, BatchFromTheFasterTopPeer) {
  const auto fromB = MakeBlock(10, "nb"), fromC = MakeBlock(11, "nc"), fromD = MakeBlock(12, "nd");
  b.Answer(cfg::MSGID_getBlockHeadVOMore, {Batch({fromB})});
  c.Answer(cfg::MSGID_getBlockHeadVOMore, {Batch({fromC})});
  d.Answer(cfg::MSGID_getBlockHeadVOMore, {Batch({fromD})});
  rive2duraz::nodestore::AddNodeAddrSpeed(b.peer.raw, 5s);
  rive2duraz::nodestore::AddNodeAddrSpeed(c.peer.raw, 2s);
  auto nb = Make({});
  // Only nodes at the top height are candidates, which leaves out d at 3. Of b and c at 9, c is
  // faster with 2 s against 5 s, and its batch ends with a next hash, so b is never asked.
  auto peers = Top({{&b, 9}, {&c, 9}, {&d, 3}});
  auto got = nb.FindBlockForNeighborMore("req", &peers);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0).BH.Height, 11u);
  EXPECT_TRUE(b.Asked().empty());
  // A node never measured goes before both.
  rive2duraz::nodestore::AddNodeAddrSpeed(b.peer.raw, 5s);
  rive2duraz::nodestore::AddNodeAddrSpeed(c.peer.raw, 2s);
  auto withD = Top({{&b, 9}, {&c, 9}, {&d, 9}});
  got = nb.FindBlockForNeighborMore("req", &withD);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at(0).BH.Height, 12u);

  // A batch ending without a next hash is the fallback; asking goes on.
  c.Answer(cfg::MSGID_getBlockHeadVOMore, {Batch({MakeBlock(13, "")})});
  b.Answer(cfg::MSGID_getBlockHeadVOMore, {Batch({})});
  auto two = Top({{&b, 9}, {&c, 9}});
  got = nb.FindBlockForNeighborMore("req", &two);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0).BH.Height, 13u);
}

TEST_F(ChainNeighbors, OneBlockPrefersANextHash) {
  const auto without = MakeBlock(20, ""), with = MakeBlock(20, "next");
  b.Answer(cfg::MSGID_getBlockHeadVO, {*without.Proto()});
  c.Answer(cfg::MSGID_getBlockHeadVO, {*with.Proto()});
  d.Answer(cfg::MSGID_getBlockHeadVO, {*without.Proto()});
  auto nb = Make({b.peer.raw}, {c.peer.raw, d.peer.raw});
  // With null peers the nodes come from the net's own lists, logic nodes first. The block from b
  // has no next hash and is only held back; c's block has one and ends the search before d.
  auto got = nb.FindBlockForNeighbor(with.BH.Hash, nullptr);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->BH.Nextblockhash, "next");
  EXPECT_TRUE(d.Asked().empty());

  // Only blocks without a next hash: the last one, no error.
  auto onlyFallback = Make({b.peer.raw, d.peer.raw});
  got = onlyFallback.FindBlockForNeighbor(with.BH.Hash, nullptr);
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->BH.Nextblockhash.empty());

  // Nobody has it: the last node's error.
  b.Answer(cfg::MSGID_getBlockHeadVO, {std::string()});
  auto none = Make({b.peer.raw});
  got = none.FindBlockForNeighbor("h", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), cfg::ERROR_chain_sync_block_timeout);
}

TEST_F(ChainNeighbors, FlashStoresOnlyTheBlockAskedFor) {
  const auto real = MakeBlock(30, "", true);
  const auto other = MakeBlock(31, "n", true);
  // The neighbour sends another block for the hash asked.
  b.Answer(cfg::MSGID_getBlockHeadVO, {*other.Proto()});
  auto nb = Make({b.peer.raw});
  // The second store is null: fetching a block needs the main store alone.
  auto r = nb.SyncBlockFlashDB(db::Stores{main_.get(), nullptr}, real.BH.Hash, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cfg::ERROR_chain_sysn_block_fail);
  std::string key = std::string(cfg::DBKEY_BlockHead) + real.BH.Hash;
  // The star unwraps the result of the read; what is tested is whether a value was found.
  EXPECT_FALSE(*main_->Get(key));

  // The right head with bodies that are not its transactions: another
  // body in place of its one, or none at all.
  auto body = std::make_shared<Tx_Pay>(*std::static_pointer_cast<Tx_Pay>(real.Txs[0]));
  body->Vout[0].Value = 4;
  // Cleared so that the copied hash cannot survive. The new one belongs to the value 4 and no
  // longer matches the hash listed in the head.
  body->Hash.clear();
  body->BuildHash();
  auto swapped = real, bare = real;
  swapped.Txs = {body};
  bare.Txs.clear();
  // In the first block the one body hashes to something the head does not list; in the second the
  // head counts one transaction and no body comes with it. Both must fail before anything is
  // written, head or body.
  for (const auto* sent : {&swapped, &bare}) {
    b.Answer(cfg::MSGID_getBlockHeadVO, {*sent->Proto()});
    r = nb.SyncBlockFlashDB(db::Stores{main_.get(), nullptr}, real.BH.Hash, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), cfg::ERROR_chain_sysn_block_fail);
    EXPECT_FALSE(*main_->Get(key));
    EXPECT_FALSE(*main_->Get(std::string(cfg::DBKEY_Block_tx) + body->Hash));
  }

  b.Answer(cfg::MSGID_getBlockHeadVO, {*real.Proto()});
  r = nb.SyncBlockFlashDB(db::Stores{main_.get(), nullptr}, real.BH.Hash, nullptr);
  ASSERT_TRUE(r);
  auto stored = *main_->Get(key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(ParseBlockHeadProto(&*stored)->Height, 30u);
  auto tx = *main_->Get(std::string(cfg::DBKEY_Block_tx) + real.Txs[0]->GetHash());
  ASSERT_TRUE(tx);
  EXPECT_EQ(*tx, *real.Txs[0]->Proto());

  // Stored heads keep their content; the next hash may arrive later.
  auto tampered = real;
  tampered.BH.Nextblockhash = "later";
  tampered.BH.Sign = "other signature";  // the hash does not cover it
  b.Answer(cfg::MSGID_getBlockHeadVO, {*tampered.Proto()});
  ASSERT_TRUE(nb.SyncBlockFlashDB(db::Stores{main_.get(), nullptr}, real.BH.Hash, nullptr));
  auto againBytes = *main_->Get(key);
  ASSERT_TRUE(againBytes);
  auto again = ParseBlockHeadProto(&*againBytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Nextblockhash, "later");
  EXPECT_EQ(again->Sign, real.BH.Sign);

  // A stored head whose content has another hash under this one's key is
  // no head of this block: the block asked for replaces it.
  auto forged = real.BH;
  // The Hash field keeps its old value while the time moves by one, so comparing that field would
  // find nothing wrong. Only a hash computed again from the content tells the two heads apart.
  forged.Time += 1;
  ASSERT_TRUE(main_->Set(key, *forged.Proto()));
  b.Answer(cfg::MSGID_getBlockHeadVO, {*real.Proto()});
  ASSERT_TRUE(nb.SyncBlockFlashDB(db::Stores{main_.get(), nullptr}, real.BH.Hash, nullptr));
  auto fixedBytes = *main_->Get(key);
  auto fixed = ParseBlockHeadProto(fixedBytes ? &*fixedBytes : nullptr);
  ASSERT_TRUE(fixedBytes && fixed);
  EXPECT_EQ(fixed->Time, real.BH.Time);
  EXPECT_EQ(ComputedHash(*fixed), real.BH.Hash);

  // Nobody answers with a block.
  b.Answer(cfg::MSGID_getBlockHeadVO, {std::string()});
  // The block is already in the store at this point and the call still fails, so a stored copy
  // does not stand in for an answer.
  EXPECT_FALSE(nb.SyncBlockFlashDB(db::Stores{main_.get(), nullptr}, real.BH.Hash, nullptr));
}

TEST_F(ChainNeighbors, NewestHeadAndUnconfirmedBlocks) {
  LogCapture log;
  const auto head = MakeBlock(40, "");
  b.Answer(cfg::MSGID_getBlockLastCurrent, {std::string("\xff\xff", 2)});
  c.Answer(cfg::MSGID_getBlockLastCurrent, {*head.BH.Proto()});
  // Both nodes are at height 4, so speed decides and b is asked first. Its bytes do not parse as a
  // head, which must lead on to c and not end the search with an error.
  rive2duraz::nodestore::AddNodeAddrSpeed(b.peer.raw, 1s);
  rive2duraz::nodestore::AddNodeAddrSpeed(c.peer.raw, 2s);
  auto nb = Make({});
  auto peers = Top({{&b, 4}, {&c, 4}});
  auto got = nb.FindLastBlockForNeighbor(&peers);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Height, 40u);
  EXPECT_EQ(b.Asked(), std::vector<std::string>{""});

  b.Answer(cfg::MSGID_getUnconfirmedBlock, {std::string()});
  c.Answer(cfg::MSGID_getUnconfirmedBlock, {std::string("blocks")});
  // The empty reply from b is logged and the search moves on to c, which receives the height 41 as
  // bytes. The last entry of c's list is checked because the request for the newest head is
  // already in it.
  auto un = nb.GetUnconfirmedBlockForNeighbor(41, &peers);
  ASSERT_TRUE(un);
  EXPECT_TRUE(un->empty());
  EXPECT_EQ(c.Asked().back(), utils::Uint64ToBytes(41));
  EXPECT_EQ(log.Count("Synchronize unacknowledged ok"), 1);
  EXPECT_EQ(log.Count("Get unacknowledged block BS error"), 1);
}

// ---- state side ----

class ChainState : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::move(*db::leveldb::LevelDB::Open(dir_.Sub("temp")));
    // The tests reach this store through db::ProcessStores(), so it must be set before they call
    // that.
    db::LevelTempDB = state_.get();
  }
  void TearDown() override { db::LevelTempDB = nullptr; }
  TempDir dir_{"chain_state"};
  std::unique_ptr<db::leveldb::LevelDB> state_;
};

TEST_F(ChainState, TransactionStates) {
  auto tx = std::make_shared<Tx_Pay>();
  tx->LockHeight = 100;
  tx->Hash = "id";
  ChainView view;
  view.Stores = db::ProcessStores();
  uint64_t current = 100;
  view.CurrentBlock = [&] { return current; };
  // A transaction that cannot be loaded is reported as state 1, not as an error, the same state as
  // one that is still waiting.
  view.LoadTxBase = [&](std::string_view id) -> Result<TxItrPtr> {
    if (id == "id") return TxItrPtr(tx);
    return utils::Fail("not found");
  };
  EXPECT_EQ(FindTx(view, "missing").State, 1);
  EXPECT_EQ(FindTx(view, "id").State, 1);  // lock height = current
  // The lock height has to be passed, not just reached: with a lock height of 100, block 100 still
  // gives 1 and block 101 gives 3.
  current = 101;
  EXPECT_EQ(FindTx(view, "id").State, 3);
  ASSERT_TRUE(state_->Set(std::string(cfg::DBKEY_tx_blockhash) + "id", "bh"));
  // The current height is still 101, past the lock height, yet the state is 2: a recorded block
  // hash counts before the lock height does.
  auto st = FindTx(view, "id");
  EXPECT_EQ(st.State, 2);
  EXPECT_EQ(st.BlockHash, "bh");
}

class CoinbaseKeys : public keystore::adapter::testutil::StubKeystore {
 public:
  std::shared_ptr<keystore::adapter::AddressInfo> GetCoinbase() override { return coinbase; }
  std::shared_ptr<keystore::adapter::AddressInfo> coinbase;
};

TEST_F(ChainState, WitnessStatusAndRoles) {
  auto ks = std::make_shared<CoinbaseKeys>();
  ChainView view;
  view.Stores = db::ProcessStores();
  view.Keystore = ks;
  view.FindWitness = [](const AddressCoin&) { return true; };
  view.FindWitnessInBlackList = [](const AddressCoin&) { return true; };
  // The lookups above say yes to any address, but without a coinbase there is no address of our
  // own to ask about, so the status stays empty.
  auto none = GetWitnessStatus(view);
  EXPECT_FALSE(none.IsCandidate || none.IsBackup || none.IsKickOut);
  ks->coinbase = std::make_shared<keystore::adapter::AddressInfo>();
  ks->coinbase->Addr = AddressCoin(std::string(20, '\x31'));
  BalanceManager bm{LedgerOnly()};
  bm.Chain().Stores = db::ProcessStores();
  // The value 77 expected in the status comes from this ledger entry for the node's own address.
  bm.SetNodeWitness(std::make_shared<const TxItem>(TxItem{.Addr = ks->coinbase->Addr, .Value = 77, .Name = {}}));
  view.Ledger = &bm;
  view.FirstGroupWalk = [&] { return std::vector<AddressCoin>{AddressCoin("x"), ks->coinbase->Addr}; };
  auto st = GetWitnessStatus(view);
  EXPECT_TRUE(st.IsCandidate && st.IsBackup && st.IsKickOut);
  EXPECT_EQ(st.Value, 77u);

  ChainView plain;
  plain.Stores = db::ProcessStores();
  const AddressCoin a(std::string(20, '\x41'));
  // The roles are tested from weakest to strongest, and earlier deposits stay in place: nothing
  // gives 4, a light deposit 3, a community deposit on top of it 2. In `view` the witness lookup
  // says yes, which gives 1 over both deposits.
  EXPECT_EQ(GetAddrState(plain, a), 4);
  ASSERT_TRUE(db::SetDepositLightAddr(db::ProcessStores(), a.Bytes(), 5));
  EXPECT_EQ(GetAddrState(plain, a), 3);
  ASSERT_TRUE(db::SetDepositCommunityAddr(db::ProcessStores(), a.Bytes(), 5));
  EXPECT_EQ(GetAddrState(plain, a), 2);
  EXPECT_EQ(GetAddrState(view, a), 1);

  EXPECT_EQ(GetNotspendByAddrOther(plain, a), std::make_tuple(uint64_t{0}, uint64_t{0}, uint64_t{0}));
  ASSERT_TRUE(db::SetNotSpendBalance(db::ProcessStores(), a.Bytes(), 10));
  db::SetCommunityVoteRewardFrozen(db::ProcessStores(), a.Bytes(), 4);
  // Of the stored balance of 10, the frozen reward of 4 is taken off, which leaves 6 to spend and
  // reports the 4 on its own.
  EXPECT_EQ(GetNotspendByAddrOther(view, a), std::make_tuple(uint64_t{6}, uint64_t{4}, uint64_t{0}));
}

TEST(ChainKeyMutex, SameKeyExcludesOtherKeysRun) {
  KeyMutex<std::string> km;
  auto unlockA = km.Lock("a");
  std::atomic<bool> gotA{false}, gotB{false};
  std::thread ta([&] {
    auto u = km.Lock("a");
    gotA = true;
    u();
  });
  std::thread tb([&] {
    auto u = km.Lock("b");
    gotB = true;
    u();
  });
  // Key "a" is still held here, so this join returns only if "b" has a lock of its own; with one
  // shared lock the test would hang.
  tb.join();
  EXPECT_TRUE(gotB);
  // Gives the other thread time to reach the lock. A slow start cannot make the check below fail,
  // since "a" stays locked until unlockA runs.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(gotA);
  // Must come before the join, because that thread cannot finish while "a" is held. It also runs
  // on the thread that took the lock, as std::mutex requires.
  unlockA();
  ta.join();
  EXPECT_TRUE(gotA);
}

}  // namespace chain_query_test
}  // namespace zelb_chain::mining
