#include "zelb_chain/mining/chain_sync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "rive2duraz/engine/testing/eventually.h"
#include "rive2duraz/engine/testing/log_capture.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "utils/testing/temp_dir.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/chain_answers.h"
#include "zelb_chain/mining/snapshot/snapshot.h"
#include "zelb_chain/mining/testing/chain_harness.h"
#include "zelb_chain/mining/testing/process_runs.h"
#include "zelb_chain/mining/tx/tx_cache.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs.pb.h"
#include "zelb_chain/protos/go_protos/blockheadandtxs_repeated.pb.h"
#include "zelb_chain/protos/go_protos/getblockheadvomorerequest.pb.h"
#include "zelbsdk/keystore/kstore.h"

namespace zelb_chain::mining {
namespace chain_sync_test {
namespace {

namespace cfg = zelb_chain::config;
using namespace std::chrono_literals;
using rive2duraz::engine::testing::LogCapture;
using testutil::ChainHarness;
using testutil::HarnessOptions;

// ---- a chain built once, its blocks kept in a store of their own

struct Built {
  BlockHeadVO genesis;
  std::vector<BlockHeadVO> blocks;  // 2, 3, ... in order, next hashes linked
  uint64_t current = 0;             // the building chain's counted height
};

HarnessOptions Opts(char fill) { return HarnessOptions{.witnesses = 3, .users = 4, .fill = fill}; }

// diverge: above that height (when not 0) every block pays otherwise, so
// that two chains of one fill share their blocks up to it.
Built Build(char fill, int n, uint64_t diverge = 0) {
  Built out;
  ChainHarness h(Opts(fill));
  h.Start();
  for (int i = 0; i < n; ++i) {
    std::vector<TxItrPtr> txs;
    if (diverge && static_cast<uint64_t>(i) + 2 > diverge) {
      txs.push_back(h.Pay(i % 4, 7000 + i, h.users[(i + 2) % 4].addr));
    } else if (i % 3 == 0) {
      txs.push_back(h.Pay(i % 4, 100 + i, h.users[(i + 1) % 4].addr));
    }
    auto st = h.ImportNext(txs);
    if (!st) throw std::runtime_error("block " + std::to_string(i + 2) + ": " + st.error().message());
  }
  out.genesis = h.genesis;
  out.blocks = h.imported;
  out.current = h.chain->GetCurrentBlock();
  out.genesis.BH.Nextblockhash = out.blocks.front().BH.Hash;
  for (size_t i = 0; i + 1 < out.blocks.size(); ++i) out.blocks[i].BH.Nextblockhash = out.blocks[i + 1].BH.Hash;
  return out;
}

// With the cache of the chain that reads s, the head there follows.
void PutBlock(db::leveldb::LevelDB& s, const BlockHeadVO& b, TxCache* cache = nullptr) {
  for (const auto& tx : b.Txs) ASSERT_TRUE(s.Set(std::string(cfg::DBKEY_Block_tx) + tx->GetHash(), *tx->Proto()));
  const std::string key = std::string(cfg::DBKEY_BlockHead) + b.BH.Hash;
  ASSERT_TRUE(s.Set(key, *b.BH.Proto()));
  ASSERT_TRUE(s.Commit({key}));
  if (cache) cache->FlashBlockHeadCache(key, std::make_shared<const BlockHead>(b.BH));
}

std::optional<BlockHead> Head(db::leveldb::LevelDB& s, const std::string& hash) {
  auto r = s.Get(std::string(cfg::DBKEY_BlockHead) + hash);
  if (!r || !*r) return std::nullopt;
  auto h = ParseBlockHeadProto(&**r);
  if (!h) return std::nullopt;
  return *h;
}

// A neighbour answering from a store, as the chain host does.
struct Node {
  AddressNet addr;
  uint64_t height = 0;
  db::leveldb::LevelDB* store = nullptr;
  std::string newest;
  std::optional<std::string> session;
  // Replaces the answer to one message id.
  std::map<uint64_t, std::function<std::optional<std::string>(std::string_view)>> answer;
};

class ServedNet final : public ChainNet {
 public:
  std::vector<Node> logic;
  std::vector<AddressNet> GetLogicNodes() override {
    std::vector<AddressNet> out;
    for (const auto& n : logic) out.push_back(n.addr);
    return out;
  }
  std::vector<AddressNet> GetNodesClient() override { return {}; }
  Result<std::optional<std::string>> SendNeighborMsgWaitRequest(uint64_t id, const AddressNet& to,
                                                                std::string_view content,
                                                                std::chrono::nanoseconds) override {
    {
      std::lock_guard l(mu);
      ++asked[id];
    }
    for (auto& n : logic) {
      if (n.addr != to) continue;
      if (auto it = n.answer.find(id); it != n.answer.end()) return it->second(content);
      if (!n.store && id != cfg::MSGID_heightBlock) return std::optional<std::string>();
      switch (id) {
        case cfg::MSGID_heightBlock:
          return std::optional<std::string>(AnswerHeight(n.height));
        case cfg::MSGID_getBlockHeadVO:
          return AnswerBlockHeadVO(*n.store, content);
        case cfg::MSGID_getBlockHeadVOMore:
          return AnswerBlockHeadVOMore(*n.store, content);
        case cfg::MSGID_getBlockLastCurrent:
          return AnswerHead(*n.store, n.newest);
        default:
          return std::optional<std::string>();
      }
    }
    return std::unexpected(Error("get node conn fail"));
  }
  int Asked(uint64_t id) {
    std::lock_guard l(mu);
    return asked[id];
  }
  std::mutex mu;
  std::map<uint64_t, int> asked;  // guarded by mu
};

// A clock whose waits end at once: a sleep or a deadline moves it on.
class JumpClock final : public SyncClock {
 public:
  time_point Now() override { return now_.load(); }
  bool WaitUntil(time_point deadline, utils::BoundedQueue<bool>* q, std::stop_token) override {
    if (q && q->TryPop()) return true;
    if (deadline > now_.load()) now_.store(deadline);
    return false;
  }
  void Sleep(std::chrono::nanoseconds d, std::stop_token) override {
    now_.store(now_.load() + std::chrono::duration_cast<time_point::duration>(d));
  }
  std::atomic<time_point> now_{time_point(std::chrono::hours(1000))};
};

// The node that syncs: a chain with the genesis of Built, and the store of
// the neighbours' blocks.
struct Syncing {
  // now: the network time in Unix seconds, past the blocks to import (the
  // schedule is filled up to it).
  Syncing(char fill, int64_t now) : h(Opts(fill)) {
    h.Start();
    h.now.store(now * 1'000'000'000);
  }
  Syncing(char fill, const Built& b) : Syncing(fill, b.blocks.back().BH.Time + 3) {}
  std::shared_ptr<ChainSync> Make(std::shared_ptr<ServedNet> net, std::shared_ptr<SyncClock> clock = nullptr) {
    SyncOptions o;
    o.Net = std::move(net);
    o.Clock = clock ? clock : std::make_shared<JumpClock>();
    o.Requests.RequestTimeout = 1s;
    return std::make_shared<ChainSync>(h.chain, std::move(o));
  }
  uint64_t LastHeight() {
    Block* b = h.chain->GetLastBlock().second;
    return b ? b->Height : 0;
  }
  ChainHarness h;
};

struct ServedStore {
  explicit ServedStore(const Built& b, size_t upTo = SIZE_MAX) {
    store = std::move(*db::leveldb::LevelDB::Open(dir.Sub("served")));
    BlockHeadVO g = b.genesis;
    PutBlock(*store, g);
    for (size_t i = 0; i < b.blocks.size() && i < upTo; ++i) PutBlock(*store, b.blocks[i]);
  }
  utils::testutil::TempDir dir{"chain-sync-served"};
  std::unique_ptr<db::leveldb::LevelDB> store;
};

const Built& Chain40() {
  static const Built b = Build('\x71', 40);
  return b;
}
const Built& Chain250() {
  static const Built b = Build('\x72', 250);
  return b;
}

// ---- loading

// The blocks stored in the syncing node's own store, linked from its genesis.
void StoreLocally(Chain& chain, const Built& b, size_t count, bool linkGenesis = true) {
  BlockHeadVO g = b.genesis;
  if (!linkGenesis) g.BH.Nextblockhash.clear();
  PutBlock(*chain.Stores().main, g, &chain.Cache());
  for (size_t i = 0; i < count; ++i) PutBlock(*chain.Stores().main, b.blocks[i], &chain.Cache());
}

// The state of a chain that imported the first count blocks one by one.
struct Ref {
  uint64_t current = 0, last = 0;
};
Ref Reference(char fill, const Built& b, size_t count) {
  Syncing r(fill, b);
  for (size_t i = 0; i < count; ++i) EXPECT_TRUE(r.h.chain->AddBlockOther(b.blocks[i]));
  return {r.h.chain->GetCurrentBlock(), r.LastHeight()};
}

TEST(ChainLoad, FollowsTheStoredNextHashesToTheEnd) {
  const Built& b = Chain40();
  const Ref want = Reference('\x71', b, b.blocks.size());
  EXPECT_EQ(want.current, b.current);
  Syncing s('\x71', b);
  StoreLocally(*s.h.chain, b, b.blocks.size());
  auto sync = s.Make(std::make_shared<ServedNet>());
  LogCapture log;
  ASSERT_TRUE(sync->LoadBlockChain());
  EXPECT_EQ(s.LastHeight(), want.last);
  EXPECT_EQ(s.h.chain->GetCurrentBlock(), want.current);
  EXPECT_EQ(log.Count("Start loading blocks in database"), 1);
  EXPECT_EQ(log.Count("end loading blocks in database"), 1);
}

TEST(ChainLoad, CasesOfTheStoredLinks) {
  const Built& b = Chain40();
  struct Case {
    const char* name;
    size_t stored;       // blocks 2.. stored beside genesis
    bool linkGenesis;    // genesis names block 2
    size_t preImported;  // imported before loading
    uint64_t cutAt;      // 0: no cut block
    size_t wantLoaded;   // blocks 2.. in the chain afterwards
    const char* wantLog;
  };
  const Case cases[] = {
      {"no next hash on the newest block", b.blocks.size(), false, 0, 0, 0, "Starting loading blocks from database, 1,"},
      // Blocks up to 19 are loaded, the cut block 20 is not.
      {"cut block", b.blocks.size(), true, 0, 20, 18, "end loading blocks in database"},
      {"repeat passed over", b.blocks.size(), true, 5, 0, b.blocks.size(), "重复导入区块"},
      {"missing successor", 10, true, 0, 0, 10, "load block for db error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ref want = Reference('\x71', b, c.wantLoaded);
    Syncing s('\x71', b);
    StoreLocally(*s.h.chain, b, c.stored, c.linkGenesis);
    for (size_t i = 0; i < c.preImported; ++i) ASSERT_TRUE(s.h.chain->AddBlockOther(b.blocks[i]));
    cfg::SettingsForTests().CutBlockHeight = c.cutAt;
    cfg::SettingsForTests().CutBlockHash = c.cutAt ? b.blocks[c.cutAt - 2].BH.Hash : std::string();
    auto sync = s.Make(std::make_shared<ServedNet>());
    LogCapture log;
    auto st = sync->LoadBlockChain();
    cfg::SettingsForTests().CutBlockHeight = 0;
    cfg::SettingsForTests().CutBlockHash.clear();
    ASSERT_TRUE(st);
    EXPECT_EQ(s.LastHeight(), want.last);
    EXPECT_EQ(s.h.chain->GetCurrentBlock(), want.current);
    EXPECT_GE(log.Count(c.wantLog), 1);
  }
}

// ---- sync against neighbours

TEST(ChainSyncPass, NoNeighbours) {
  const Built& b = Chain40();
  (void)b;
  Syncing s('\x71', b);
  auto sync = s.Make(std::make_shared<ServedNet>());
  LogCapture log;
  EXPECT_TRUE(sync->FirstDownloadBlock());
  EXPECT_EQ(log.Count("FirstDownloadBlock finish"), 1);
  EXPECT_TRUE(s.h.chain->SyncBlockFinish());
  sync->SyncBlockOnce();
  EXPECT_EQ(log.Count("等待一分钟 start"), 1);
  EXPECT_EQ(log.Count("等待一分钟 end"), 1);
  // The pass holds no lock afterwards.
  EXPECT_TRUE(s.h.chain->SyncBlockLock.try_lock());
  s.h.chain->SyncBlockLock.unlock();
}

TEST(ChainSyncPass, FirstDownloadEndsWhenTheNeighboursNeverAnswer) {
  const Built& b = Chain40();
  Syncing s('\x71', b);
  auto net = std::make_shared<ServedNet>();
  // Above the chain, but every block question goes unanswered (a timeout);
  // past 40 questions a plain failure, so a loop that never ends fails here.
  std::atomic<int> asked{0};
  net->logic.push_back(Node{.addr = std::string(32, 'a'), .height = s.h.chain->GetCurrentBlock() + 5});
  net->logic[0].answer[cfg::MSGID_getBlockHeadVO] = [&](std::string_view) -> std::optional<std::string> {
    if (++asked > 40) return std::string("\x0a");
    return std::nullopt;
  };
  auto sync = s.Make(net);
  LogCapture log;
  auto st = sync->FirstDownloadBlock();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), cfg::ERROR_chain_sync_block_timeout.message());
  // Rounds 1, 3, 5, 7 are checked (no growth after the first), each timeout
  // after a checked round grants one grace round; the ninth round's stall
  // ends the download.
  EXPECT_EQ(log.Count("Which round of synchronization block"), 9);
  EXPECT_EQ(asked.load(), 8);
  EXPECT_TRUE(s.h.chain->SyncBlockFinish());
}

TEST(ChainSyncPass, ANeighbourAtTheSameHeightCausesNoSyncOneAboveDoes) {
  const Built& b = Chain40();
  ServedStore served(b);
  const Ref want = Reference('\x71', b, b.blocks.size());
  for (uint64_t lead : {0, 1}) {
    SCOPED_TRACE(lead);
    Syncing s('\x71', b);
    auto net = std::make_shared<ServedNet>();
    net->logic.push_back(Node{.addr = std::string(32, 'a'),
                              .height = s.h.chain->GetCurrentBlock() + lead,
                              .store = served.store.get()});
    auto sync = s.Make(net);
    sync->SyncBlockOnce();
    EXPECT_EQ(net->Asked(cfg::MSGID_heightBlock), 1);
    EXPECT_EQ(net->Asked(cfg::MSGID_getBlockHeadVO), lead ? 1 : 0);
    EXPECT_EQ(net->Asked(cfg::MSGID_getBlockHeadVOMore), lead ? 1 : 0);
    if (lead) {
      EXPECT_EQ(s.LastHeight(), want.last);
      EXPECT_EQ(s.h.chain->GetCurrentBlock(), b.current);
      EXPECT_TRUE(s.h.chain->SyncBlockFinish());
    }
  }
}

TEST(ChainSyncPass, FirstDownloadInBatchesOfAHundredPastRepeatsRaisingTheHighest) {
  const Built& b = Chain250();
  ServedStore served(b);
  const Ref want = Reference('\x72', b, b.blocks.size());
  Syncing s('\x72', b);
  // Some blocks are imported already; the batches pass over them.
  for (size_t i = 0; i < 30; ++i) ASSERT_TRUE(s.h.chain->AddBlockOther(b.blocks[i]));
  s.h.chain->SetHighestBlock(0);
  auto net = std::make_shared<ServedNet>();
  std::vector<uint64_t> lengths;
  net->logic.push_back(Node{.addr = std::string(32, 'a'), .height = b.current, .store = served.store.get()});
  net->logic[0].answer[cfg::MSGID_getBlockHeadVOMore] = [&](std::string_view req) {
    go_protos::GetBlockHeadVOMoreRequest r;
    EXPECT_TRUE(r.Unmarshal(req));
    lengths.push_back(r.Length);
    return AnswerBlockHeadVOMore(*served.store, req);
  };
  auto sync = s.Make(net);
  LogCapture log;
  ASSERT_TRUE(sync->FirstDownloadBlock());
  EXPECT_EQ(s.LastHeight(), want.last);
  EXPECT_EQ(s.h.chain->GetCurrentBlock(), b.current);
  // 250 blocks after genesis: 100, 100, 50, each batch asked for 100.
  EXPECT_EQ(lengths, (std::vector<uint64_t>{100, 100, 100}));
  // The last batch ended without a next hash: the highest block is its end.
  EXPECT_EQ(s.h.chain->GetHighestBlock(), b.blocks.back().BH.Height);
  EXPECT_EQ(db::GetHighstBlock(db::ProcessStores()), b.blocks.back().BH.Height);
  EXPECT_EQ(log.Count("FirstDownloadBlock finish"), 1);
}

// Every reading of the time moves it on by 61 s: any head sync lasts over
// a minute.
class CreepingClock final : public SyncClock {
 public:
  time_point Now() override { return now_ += std::chrono::seconds(61); }
  bool WaitUntil(time_point deadline, utils::BoundedQueue<bool>* q, std::stop_token) override {
    if (q && q->TryPop()) return true;
    if (deadline > now_) now_ = deadline;
    return false;
  }
  void Sleep(std::chrono::nanoseconds d, std::stop_token) override {
    now_ += std::chrono::duration_cast<time_point::duration>(d);
  }

 private:
  time_point now_{std::chrono::hours(1)};
};

TEST(ChainSyncPass, AHeadSyncOfAMinuteStartsTheVoteAndTheNeighbourQueueRunsPasses) {
  const Built& b = Chain40();
  ServedStore served(b);
  Syncing s('\x71', b);
  auto net = std::make_shared<ServedNet>();
  net->logic.push_back(Node{.addr = std::string(32, 'a'), .height = b.current, .store = served.store.get()});
  auto sync = s.Make(net, std::make_shared<CreepingClock>());
  auto [peers, highest] = sync->Queries().FindRemoteCurrentHeightWithTimeout(1s);
  ASSERT_TRUE(sync->SyncBlockHead(&peers));
  EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] { return sync->Counters().Votes.load() == 1; }));
  // The vote asked the logic nodes for their heights once more.
  EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] { return net->Asked(cfg::MSGID_heightBlock) == 2; }));

  // Each value on the neighbour queue is one pass.
  LogCapture log;
  std::jthread t([&](std::stop_token st) { sync->GoSyncBlock(st); });
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(sync->NeighborSignal().TryPush(true), utils::BoundedQueue<bool>::PushResult::kOk);
    EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] { return log.Count("节点数量:") == i; }));
  }
  t.request_stop();
}

// A batch from block `from` on, asked of the net's first logic node.
Result<std::vector<BlockHeadVO>> BatchFrom(ChainSync& sync, const ServedNet& net, const BlockHeadVO& from) {
  go_protos::GetBlockHeadVOMoreRequest req;
  req.Height = from.BH.Height;
  req.Length = 100;
  req.BHash = from.BH.Hash;
  PeerBlockInfoDESC peers;
  peers.Peers.push_back(std::make_shared<PeerBlockInfo>(PeerBlockInfo{.Addr = net.logic[0].addr, .CurrentHeight = 100}));
  return sync.syncBlockForDBAndNeighborMore(req.Marshal(), &peers);
}

TEST(ChainSyncPass, ALyingPeerChangesNoStoredHead) {
  const Built& b = Chain40();
  ServedStore served(b);
  Syncing s('\x71', b);
  for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(s.h.chain->AddBlockOther(b.blocks[i]));
  const BlockHead keep = *Head(*db::LevelDB, b.blocks[5].BH.Hash);
  struct Case {
    const char* name;
    std::function<void(BlockHeadVO&)> lie;  // applied to block 7 (index 5) and on
  };
  const Case cases[] = {
      {"content changed under the old hash", [](BlockHeadVO& x) { x.BH.Time += 1; }},
      {"signature replaced", [](BlockHeadVO& x) { x.BH.Sign = std::string(64, 'x'); }},
      {"transactions dropped", [](BlockHeadVO& x) { x.Txs.clear(); }},
      {"next hash redirected", [](BlockHeadVO& x) { x.BH.Nextblockhash = std::string(32, 'n'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = std::make_shared<ServedNet>();
    net->logic.push_back(Node{.addr = std::string(32, 'l'), .height = 100, .store = served.store.get()});
    net->logic[0].answer[cfg::MSGID_getBlockHeadVOMore] = [&](std::string_view req) -> std::optional<std::string> {
      go_protos::GetBlockHeadVOMoreRequest r;
      if (!r.Unmarshal(req)) return std::nullopt;
      go_protos::RepeatedBlockHeadAndTxs out;
      for (size_t i = 4; i < 12; ++i) {
        BlockHeadVO x = b.blocks[i];
        if (i >= 5) c.lie(x);
        go_protos::BlockHeadAndTxs one;
        EXPECT_TRUE(one.Unmarshal(*x.Proto()));
        out.Bhat.push_back(std::move(one));
      }
      return out.Marshal();
    };
    auto sync = s.Make(net);
    (void)BatchFrom(*sync, *net, b.blocks[4]);
    auto got = Head(*db::LevelDB, b.blocks[5].BH.Hash);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Time, keep.Time);
    EXPECT_EQ(got->Sign, keep.Sign);
    EXPECT_EQ(got->Nextblockhash, keep.Nextblockhash);
    // Nothing new is stored from a lie, nor linked past the batch.
    for (size_t i = 10; i < 12; ++i) {
      auto later = Head(*db::LevelDB, b.blocks[i].BH.Hash);
      if (!later) continue;
      EXPECT_EQ(later->Time, b.blocks[i].BH.Time);
      EXPECT_EQ(later->Sign, b.blocks[i].BH.Sign);
      EXPECT_NE(later->Nextblockhash, std::string(32, 'n'));
    }
  }
}

// A head stored before heads were checked, a neighbour's content under a
// real block's hash: an honest batch holding that block replaces it.
TEST(ChainSyncPass, AnHonestBatchReplacesAStoredHeadOfAnotherHash) {
  const Built& b = Chain40();
  ServedStore served(b);
  Syncing s('\x71', b);
  for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(s.h.chain->AddBlockOther(b.blocks[i]));
  BlockHead forged = b.blocks[5].BH;
  forged.Time += 1;
  ASSERT_TRUE(db::LevelDB->Set(std::string(cfg::DBKEY_BlockHead) + forged.Hash, *forged.Proto()));
  auto net = std::make_shared<ServedNet>();
  net->logic.push_back(Node{.addr = std::string(32, 'h'), .height = 100, .store = served.store.get()});
  auto sync = s.Make(net);
  auto batch = BatchFrom(*sync, *net, b.blocks[4]);
  ASSERT_TRUE(batch) << batch.error().message();
  auto got = Head(*db::LevelDB, b.blocks[5].BH.Hash);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Time, b.blocks[5].BH.Time);
  EXPECT_EQ(ComputedHash(*got), b.blocks[5].BH.Hash);
  EXPECT_EQ(got->Nextblockhash, b.blocks[6].BH.Hash);
}

TEST(ChainSyncVote, SessionlessNodesShareOneEntryTiesGoHighest) {
  const Built& b = Chain40();
  (void)b;
  struct Case {
    const char* name;
    std::vector<std::pair<std::optional<std::string>, uint64_t>> nodes;
    uint64_t want;
  };
  const Case cases[] = {
      // The two nodes without a session count once: 10 wins over 12 and
      // lowers the highest block the answers raised.
      {"two sessionless and a lower winner", {{std::nullopt, 12}, {std::nullopt, 12}, {"s1", 10}, {"s2", 10}}, 10},
      {"equal counts go to the highest height", {{"s1", 10}, {"s2", 12}}, 12},
      {"a short answer is no answer", {{"s1", 7}, {"short", 0}}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Syncing s('\x71', b);
    auto net = std::make_shared<ServedNet>();
    std::map<AddressNet, std::optional<std::string>> sessions;
    char tag = 'a';
    for (const auto& [session, height] : c.nodes) {
      Node n{.addr = std::string(32, tag++), .height = height, .session = session};
      if (session && *session == "short") {
        n.answer[cfg::MSGID_heightBlock] = [](std::string_view) { return std::optional<std::string>("0123456789"); };
      }
      sessions[n.addr] = session;
      net->logic.push_back(std::move(n));
    }
    SyncOptions o;
    o.Net = net;
    o.Clock = std::make_shared<JumpClock>();
    o.SessionName = [&](const AddressNet& a) { return sessions[a]; };
    auto sync = std::make_shared<ChainSync>(s.h.chain, std::move(o));
    sync->FindBlockHeight();
    EXPECT_EQ(s.h.chain->GetHighestBlock(), c.want);
    EXPECT_EQ(db::GetHighstBlock(db::ProcessStores()), c.want);
  }
}

// ---- the periodic loop on a clock the test steps

// Each wait of the loop is held until the test releases it; a release with
// a value on the queue is a signal, else the deadline is reached.
class StepClock final : public SyncClock {
 public:
  struct Wait {
    time_point now, deadline;
    bool queue = false;
  };
  time_point Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  bool WaitUntil(time_point deadline, utils::BoundedQueue<bool>* q, std::stop_token stop) override {
    std::unique_lock l(mu_);
    waits_.push_back(Wait{now_, deadline, q != nullptr});
    cv_.notify_all();
    cv_.wait(l, stop, [&] { return released_ > 0; });
    if (stop.stop_requested()) return false;
    --released_;
    if (q && q->TryPop()) return true;
    if (deadline > now_) now_ = deadline;
    return false;
  }
  void Sleep(std::chrono::nanoseconds d, std::stop_token) override {
    std::lock_guard l(mu_);
    now_ += std::chrono::duration_cast<time_point::duration>(d);
  }
  // Lets the waiting loop go on and returns its next wait.
  Wait Step() {
    std::unique_lock l(mu_);
    const size_t seen = waits_.size();
    ++released_;
    cv_.notify_all();
    cv_.wait(l, [&] { return waits_.size() > seen; });
    return waits_.back();
  }
  Wait First() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !waits_.empty(); });
    return waits_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_{std::chrono::hours(1)};  // guarded by mu_
  std::vector<Wait> waits_;                // guarded by mu_
  int released_ = 0;                       // guarded by mu_
};

struct Loop {
  explicit Loop(char fill) : s(fill, Opts(fill).t0 + 10) {
    while (s.h.chain->SyncSignal().TryPop()) {
    }
    sync = s.Make(std::make_shared<ServedNet>(), clock);
    sync->Pass = [this] {
      ++passes;
      if (duringPass) duringPass();
    };
    thread = std::jthread([this](std::stop_token st) { sync->GoForkCheck(st); });
    first = clock->First();
  }
  ~Loop() {
    thread.request_stop();
    thread.join();
    while (s.h.chain->SyncSignal().TryPop()) {
    }
  }
  StepClock::Wait Signal() {
    EXPECT_EQ(s.h.chain->SyncSignal().TryPush(true), utils::BoundedQueue<bool>::PushResult::kOk);
    return clock->Step();
  }
  Syncing s;
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::shared_ptr<ChainSync> sync;
  std::atomic<int> passes{0};
  std::function<void()> duringPass;
  StepClock::Wait first;
  std::jthread thread;
};

TEST(ChainSyncLoop, ASignalDuringAPassStartsTheNextPass) {
  Loop l('\x71');
  EXPECT_TRUE(l.first.queue);
  EXPECT_EQ(l.first.deadline - l.first.now, 20s);  // max(5 block times, 20 s)
  bool once = true;
  l.duringPass = [&] {
    if (std::exchange(once, false)) EXPECT_EQ(l.s.h.chain->SyncSignal().TryPush(true), utils::BoundedQueue<bool>::PushResult::kOk);
  };
  auto w = l.Signal();
  EXPECT_EQ(l.passes.load(), 1);
  w = l.clock->Step();  // the signal left during the pass
  EXPECT_EQ(l.passes.load(), 2);
  EXPECT_EQ(w.now, l.first.now);  // no time passed: no tick was needed
}

TEST(ChainSyncLoop, FruitlessPassesIgnoreSignalsAfterAHundredThenGoHourly) {
  Loop l('\x71');
  LogCapture log;
  for (int i = 0; i < 101; ++i) l.Signal();
  EXPECT_EQ(l.passes.load(), 101);
  const int before = log.Count("接收到同步信号");
  auto w = l.Signal();  // the 102nd signal is logged twice and ignored
  EXPECT_EQ(l.passes.load(), 101);
  EXPECT_EQ(log.Count("接收到同步信号"), before + 2);
  EXPECT_TRUE(w.queue);
  // Ticks still pass while the chain does not grow.
  while (l.passes.load() < 200) w = l.clock->Step();
  EXPECT_FALSE(w.queue);
  EXPECT_EQ(w.deadline - w.now, 1h);
  // From 200 on only the hourly timer, one hour after each pass.
  for (int i = 0; i < 2; ++i) {
    w = l.clock->Step();
    EXPECT_EQ(l.passes.load(), 201 + i);
    EXPECT_FALSE(w.queue);
    EXPECT_EQ(w.deadline - w.now, 1h);
  }
}

TEST(ChainSyncLoop, ATickAfterGrowthRunsNoPassAndAGrowingPassResetsTheCount) {
  Loop l('\x71');
  for (int i = 0; i < 101; ++i) l.Signal();
  l.Signal();
  EXPECT_EQ(l.passes.load(), 101);  // ignored from here on
  // Blocks arrived by other means before the tick: no pass.
  l.s.h.chain->SetCurrentBlock(l.s.h.chain->GetCurrentBlock() + 1, "x");
  l.clock->Step();
  EXPECT_EQ(l.passes.load(), 101);
  // A tick's pass that raises the height sets the count back to 0.
  l.duringPass = [&] { l.s.h.chain->SetCurrentBlock(l.s.h.chain->GetCurrentBlock() + 1, "y"); };
  l.clock->Step();
  l.duringPass = nullptr;
  EXPECT_EQ(l.passes.load(), 102);
  l.Signal();
  EXPECT_EQ(l.passes.load(), 103);
}

// ---- repairs

TEST(ChainRepair, ForkCheckOnTheMainChainRelinksNothingAndABusyFlagDoesNothing) {
  const Built& b = Chain40();
  Syncing s('\x71', b);
  for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(s.h.chain->AddBlockOther(b.blocks[i]));
  auto sync = s.Make(std::make_shared<ServedNet>());
  const std::string onMain = b.blocks[2].BH.Hash;
  const auto before = Head(*db::LevelDB, onMain);
  {
    LogCapture log;
    s.h.chain->Parts()->StopSyncBlock.store(1);
    sync->ForkCheck(onMain);
    EXPECT_EQ(log.Text(), "");
  }
  s.h.chain->Parts()->StopSyncBlock.store(0);
  LogCapture log;
  sync->ForkCheck(onMain);
  EXPECT_EQ(log.Count("fork block:"), 1);
  EXPECT_EQ(log.Count("ForkCheck finish!"), 1);
  EXPECT_EQ(s.h.chain->Parts()->StopSyncBlock.load(), 1);
  EXPECT_EQ(Head(*db::LevelDB, onMain)->Nextblockhash, before->Nextblockhash);
}

TEST(ChainRepair, NextHashRepairLinksTheStoredHeadsForwardToTheNeighboursNewest) {
  const Built& b = Chain250();
  ServedStore served(b);
  Syncing s('\x72', b);
  for (size_t i = 0; i < 20; ++i) ASSERT_TRUE(s.h.chain->AddBlockOther(b.blocks[i]));
  const uint64_t counted = s.h.chain->GetCurrentBlock();
  auto net = std::make_shared<ServedNet>();
  net->logic.push_back(Node{.addr = std::string(32, 'a'),
                            .height = 250,
                            .store = served.store.get(),
                            .newest = b.blocks.back().BH.Hash});
  auto sync = s.Make(net);
  {
    // Without a newest head the repair changes nothing.
    auto silent = std::make_shared<ServedNet>();
    silent->logic.push_back(Node{.addr = std::string(32, 'z'), .height = 250, .store = served.store.get()});
    LogCapture log;
    s.Make(silent)->AutoFixBlockNextHash();
    EXPECT_EQ(log.Count("AutoFixBlockNextHash Error:"), 1);
    EXPECT_FALSE(Head(*db::LevelDB, b.blocks.back().BH.Hash));
  }
  LogCapture log;
  sync->AutoFixBlockNextHash();
  // The heights that are multiples of 100 on the way are logged.
  EXPECT_EQ(log.Count("AutoFixBlockNextHash Fixed Height: 200"), 1);
  EXPECT_EQ(log.Count("AutoFixBlockNextHash Fixed Height: 100"), 1);
  // From the counted block the stored next hashes lead to the newest.
  std::string h = **db::LevelDB->Get(HeightIndexKey(counted));
  uint64_t steps = 0;
  for (auto head = Head(*db::LevelDB, h); head && !head->Nextblockhash.empty(); head = Head(*db::LevelDB, h)) {
    h = head->Nextblockhash;
    ++steps;
  }
  EXPECT_EQ(h, b.blocks.back().BH.Hash);
  EXPECT_EQ(steps, b.blocks.back().BH.Height - counted);
}

// A check that finds too few neighbours ahead does not end the watch: the
// other half of a split network may come, answer or pull ahead only later.
// Nor does a restart that fails: the chain still stuck after another wait
// restarts again.
TEST(ChainRepair, RestartWatchNeedsTwoPeersThreeAheadAndWaitsOnForThem) {
  const Built& b = Chain40();
  (void)b;
  using Lead = std::optional<uint64_t>;  // above the chain; none: no answer
  struct Case {
    const char* name;
    bool enabled;
    // Per peer: its lead at the watch's first check, and at the later ones.
    std::vector<std::pair<Lead, Lead>> leads;
    bool wantRestarts;  // and, as each fails, again after another wait
  };
  const Case cases[] = {
      {"off", false, {{5, 5}, {5, 5}}, false},
      {"two peers three ahead", true, {{3, 3}, {3, 3}}, true},
      {"two ahead only", true, {{2, 2}, {2, 2}}, false},
      {"a single peer ahead", true, {{9, 9}, {0, 0}}, false},
      {"the second peer ahead at a later check", true, {{9, 9}, {0, 9}}, true},
      {"the second peer answering at a later check", true, {{9, 9}, {std::nullopt, 9}}, true},
      {"nobody answering, then both ahead", true, {{std::nullopt, 4}, {std::nullopt, 4}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Syncing s('\x71', b);
    s.h.chain->SetSyncBlockFinish(true);
    const uint64_t own = s.h.chain->GetCurrentBlock();
    auto net = std::make_shared<ServedNet>();
    char tag = 'p';
    for (const auto& [first, later] : c.leads) {
      Node n{.addr = std::string(32, tag++)};
      // Asked only by the watch's thread.
      n.answer[cfg::MSGID_heightBlock] = [own, first, later, asked = 0](std::string_view) mutable {
        const Lead lead = asked++ == 0 ? first : later;
        return lead ? std::optional<std::string>(AnswerHeight(own + *lead)) : std::nullopt;
      };
      net->logic.push_back(std::move(n));
    }
    std::atomic<int> restarts{0};
    SyncOptions o;
    o.Net = net;
    o.Clock = std::make_shared<JumpClock>();
    o.Restart = [&]() -> Status {
      ++restarts;
      return std::unexpected(Error("stays"));
    };
    auto sync = std::make_shared<ChainSync>(s.h.chain, std::move(o));
    cfg::SettingsForTests().EnableRestart = c.enabled;
    LogCapture log;
    std::atomic<bool> ended{false};
    std::jthread t([&](std::stop_token st) {
      sync->GoChainRestart(st);
      ended = true;
    });
    const size_t peers = c.leads.size();
    if (!c.enabled) {
      EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] { return ended.load(); }));
    } else if (c.wantRestarts) {
      // A restart that fails leaves the watch waiting on: the second one
      // comes after another wait.
      EXPECT_TRUE(rive2duraz::engine::testing::Eventually([&] { return restarts.load() >= 2; }));
    } else {
      // Checks after the first: the watch waits on, and restarts not.
      EXPECT_TRUE(rive2duraz::engine::testing::Eventually(
          [&] { return net->Asked(cfg::MSGID_heightBlock) >= static_cast<int>(3 * peers); }));
      EXPECT_FALSE(ended.load());
    }
    t.request_stop();
    t.join();
    cfg::SettingsForTests().EnableRestart = false;
    if (c.wantRestarts) {
      EXPECT_GE(restarts.load(), 2);
    } else {
      EXPECT_EQ(restarts.load(), 0);
    }
    if (!c.enabled) EXPECT_EQ(log.Text(), "");
  }
}

TEST(ChainRepair, RestartWatchMarksARebuildWhenTheForkLiesBelowTheSnapshot) {
  const Built& b = Chain250();
  ServedStore served(b);
  struct Case {
    const char* name;
    uint64_t snapshot;  // the saved snapshot's height
    bool rebuild;
  };
  const Case cases[] = {
      {"no snapshot", 0, false},
      {"snapshot below the fork", 5, false},
      {"snapshot above the fork", 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Syncing s('\x72', b);
    for (size_t i = 0; i < 20; ++i) ASSERT_TRUE(s.h.chain->AddBlockOther(b.blocks[i]));
    const uint64_t counted = s.h.chain->GetCurrentBlock();
    ASSERT_TRUE(db::LevelTempDB->Set(std::string(cfg::DBKEY_snapshot_height), utils::Uint64ToBytes(c.snapshot)));
    s.h.chain->SetSyncBlockFinish(true);
    auto net = std::make_shared<ServedNet>();
    for (char tag : {'a', 'b'}) {
      net->logic.push_back(Node{.addr = std::string(32, tag),
                                .height = 250,
                                .store = served.store.get(),
                                .newest = b.blocks.back().BH.Hash});
    }
    std::atomic<int> restarts{0};
    std::optional<std::string> markAtRestart;
    // The first restart ends the watch: a failed restart lets it wait another
    // turn, which the test clock would run at once.
    std::stop_source stopper;
    SyncOptions o;
    o.Net = net;
    o.Clock = std::make_shared<JumpClock>();
    o.Requests.RequestTimeout = 1s;
    o.Restart = [&]() -> Status {
      if (restarts.load() == 0) {
        auto m = db::LevelDB->GetDB();
        std::string v;
        if (m->Get({}, db::leveldb::EncodeKVKey(cfg::DBKEY_rebuild_below_fork), &v).ok()) markAtRestart = v;
      }
      ++restarts;
      stopper.request_stop();
      return std::unexpected(Error("stays"));
    };
    auto sync = std::make_shared<ChainSync>(s.h.chain, std::move(o));
    cfg::SettingsForTests().EnableRestart = true;
    LogCapture log;
    std::thread t([&] { sync->GoChainRestart(stopper.get_token()); });
    t.join();
    EXPECT_EQ(restarts.load(), 1);
    cfg::SettingsForTests().EnableRestart = false;
    // The repair ran and met the chain at its counted block either way.
    EXPECT_EQ(log.Count("AutoFixBlockNextHash Fixed Height: 200"), 1);
    EXPECT_EQ(log.Count("Chain Restart skipped"), 0);
    // On the disk before the restart: the fork's height, for the next
    // start to rebuild below it.
    if (c.rebuild) {
      EXPECT_EQ(markAtRestart, utils::Uint64ToBytes(counted));
    } else {
      EXPECT_EQ(markAtRestart, std::nullopt);
    }
  }
}

// ---- the rebuild below a fork that lies under the snapshot

// Two branches of one genesis, equal up to kRebuildFork: the longer one the
// neighbours hold, the shorter one a node counted and saved its snapshot on.
constexpr uint64_t kRebuildFork = 12;
constexpr char kRebuildDirVar[] = "ZELB_CHAIN_REBUILD_DIR";
constexpr char kRebuildFill = '\x76';

const Built& LongerBranch() {
  static const Built b = Build(kRebuildFill, 30);
  return b;
}
const Built& ShorterBranch() {
  static const Built b = Build(kRebuildFill, 20, kRebuildFork);
  return b;
}

[[noreturn]] void ExitRun(int code) { ::utils::testutil::ExitRemovingTempDirs(code); }

// Both branches, built before a run's node: a harness ending unsets the
// store handles.
struct Branches {
  Branches() {
    (void)LongerBranch();
    (void)ShorterBranch();
  }
};

// A node of its own process over stores in the run's folder, its clock past
// the longer branch.
struct RunNode : Branches {
  explicit RunNode(const std::filesystem::path& stores) : h(Opts(kRebuildFill)) { h.UseStores(stores); }
  void Start() {
    h.Start();
    h.now.store((LongerBranch().blocks.back().BH.Time + 3) * 1'000'000'000);
  }
  std::shared_ptr<ChainSync> Sync(std::shared_ptr<ServedNet> net) {
    SyncOptions o;
    o.Net = std::move(net);
    o.Clock = std::make_shared<JumpClock>();
    o.Requests.RequestTimeout = 1s;
    return std::make_shared<ChainSync>(h.chain, std::move(o));
  }
  // Its counted block and both stores' records, for the parent.
  void Write(const std::filesystem::path& dir, const std::string& name) {
    testutil::WriteDump(dir / (name + ".dump"), *h.main_, *h.state_);
    testutil::WriteList(dir / (name + ".heights"),
                        {std::to_string(h.chain->GetCurrentBlock()), utils::HexEncode(h.chain->GetCurrentBlockHash())});
  }
  ChainHarness h;
};

// A node that imported the longer branch alone.
void CleanRun(const std::filesystem::path& dir) {
  RunNode n(dir / "clean");
  n.Start();
  for (const auto& b : LongerBranch().blocks) {
    if (!n.h.chain->AddBlockOther(b)) ExitRun(3);
  }
  n.Write(dir, "clean");
  ExitRun(0);
}

// The node on the shorter branch: counted and saved above the fork, then
// the repair towards the longer branch's newest block and the restart
// watch's mark; the restart ends the process with nothing written out.
void LoserRun(const std::filesystem::path& dir) {
  const Built& a = LongerBranch();
  RunNode n(dir / "loser");
  n.Start();
  for (const auto& b : ShorterBranch().blocks) {
    if (!n.h.chain->AddBlockOther(b)) ExitRun(3);
  }
  auto& wm = n.h.chain->WorkMode();
  wm.GetLock();
  auto saved = snapshot::Save(n.h.chain->Stores(), n.h.chain->GetCurrentBlock());
  wm.BackLock();
  if (!saved || snapshot::Height(n.h.Stores()) <= kRebuildFork + 2) ExitRun(4);
  ServedStore served(a);
  auto net = std::make_shared<ServedNet>();
  net->logic.push_back(Node{.addr = std::string(32, 'a'),
                            .height = a.blocks.back().BH.Height,
                            .store = served.store.get(),
                            .newest = a.blocks.back().BH.Hash});
  const auto met = n.Sync(net)->AutoFixBlockNextHash();
  if (met != kRebuildFork) ExitRun(5);
  if (!MarkRebuildBelowFork(n.h.Stores(), *met)) ExitRun(6);
  ExitRun(0);
}

// The restarted node: rebuilt before its chain is made, then started at
// the genesis and loaded along its stored links. A rebuild marked again, as
// a start killed part-way leaves it, rebuilds again alike.
void RebuildRun(const std::filesystem::path& dir) {
  RunNode n(dir / "loser");
  n.h.chain.reset();
  for (int round = 0; round < 2; ++round) {
    auto r = RebuildBelowForkIfMarked(n.h.Stores());
    if (!r || *r != kRebuildFork) ExitRun(3);
    if (round == 0 && !MarkRebuildBelowFork(n.h.Stores(), kRebuildFork)) ExitRun(4);
  }
  if (auto r = RebuildBelowForkIfMarked(n.h.Stores()); !r || *r) ExitRun(5);
  if (snapshot::Height(n.h.Stores()) != 0) ExitRun(6);
  n.h.chain = n.h.MakeChain();
  n.Start();
  if (!n.Sync(std::make_shared<ServedNet>())->LoadBlockChain()) ExitRun(7);
  n.Write(dir, "rebuilt");
  ExitRun(0);
}

TEST(ChainRebuild, ANodeSavedAboveTheForkRebuildsFromTheGenesisOntoTheLongerBranch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The children run this body again: they find the folder the parent made.
  testutil::ProcessFolder folder(kRebuildDirVar, "chain-rebuild");
  const std::filesystem::path& dir = folder.path();
  EXPECT_EXIT(CleanRun(dir), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(LoserRun(dir), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(RebuildRun(dir), testing::ExitedWithCode(0), "");

  // The same counted block as the clean node, near the longer branch's end.
  const auto clean = testutil::ReadList(dir / "clean.heights");
  const auto rebuilt = testutil::ReadList(dir / "rebuilt.heights");
  ASSERT_EQ(clean.size(), 2u);
  EXPECT_EQ(rebuilt, clean);
  EXPECT_GE(std::stoull(clean[0]), LongerBranch().blocks.back().BH.Height - 2);
  // Record for record the clean node's stores, but for the shorter branch's
  // own blocks: still stored, their transactions not imported.
  auto want = testutil::ReadDump(dir / "clean.dump");
  auto got = testutil::ReadDump(dir / "rebuilt.dump");
  std::set<std::string> longer;
  for (const auto& b : LongerBranch().blocks) {
    for (const auto& tx : b.Txs) longer.insert(tx->GetHash());
  }
  size_t own = 0;
  for (const auto& b : ShorterBranch().blocks) {
    if (b.BH.Height <= kRebuildFork) continue;
    std::vector<std::string> keys = {std::string(cfg::DBKEY_BlockHead) + b.BH.Hash};
    for (const auto& tx : b.Txs) {
      if (longer.contains(tx->GetHash())) continue;
      keys.push_back(std::string(cfg::DBKEY_Block_tx) + tx->GetHash());
      keys.push_back(std::string(cfg::DB_PRE_Tx_Not_Import) + tx->GetHash());
    }
    for (const auto& k : keys) {
      EXPECT_EQ(got.first.erase(db::leveldb::EncodeKVKey(k)), 1u) << utils::HexEncode(k);
      ++own;
    }
  }
  EXPECT_GT(own, 20u);
  testutil::ExpectSame(want.first, got.first, "main store");
  testutil::ExpectSame(want.second, got.second, "state store");
}

TEST(ChainRepair, RestartWatchActsAfterItsSetTimeWithoutGrowth) {
  const Built& b = Chain40();
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> check, after;
    std::chrono::nanoseconds want;  // from the watch's start to the restart
  };
  const Case cases[] = {
      {"block times", std::nullopt, std::nullopt, 1800s},
      {"set", 3s, 20s, 20s},
      {"a check past the time", 30s, 20s, 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Syncing s('\x71', b);
    s.h.chain->SetSyncBlockFinish(true);
    auto net = std::make_shared<ServedNet>();
    for (char tag : {'p', 'q'}) {
      net->logic.push_back(Node{.addr = std::string(32, tag), .height = s.h.chain->GetCurrentBlock() + 5});
    }
    auto clock = std::make_shared<JumpClock>();
    const auto start = clock->Now();
    std::atomic<int64_t> at{-1};
    std::stop_source stopper;  // the first restart ends the watch, as above
    SyncOptions o;
    o.Net = net;
    o.Clock = clock;
    o.RestartCheck = c.check;
    o.RestartAfter = c.after;
    o.Restart = [&]() -> Status {
      at.store((clock->Now() - start).count());
      stopper.request_stop();
      return std::unexpected(Error("stays"));
    };
    auto sync = std::make_shared<ChainSync>(s.h.chain, std::move(o));
    cfg::SettingsForTests().EnableRestart = true;
    std::thread t([&] { sync->GoChainRestart(stopper.get_token()); });
    t.join();
    cfg::SettingsForTests().EnableRestart = false;
    EXPECT_EQ(std::chrono::nanoseconds(at.load()), c.want);
  }
}

TEST(ChainTxIndex, SaveTxToBlockHeadIndexesEveryTransaction) {
  const Built& b = Chain40();
  Syncing s('\x71', b);
  BlockHeadVO blk = b.blocks[0];
  ASSERT_FALSE(blk.Txs.empty());
  ASSERT_TRUE(SaveTxToBlockHead(s.h.Stores(), blk));
  for (const auto& tx : blk.Txs) {
    auto r = db::LevelTempDB->Get(std::string(cfg::DBKEY_tx_blockhash) + tx->GetHash());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, blk.BH.Hash);
  }
}

// The imported blocks [from, to) as one RepeatedBlockHeadAndTxs record.
std::string BlocksRecord(const ChainHarness& h, size_t from, size_t to) {
  go_protos::RepeatedBlockHeadAndTxs all;
  for (size_t i = from; i < to && i < h.imported.size(); ++i) {
    go_protos::BlockHeadAndTxs one;
    EXPECT_TRUE(one.Unmarshal(*h.imported[i].Proto()));
    all.Bhat.push_back(std::move(one));
  }
  return all.Marshal();
}

// The chain host's process test asks for a genesis and blocks built here
// (by witnesses no host holds, so the hosts only follow them): with
// ZELB_CHAIN_HOST_DATA naming a folder, "genesis.bin" and "blocks.bin" are
// written there, timed to end just before now, with the rewards the hosts'
// own production rules expect.
TEST(ChainHostData, WritesAGenesisAndBlocksWhenAsked) {
  const char* dir = std::getenv("ZELB_CHAIN_HOST_DATA");
  if (!dir) GTEST_SKIP() << "only for the chain host's process test";
  const char* count = std::getenv("ZELB_CHAIN_HOST_BLOCKS");
  const int n = count ? std::atoi(count) : 250;
  HarnessOptions o = Opts('\x73');
  o.t0 = static_cast<int64_t>(std::time(nullptr)) - n - 40;
  o.realProduction = true;
  ChainHarness h(o);
  h.Start();
  for (int i = 0; i < n; ++i) {
    std::vector<TxItrPtr> txs;
    if (i % 2 == 0) txs.push_back(h.Pay(i % 4, 100 + i, h.users[(i + 1) % 4].addr));
    ASSERT_TRUE(h.ImportNext(txs));
  }
  std::ofstream(std::string(dir) + "/genesis.bin", std::ios::binary) << *h.genesis.Proto();
  std::ofstream(std::string(dir) + "/blocks.bin", std::ios::binary) << BlocksRecord(h, 0, h.imported.size());
  std::ofstream(std::string(dir) + "/expected.txt") << h.chain->GetCurrentBlock() << " "
                                                    << utils::HexEncode(h.chain->GetCurrentBlockHash()) << "\n";
}

// For the partitioned halves: ZELB_CHAIN_HOST_BRANCH names the files'
// common start P; the genesis of time ZELB_CHAIN_HOST_T0 and
// ZELB_CHAIN_HOST_BLOCKS blocks on it, the same in every run up to height
// ZELB_CHAIN_HOST_FORK, then with the payments of the branch
// ZELB_CHAIN_HOST_BRANCH_TAG ("a" or another). Written: P.genesis.bin,
// P.bin (all blocks), P.upto.bin (the blocks up to the fork height) and
// P.txt ("counted height, its hash, the hash at the fork height").
TEST(ChainHostData, WritesABranchWhenAsked) {
  const char* out = std::getenv("ZELB_CHAIN_HOST_BRANCH");
  const char* count = std::getenv("ZELB_CHAIN_HOST_BLOCKS");
  const char* fork = std::getenv("ZELB_CHAIN_HOST_FORK");
  const char* tag = std::getenv("ZELB_CHAIN_HOST_BRANCH_TAG");
  const char* t0 = std::getenv("ZELB_CHAIN_HOST_T0");
  if (!out || !count || !fork || !tag || !t0) GTEST_SKIP() << "only for the chain host's process test";
  const int n = std::atoi(count);
  const uint64_t k = std::strtoull(fork, nullptr, 10);
  ASSERT_GT(k, 1u);
  ASSERT_GT(static_cast<uint64_t>(n) + 1, k);
  const bool a = std::string_view(tag) == "a";
  HarnessOptions o = Opts('\x74');
  o.t0 = std::atoll(t0);
  o.realProduction = true;
  ChainHarness h(o);
  h.Start();
  size_t upto = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t height = static_cast<uint64_t>(i) + 2;
    std::vector<TxItrPtr> txs;
    if (height <= k || a) {
      if (i % 2 == 0) txs.push_back(h.Pay(i % 4, 100 + i, h.users[(i + 1) % 4].addr));
    } else {
      // Every block of the other branch pays, so none equals the first's.
      txs.push_back(h.Pay(i % 4, 7000 + i, h.users[(i + 2) % 4].addr));
    }
    ASSERT_TRUE(h.ImportNext(txs));
    if (height == k) upto = h.imported.size();
  }
  ASSERT_EQ(h.imported[upto - 1].BH.Height, k);
  const std::string p(out);
  std::ofstream(p + ".genesis.bin", std::ios::binary) << *h.genesis.Proto();
  std::ofstream(p + ".bin", std::ios::binary) << BlocksRecord(h, 0, h.imported.size());
  std::ofstream(p + ".upto.bin", std::ios::binary) << BlocksRecord(h, 0, upto);
  std::ofstream(p + ".txt") << h.chain->GetCurrentBlock() << " " << utils::HexEncode(h.chain->GetCurrentBlockHash())
                            << " " << utils::HexEncode(h.imported[upto - 1].BH.Hash) << "\n";
}

// For the hosts that are the witnesses: ZELB_CHAIN_HOST_WITNESSES names a
// JSON list of {"conf", "pwd", "imPwd"}; each host's key store is made in
// its folder as the host makes it, and "witness_genesis.bin" (in the folder
// of ZELB_CHAIN_HOST_DATA) elects their coinbases, its time
// ZELB_CHAIN_HOST_START seconds from now. The keys never leave the stores.
TEST(ChainHostData, WritesWitnessKeyStoresAndTheirGenesisWhenAsked) {
  const char* dir = std::getenv("ZELB_CHAIN_HOST_DATA");
  const char* list = std::getenv("ZELB_CHAIN_HOST_WITNESSES");
  if (!dir || !list) GTEST_SKIP() << "only for the chain host's process test";
  const char* start = std::getenv("ZELB_CHAIN_HOST_START");
  std::ifstream in(list);
  const auto hosts = nlohmann::json::parse(in);
  GenesisOptions g;
  for (const auto& host : hosts) {
    const std::string conf = host.at("conf"), pwd = host.at("pwd"), imPwd = host.at("imPwd");
    std::filesystem::create_directories(conf);
    auto ks = zelbsdk::keystore::NewKstore((std::filesystem::path(conf) / "wallet.bin").string(),
                                           cfg::AddrPreOrDefault(), pwd, imPwd);
    ASSERT_TRUE(ks) << ks.error().message();
    auto store = ks->Wallet->GetKeystore(0);
    ASSERT_TRUE(store);
    auto coins = (*store)->GetCoinAddrAll();
    ASSERT_FALSE(coins.empty());
    auto keys = coins.front()->DecryptPrkPuk(pwd);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->prk.size(), 64u);
    g.Witnesses.push_back({.Prk = keys->prk, .Name = "host-" + std::to_string(g.Witnesses.size()), .Rate = 10});
  }
  g.Time = static_cast<int64_t>(std::time(nullptr)) + (start ? std::atoi(start) : 10);
  auto genesis = BuildGenesisBlock(g);
  ASSERT_TRUE(genesis) << genesis.error().message();
  std::ofstream(std::string(dir) + "/witness_genesis.bin", std::ios::binary) << *genesis->Proto();
}

// For a host fed doctored blocks: ZELB_CHAIN_HOST_FORGE names the folder of
// "blocks.bin"; written there, "forged.bin" holds two doctored copies of
// its first block, then all of it: one naming a witness whose address
// prefix is the text of ZELB_CHAIN_HOST_FORGE_PREFIX (hashed afresh), one
// with a later time under the real hash.
TEST(ChainHostData, ForgesBlocksWhenAsked) {
  const char* dir = std::getenv("ZELB_CHAIN_HOST_FORGE");
  const char* prefix = std::getenv("ZELB_CHAIN_HOST_FORGE_PREFIX");
  if (!dir || !prefix) GTEST_SKIP() << "only for the chain host's process test";
  std::ifstream in(std::string(dir) + "/blocks.bin", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  go_protos::RepeatedBlockHeadAndTxs all;
  ASSERT_TRUE(all.Unmarshal(bytes));
  ASSERT_FALSE(all.Bhat.empty());
  ASSERT_TRUE(all.Bhat.front().Bh);
  const BlockHead real = BlockHeadFromProto(*all.Bhat.front().Bh);
  const std::string pre(prefix);
  ASSERT_LT(pre.size(), 256u);
  BlockHead named = real;
  named.Witness = AddressCoin(pre + real.Witness.Data() + std::string(4, '\x01') + static_cast<char>(pre.size()));
  ASSERT_EQ(named.Witness.GetPre(), pre);
  named.Hash.clear();
  named.BuildBlockHash();
  BlockHead later = real;
  later.Time += 1;
  go_protos::RepeatedBlockHeadAndTxs out;
  for (const BlockHead* h : {&named, &later}) {
    go_protos::BlockHeadAndTxs one = all.Bhat.front();
    one.Bh = h->ToProto();
    out.Bhat.push_back(std::move(one));
  }
  for (auto& one : all.Bhat) out.Bhat.push_back(std::move(one));
  std::ofstream(std::string(dir) + "/forged.bin", std::ios::binary) << out.Marshal();
}

// The stored heads of a main store folder, by the hash they are stored
// under.
std::vector<std::pair<std::string, BlockHead>> StoredHeads(db::leveldb::LevelDB& store) {
  std::vector<std::pair<std::string, BlockHead>> out;
  auto heads = store.WrapLevelDBPrekeyRange(cfg::DBKEY_BlockHead);
  EXPECT_TRUE(heads) << heads.error().message();
  if (!heads) return out;
  for (const auto& [stored, value] : *heads) {
    auto key = db::leveldb::DecodeKVKey(stored);
    go_protos::BlockHead p;
    if (!key || !value || !p.Unmarshal(*value)) {
      ADD_FAILURE() << "undecodable head " << utils::HexEncode(stored);
      continue;
    }
    out.emplace_back(key->substr(cfg::DBKEY_BlockHead.size()), BlockHeadFromProto(p));
  }
  return out;
}

std::string RecomputedHash(BlockHead bh) {
  bh.Hash.clear();
  bh.BuildBlockHash();
  return bh.Hash;
}

// For the lying host: ZELB_CHAIN_HOST_TAMPER names its main store (the host
// stopped). Every stored head of heights 2 to 100 gets a later time under
// its own key and with its own hash field, so what the host serves there no
// longer hashes to the hash it is asked and answered by. Their number is
// written to the file ZELB_CHAIN_HOST_CHECK_OUT.
TEST(ChainHostData, TampersAStoreWhenAsked) {
  const char* dir = std::getenv("ZELB_CHAIN_HOST_TAMPER");
  const char* out = std::getenv("ZELB_CHAIN_HOST_CHECK_OUT");
  if (!dir || !out) GTEST_SKIP() << "only for the chain host's process test";
  auto store = db::leveldb::LevelDB::Open(dir);
  ASSERT_TRUE(store) << store.error().message();
  int changed = 0;
  for (auto& [hash, bh] : StoredHeads(**store)) {
    if (bh.Height < 2 || bh.Height > 100) continue;
    ASSERT_EQ(RecomputedHash(bh), hash) << "height " << bh.Height;
    bh.Time += 1;
    bh.Hash = hash;
    auto bytes = bh.Proto();
    ASSERT_TRUE(bytes);
    ASSERT_TRUE((*store)->Set(std::string(cfg::DBKEY_BlockHead) + hash, *bytes));
    ++changed;
  }
  ASSERT_EQ(changed, 99);
  ASSERT_TRUE((*store)->StoreSnap({}, db::leveldb::Emptying::AfterSuccess));
  std::ofstream(out) << changed << "\n";
}

// ZELB_CHAIN_HOST_CHECK names a main store (its host stopped): every stored
// head hashes to the key it is stored under. Their number is written to the
// file ZELB_CHAIN_HOST_CHECK_OUT.
TEST(ChainHostData, ChecksAStoreWhenAsked) {
  const char* dir = std::getenv("ZELB_CHAIN_HOST_CHECK");
  const char* out = std::getenv("ZELB_CHAIN_HOST_CHECK_OUT");
  if (!dir || !out) GTEST_SKIP() << "only for the chain host's process test";
  auto store = db::leveldb::LevelDB::Open(dir);
  ASSERT_TRUE(store) << store.error().message();
  const auto heads = StoredHeads(**store);
  for (const auto& [hash, bh] : heads) {
    EXPECT_EQ(RecomputedHash(bh), hash) << "height " << bh.Height << " stored under " << utils::HexEncode(hash);
  }
  std::ofstream(out) << heads.size() << "\n";
}

}  // namespace
}  // namespace chain_sync_test
}  // namespace zelb_chain::mining
