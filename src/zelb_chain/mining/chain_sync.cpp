/*
 * Keeps a node's chain level with its neighbours: it replays blocks already in the store, fetches
 * the ones that follow, and repairs next-block links after a fork. A sync pass starts from the
 * newest block the schedule holds, walks next hashes in batches, and has every batch checked and
 * stored before its blocks are imported. The passes and the first download exclude each other
 * through the chain's SyncBlockLock, while the witness schedule is touched under the work-mode
 * lock. A separate watch restarts a chain that stands still. For a fork below the snapshot it
 * leaves a mark in the main store, from which the stores are rebuilt.
 */
#include "zelb_chain/mining/chain_sync.h"

#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "rive2duraz/engine/log.h"
#include "utils/codec.h"
#include "utils/hex.h"
#include "utils/task_pool.h"
#include "zelb_chain/config/config.h"
#include "zelb_chain/config/db_keys.h"
#include "zelb_chain/config/msgid.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/ledger/balance_history.h"
#include "zelb_chain/mining/ledger/balance_manager.h"
#include "zelb_chain/mining/restart/restart.h"
#include "zelb_chain/mining/snapshot/snapshot.h"
#include "zelb_chain/mining/gate/tx_check.h"
#include "zelb_chain/mining/pool/tx_address_bind.h"
#include "zelb_chain/mining/tx/stored_head.h"
#include "zelb_chain/mining/token/token.h"
#include "zelb_chain/mining/tx/tx_cache.h"
#include "zelb_chain/mining/tx/tx_load.h"
#include "zelb_chain/mining/witness/witness_backup.h"
#include "zelb_chain/protos/go_protos/getblockheadvomorerequest.pb.h"

namespace zelb_chain::mining {
namespace {

namespace cfg = zelb_chain::config;
using rive2duraz::engine::Log;
using namespace std::chrono_literals;

// Blocks asked for in one request. A shorter reply does no harm, because the next request starts
// from the last block taken and not from a height computed with this length.
constexpr uint64_t kSyncBatchLength = 100;

// The clock used when the options bring none. It is steady, so a change of the system's wall clock
// moves no deadline.
class SyncSteadyClock final : public SyncClock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  // True means that an entry was taken from the queue, whatever its value; NoticeLoadBlockForDB
  // pushes false and still wakes the waiter. False stands for both a passed deadline and a stop,
  // so the loops test the stop token after every wait.
  bool WaitUntil(time_point deadline, utils::BoundedQueue<bool>* q, std::stop_token stop) override {
    const auto left = deadline - Now();
    if (!q) {
      if (left > 0ns) utils::SleepFor(stop, left);
      return false;
    }
    // With the deadline already past, a signal that is waiting is still taken, without blocking.
    if (left <= 0ns) return q->TryPop().has_value();
    return q->PopFor(left, stop).has_value();
  }
  void Sleep(std::chrono::nanoseconds d, std::stop_token stop) override { utils::SleepFor(stop, d); }
};

// Errors are compared by their text, so two errors of different origin with the same message count
// as the same one.
bool SyncSameText(const Error& e, const Error& want) { return e.message() == want.message(); }

// The overlay's reply timeout and the chain's empty-answer timeout share
// their texts with the chain's values; either means "try again later".
bool SyncIsTimeout(const Error& e) {
  return SyncSameText(e, cfg::ERROR_chain_sync_block_timeout) || SyncSameText(e, cfg::ERROR_wait_msg_timeout);
}

// Share of the machine's memory in use, in percent; 0 when unreadable.
double SyncSystemMemoryPercent() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t v = 0, total = 0, avail = 0;
  std::string unit;
  while (in >> key >> v) {
    // Takes the unit and the line end; otherwise the unit would be read as the next key and the
    // loop would end there.
    std::getline(in, unit);
    if (key == "MemTotal:") total = v;
    if (key == "MemAvailable:") avail = v;
  }
  // The subtraction is unsigned and would wrap if more were available than the total. With a total
  // of 16000 and 4000 available the result is 75.
  if (total == 0 || avail > total) return 0;
  return 100.0 * static_cast<double>(total - avail) / static_cast<double>(total);
}

// The process's resident memory in bytes; 0 when unreadable.
uint64_t SyncProcessRssBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives this value in kB after the six characters of the label: 2048 becomes
    // 2097152 bytes.
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream s(line.substr(6));
      uint64_t kb = 0;
      s >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

std::string SyncHex(std::string_view b) { return utils::HexEncode(b); }

// Writes a head whose stored content stays, with a new next-block hash,
// through the head cache.
Status SyncStoreNext(const Chain& chain, BlockHead head, const std::string& next) {
  // The head is a copy, so the caller's keeps its old next hash. It is encoded before the cache is
  // touched: a head that cannot be encoded changes neither cache nor store. The callers commit the
  // main store afterwards.
  head.Nextblockhash = next;
  auto bs = head.Proto();
  if (!bs) return std::unexpected(bs.error());
  std::string key(cfg::DBKEY_BlockHead);
  key += head.Hash;
  chain.Cache().FlashBlockHeadCache(key, std::make_shared<const BlockHead>(head));
  db::leveldb::LevelDB* store = chain.Stores().main;
  if (!store) return std::unexpected(db::kErrStoreNotOpen);
  return store->SetValue(key, std::move(*bs));
}

// A head that is missing and one that cannot be read both give nullopt. An empty stored hash is
// filled from the lookup key, since callers build keys and comparisons from head.Hash.
std::optional<BlockHead> SyncStoredHead(const db::Stores& stores, std::string_view hash) {
  auto h = db::LoadBlockHeadByHash(stores, hash);
  if (!h) return std::nullopt;
  BlockHead head = BlockHeadFromProto(std::move(*h));
  if (head.Hash.empty()) head.Hash = std::string(hash);
  return head;
}

// The producers' and senders' signatures of a batch verified side by side,
// so the one-by-one checks after and the import find them verified.
void SyncPreverify(Chain& chain, std::vector<BlockHeadVO>& batch) {
  // Nothing is decided here and no result is returned: a bad signature is refused by the later
  // check of its block. Leaving the step out on a single core therefore costs no correctness.
  if (ChainCpuCount() < 2) return;
  std::vector<ChainSignCheck> checks;
  for (const auto& b : batch) {
    if (chain.WitnessBackup) {
      // A producer whose key is not found here is passed over; VerifiedHead still judges its
      // block.
      if (auto puk = chain.WitnessBackup->WitnessPuk(b.BH.Witness)) {
        checks.push_back({*puk, b.BH.Serialize(), b.BH.Sign});
      }
    }
    for (const auto& tx : b.Txs) {
      auto* t = dynamic_cast<TxBase*>(tx.get());
      if (!t) continue;
      for (uint64_t i = 0; i < t->Vin.size(); ++i) {
        if (auto m = t->GetWaitSign(i)) checks.push_back({t->Vin[i].Puk, std::move(*m), t->Vin[i].Sign});
      }
    }
  }
  PreverifyChainSigns(checks);
}

}  // namespace

// Never blocks: when the queue is full the notice is dropped, as the entries already there will
// wake the fork check. The pushed value carries no meaning.
void NoticeLoadBlockForDB(Chain& chain) {
  if (chain.SyncSignal().TryPush(false) == utils::BoundedQueue<bool>::PushResult::kOk) Log().Info("Put in sync queue");
}

std::shared_ptr<SyncClock> RealSyncClock() { return std::make_shared<SyncSteadyClock>(); }

// The height follows the prefix as plain decimal digits without padding, so keys do not sort by
// height: 120 comes before 20. Use them for exact lookups, not for range walks.
std::string HeightIndexKey(uint64_t height) {
  std::string k(cfg::BlockHeight);
  k += std::to_string(height);
  return k;
}

// The parameter is moved into options_ first, so the clock and the neighbours must be built from
// the member. This holds only while options_ is declared before them in the class.
ChainSync::ChainSync(std::shared_ptr<Chain> chain, SyncOptions options)
    : chain_(std::move(chain)),
      options_(std::move(options)),
      clock_(options_.Clock ? options_.Clock : RealSyncClock()),
      neighbors_(options_.Net, options_.Requests) {}

// Raises the highest height and never lowers it, even when several threads report at once: a
// failed exchange reloads the current value and the comparison is made again.
void ChainSync::raiseHighest(uint64_t h) {
  uint64_t cur = chain_->HighestBlock.load();
  while (cur < h && !chain_->HighestBlock.compare_exchange_weak(cur, h)) {
  }
  // After a successful exchange cur still holds the old value, so this test tells whether this
  // call did the raising. From 90 to 100, cur stays 90 and 100 is saved; if another thread had
  // reached 110, cur is 110 and nothing is written.
  if (cur < h) (void)db::SaveHighstBlock(chain_->Stores(), h);
}

// Unlike raiseHighest this also lowers the height, which the vote in FindBlockHeight needs when a
// single neighbour claimed too much.
void ChainSync::setHighest(uint64_t h) {
  chain_->HighestBlock.exchange(h);
  (void)db::SaveHighstBlock(chain_->Stores(), h);
}

// ---- loading

Status ChainSync::LoadBlockChain() {
  // Starts at the last block the chain holds and follows next hashes through the store. An empty
  // chain is a success with nothing to do. An error comes back only when that last block cannot be
  // read; a later block that fails to load or import just ends the walk, and the sync goes on from
  // there.
  Log().Info("Start loading blocks in database");
  const uint64_t stored = db::GetHighstBlock(chain_->Stores());
  if (forks().GetLongChain()) setHighest(stored);
  Block* last = chain_->GetLastBlock().second;
  if (!last) return {};
  auto bhvo = loadBlockForDB(chain_->Stores(), &chain_->Cache(), last->Id);
  if (!bhvo) return std::unexpected(bhvo.error());
  Log().Info("Starting loading blocks from database, {},{},{}", bhvo->BH.Height, bhvo->BH.GroupHeight,
             SyncHex(bhvo->BH.Hash));
  std::string h = bhvo->BH.Nextblockhash;
  std::optional<BlockHeadVO> r;
  while (!h.empty()) {
    // Under memory pressure freed heap pages go back to the system and the load pauses for a
    // second; it then continues whether or not that helped. The empty stop token means the pause
    // cannot be cut short.
    if (SyncSystemMemoryPercent() > 90) {
      malloc_trim(0);
      clock_->Sleep(1s, {});
    }
    // The load ends before the configured cut block, not after it: with a cut height of 500 it
    // stops once block 499 is loaded and names the cut hash as its next.
    if (r && cfg::Settings().CutBlockHeight == r->BH.Height + 1 && r->BH.Nextblockhash == cfg::Settings().CutBlockHash) break;
    r = deepCycleLoadBlock(h);
    if (!r || r->BH.Nextblockhash.empty()) break;
    h = r->BH.Nextblockhash;
  }
  Log().Info("end loading blocks in database");
  return {};
}

// nullopt tells LoadBlockChain to stop: the block could not be read, its import was refused, or it
// has no next hash. In the last case the block itself was still imported. A repeated import counts
// as success, so the walk can pass over blocks the chain already has.
std::optional<BlockHeadVO> ChainSync::deepCycleLoadBlock(std::string hash) {
  // The settings may replace a block, found by its hash in hex, with a list of others. The load
  // then continues with the block after the last one accepted; if none was accepted, the original
  // hash is loaded as usual.
  if (auto it = cfg::Settings().BlockHashsMap.find(SyncHex(hash)); it != cfg::Settings().BlockHashsMap.end()) {
    auto [peers, highest] = neighbors_.FindRemoteCurrentHeightWithTimeout(options_.HeightTimeout);
    if (auto r = testLoadBlock(it->second, &peers)) hash = r->BH.Nextblockhash;
  }
  auto b = loadBlockForDB(chain_->Stores(), &chain_->Cache(), hash);
  if (!b) {
    Log().Info("load block for db error:{}", b.error().message());
    return std::nullopt;
  }
  if (auto st = chain_->AddBlockOther(*b); !st && !SyncSameText(st.error(), ERROR_repeat_import_block)) {
    Log().Info("add block error:{}", st.error().message());
    return std::nullopt;
  }
  if (b->BH.Nextblockhash.empty()) {
    Log().Info("load block next blockhash nil");
    return std::nullopt;
  }
  return std::move(*b);
}

// Tries each hash in turn, from the store first and then from the neighbours, and returns the last
// block accepted. Without peers only the store is asked. A hash that fails is skipped and does not
// end the list.
std::optional<BlockHeadVO> ChainSync::testLoadBlock(const std::vector<std::string>& hashes, PeerBlockInfoDESC* peers) {
  Log().Info("start testLoadBlock---------------------------");
  std::optional<BlockHeadVO> out;
  for (const auto& h : hashes) {
    auto b = loadBlockForDB(chain_->Stores(), &chain_->Cache(), h);
    if (!b) {
      Log().Warn("find next block from db error:{}", b.error().message());
      if (!peers) continue;
      auto f = neighbors_.FindBlockForNeighbor(h, peers);
      if (!f || !*f) {
        Log().Error("find next block from neighbor error:{}",
                    f ? cfg::ERROR_chain_sysn_block_fail.message() : f.error().message());
        continue;
      }
      b = std::move(**f);
    }
    // A repeated import is not accepted here, in contrast to deepCycleLoadBlock, so a list of
    // blocks the chain already holds yields nullopt.
    if (chain_->AddBlockOther(*b)) out = std::move(*b);
  }
  Log().Info("end testLoadBlock---------------------------");
  return out;
}

// ---- the loops

void ChainSync::GoForkCheck(std::stop_token stop) {
  // Five block times, but at least 20 seconds: a block time of 10 seconds gives 50, one of 1
  // second gives 20.
  const auto interval = std::max<std::chrono::nanoseconds>(5 * cfg::Settings().Mining_block_time, 20s);
  auto now = clock_->Now();
  auto tick = now + interval;
  auto hour = now + 1h;
  uint64_t fruitless = 0;
  while (!stop.stop_requested()) {
    const uint64_t b = chain_->GetCurrentBlock();
    // After 200 passes in a row without a new block the loop slows down to one pass an hour. No
    // queue is handed to the wait, so signals cannot shorten it.
    if (fruitless >= 200) {
      clock_->WaitUntil(hour, nullptr, stop);
      if (stop.stop_requested()) return;
    } else {
      const bool signal = clock_->WaitUntil(tick, &chain_->SyncSignal(), stop);
      if (stop.stop_requested()) return;
      if (!signal) {
        // A repeating ticker holds at most one tick behind.
        now = clock_->Now();
        tick += interval;
        // With an interval of 20 seconds, a tick due at 100 and the time now 150, the next tick
        // would be 120. It is set to 150 instead, which gives one immediate tick and not one for
        // every interval missed.
        if (tick <= now) tick = now;
        // The chain grew by itself during the wait, measured against the height read before it, so
        // no pass is needed.
        if (chain_->GetCurrentBlock() > b) continue;
      } else {
        Log().Info("接收到同步信号");
        // Beyond 100 fruitless passes signals are swallowed and just the ticker starts a pass. The
        // tick is left as it was, so a stream of signals cannot put it off.
        if (fruitless > 100) {
          Log().Info("接收到同步信号");
          continue;
        }
      }
    }
    Log().Info("接收到同步信号");
    if (Pass) {
      Pass();
    } else {
      SyncBlockOnce();
    }
    counters_.Passes.fetch_add(1);
    // The deadlines count from the end of the pass; a pass longer than the interval would
    // otherwise be followed at once by another.
    now = clock_->Now();
    hour = now + 1h;
    tick = now + interval;
    // One new block since the start of the round is enough to bring back the normal pace.
    fruitless = chain_->GetCurrentBlock() > b ? 0 : fruitless + 1;
  }
}

// Runs one pass for each entry of the neighbour signal, whatever its value. An empty result from
// the queue ends the loop.
void ChainSync::GoSyncBlock(std::stop_token stop) {
  auto& q = neighborSignal_;
  while (!stop.stop_requested()) {
    utils::WaitResult why{};
    auto v = q.Pop(stop, &why);
    if (!v) return;
    SyncBlockOnce();
  }
}

void ChainSync::SyncBlockOnce() {
  Log().Info("111111111111111");
  const uint64_t c = chain_->GetCurrentBlock();
  // Without a coinbase the node holds no address that could be kicked out.
  if (GetWitnessStatus(chain_->View()).IsKickOut) {
    Log().Info("isKickOut");
    return;
  }
  Log().Info("111111111111111");
  // Held from the load until the schedule is rebuilt, so that this pass and FirstDownloadBlock
  // never work on the chain together. The early returns below release it through the guard.
  std::unique_lock lock(chain_->SyncBlockLock);
  (void)LoadBlockChain();
  auto [peers, highest] = neighbors_.FindRemoteCurrentHeightWithTimeout(options_.HeightTimeout);
  Log().Info("节点数量:{}", peers.Len());
  auto top = peers.Sort();
  if (top.empty() || top.front()->CurrentHeight <= c) {
    Log().Info("等待一分钟 start");
    lock.unlock();
    Log().Info("等待一分钟 end");
    return;
  }
  Log().Info("111111111111111");
  auto st = SyncBlockHead(&peers);
  // A timeout leaves the mining schedule as it is. After a success, and after any other error, the
  // schedule is stopped and built again, since blocks may have been imported before the error.
  if (!st && SyncIsTimeout(st.error())) return;
  Log().Info("222222222222222222222222");
  {
    // The schedule is changed by imports under the work-mode lock.
    auto& wm = chain_->WorkMode();
    wm.GetLock();
    chain_->WitnessChain->StopAllMining();
    (void)chain_->WitnessChain->BuildMiningTime();
    wm.BackLock();
  }
  Log().Info("111111111111111");
  lock.unlock();
  Log().Info("111111111111111");
}

Status ChainSync::FirstDownloadBlock(std::stop_token stop) {
  Log().Info("After the node is started, the block is synchronized for the first time {}", cfg::Settings().LoadNode);
  Status err;
  {
    std::unique_lock lock(chain_->SyncBlockLock);
    (void)LoadBlockChain();
    // Rounds without growth are limited. At a standing height of 100 the first round sets last to
    // 100, the next three bring stall to 1, 2 and 3 and still run, and the fifth ends the
    // download. Any growth sets the count back to zero.
    uint64_t round = 0, last = 0, stall = 0;
    bool green = false;
    while (!stop.stop_requested()) {
      ++round;
      Log().Info("Which round of synchronization block {}", round);
      const uint64_t h = chain_->GetCurrentBlock();
      const bool grace = green;
      // A round granted after a timeout is not counted as a stall, because the neighbours had no
      // chance to move the chain.
      if (green) {
        green = false;
      } else if (last < h) {
        last = h;
        stall = 0;
      } else if (++stall > 3) {
        break;
      }
      auto [peers, highest] = neighbors_.FindRemoteCurrentHeightWithTimeout(options_.HeightTimeout);
      if (highest <= h) {
        Log().Info("FirstDownloadBlock finish");
        break;
      }
      err = SyncBlockHead(&peers);
      if (!err) {
        Log().Info("FirstDownloadBlock error:{}", err.error().message());
        if (SyncIsTimeout(err.error())) {
          clock_->Sleep(60s, stop);
          // A timeout after a grace round gets none: neighbours that never
          // answer would otherwise keep the download from ever ending.
          green = !grace;
        } else {
          clock_->Sleep(11s, stop);
        }
      }
    }
  }
  // Runs however the download ended, and after SyncBlockLock was released by the scope above. The
  // returned status is that of the last SyncBlockHead call, so a later success replaces an earlier
  // error.
  auto& wm = chain_->WorkMode();
  wm.GetLock();
  chain_->WitnessChain->CompensateWitnessGroup();
  wm.BackLock();
  return err;
}

// Walks from the last group back to the nearest one that holds blocks and takes its last block.
// The hash is copied out under the work-mode lock, because imports change the groups.
Result<std::string> ChainSync::startHash() {
  auto& wm = chain_->WorkMode();
  wm.GetLock();
  std::string out;
  for (WitnessSmallGroup* g = chain_->WitnessChain->LastGroup(); g; g = g->PreGroup) {
    if (g->BlockGroup && !g->BlockGroup->Blocks.empty()) {
      out = g->BlockGroup->Blocks.back()->Id;
      break;
    }
  }
  wm.BackLock();
  // A schedule without any group holding blocks has nowhere to start from.
  if (out.empty()) return std::unexpected(cfg::ERROR_chain_sysn_block_fail);
  return out;
}

// The order matters: the walk brings in the linked blocks, then the frozen amounts due by its end
// are released, then the neighbours' unconfirmed blocks are added on top. The chain is marked as
// synchronized last, so an error returned on the way leaves that flag untouched.
Status ChainSync::SyncBlockHead(PeerBlockInfoDESC* peers) {
  Log().Info("Start synchronizing blocks from neighbor nodes");
  auto start = startHash();
  if (!start) {
    Log().Error("SyncBlockHead error:{}", start.error().message());
    return std::unexpected(start.error());
  }
  auto b = neighbors_.SyncBlockFlashDB(chain_->Stores(), *start, peers);
  if (!b) {
    Log().Error("SyncBlockHead error:{}", b.error().message());
    return std::unexpected(b.error());
  }
  if (b->BH.Hash.empty()) b->BH.BuildBlockHash();
  Log().Info("Print blocks synchronized to {} {}", b->BH.Height, SyncHex(b->BH.Hash));
  // The batch walk starts behind the block just fetched; that block's next hash is what leads it
  // on.
  const uint64_t from = b->BH.Height + 1;
  auto end = deepCycleSyncBlockMore(std::move(*b), clock_->Now(), from, peers);
  if (!end) {
    Log().Error("SyncBlockHead error:{}", end.error().message());
    return std::unexpected(end.error());
  }
  {
    // Releases run with counting, which owns the ledger's frozen index.
    std::unique_lock count(chain_->CountBlockLock());
    // Each height's release is written whole or not at all; one that
    // fails here stays scheduled for the count of that block.
    if (auto st = chain_->Balance->Unfrozen(end->BH.Height > 0 ? end->BH.Height - 1 : 0, end->BH.Time); !st) {
      Log().Error("unfreeze after sync failed: {}", st.error().message());
    }
  }
  // Read anew, since the walk has moved the chain. It stays 0 when no start block or head is
  // found, and the request then starts from 0.
  uint64_t newest = 0;
  if (auto s = startHash(); s) {
    if (auto h = SyncStoredHead(chain_->Stores(), *s)) newest = h->Height;
  }
  auto unconfirmed = neighbors_.GetUnconfirmedBlockForNeighbor(newest, peers);
  if (!unconfirmed) {
    Log().Error("GetUnconfirmedBlockForNeighbor error:{}", unconfirmed.error().message());
    return std::unexpected(unconfirmed.error());
  }
  for (auto& u : *unconfirmed) {
    Log().Info("Import GetUnconfirmedBlockForNeighbor height:{}", u.BH.Height);
    // These blocks were asked for, not broadcast. Their import is best effort: one that is refused
    // neither stops the others nor fails the sync.
    u.FromBroadcast = false;
    (void)chain_->AddBlockOther(u);
  }
  // GoChainRestart reads this flag: while it is false, the restart timer is pushed back at every
  // check.
  chain_->SetSyncBlockFinish(true);
  Log().Info("Sync block complete");
  return {};
}

Result<BlockHeadVO> ChainSync::deepCycleSyncBlockMore(BlockHeadVO b, SyncClock::time_point since, uint64_t,
                                                      PeerBlockInfoDESC* peers) {
  // A batch's signatures verified by its check are not verified again by
  // the import of its blocks.
  ChainSignMemoScope remembered;
  if (b.BH.Nextblockhash.empty()) {
    Log().Warn("The next block hash of the query is empty");
    return b;
  }
  // Here b is the last block taken, and its height and next hash form the next request: from block
  // 500 the request is for height 501. The walk ends at a block without a next hash.
  while (!b.BH.Nextblockhash.empty()) {
    go_protos::GetBlockHeadVOMoreRequest req;
    req.Height = b.BH.Height + 1;
    req.Length = kSyncBatchLength;
    req.BHash = b.BH.Nextblockhash;
    auto batch = syncBlockForDBAndNeighborMore(req.Marshal(), peers);
    if (!batch) {
      Log().Info("Error synchronizing block: {}", batch.error().message());
      return std::unexpected(batch.error());
    }
    // The setting counts in units of 1048576 bytes, so 512 means 536870912 bytes; 0 turns the
    // check off.
    if (cfg::Settings().MinFreeMemory != 0 && SyncProcessRssBytes() >= uint64_t{cfg::Settings().MinFreeMemory} * 1'048'576) {
      malloc_trim(0);
      clock_->Sleep(10ms, {});
    }
    const std::string before = b.BH.Hash;
    for (auto& blk : *batch) {
      // On a block the settings replace, the rest of the batch is dropped. The walk resumes behind
      // the last replacement accepted, or behind the previous block if there was none.
      if (auto it = cfg::Settings().BlockHashsMap.find(SyncHex(blk.BH.Hash)); it != cfg::Settings().BlockHashsMap.end()) {
        auto [again, highest] = neighbors_.FindRemoteCurrentHeightWithTimeout(options_.HeightTimeout);
        if (auto r = testLoadBlock(it->second, &again)) b = std::move(*r);
        break;
      }
      BlockHeadVO one;
      one.BH = blk.BH;
      one.Txs = blk.Txs;
      // Copied before the import takes the block. It keeps the next hash the peer gave, also for
      // the last block of a batch, where storeChecked takes none; the following batch must then
      // begin with exactly that hash.
      b = one;
      if (auto st = chain_->AddBlockOther(std::move(one)); !st && !SyncSameText(st.error(), ERROR_repeat_import_block)) {
        Log().Info("deepCycleSyncBlock error: {}", st.error().message());
        return std::unexpected(st.error());
      }
    }
    // A batch that moved nothing would be asked for again and again.
    if (b.BH.Hash == before) break;
  }
  raiseHighest(b.BH.Height);
  // After a walk of a minute or more the neighbours' heights are out of date and are asked for
  // again. The task holds a weak pointer, so it does not keep this object alive and does nothing
  // once it is gone.
  if (clock_->Now() - since >= 60s) {
    std::weak_ptr<ChainSync> self = weak_from_this();
    utils::RunGuarded([self] {
      if (auto s = self.lock()) s->FindBlockHeight();
    });
  }
  return b;
}

// Cuts the batch to its leading run of good blocks, and the caller imports just those. The first
// must have the hash asked for and each later one must name its predecessor. If block 40 of 100
// breaks the chain, blocks 0 to 39 remain; if block 0 does, the call fails.
Status ChainSync::storeChecked(std::vector<BlockHeadVO>& batch, std::string_view firstHash) {
  SyncPreverify(*chain_, batch);
  size_t good = 0;
  for (; good < batch.size(); ++good) {
    const BlockHeadVO& b = batch[good];
    if (!VerifiedHead(*chain_, b)) break;
    if (good == 0 ? b.BH.Hash != firstHash : b.BH.Previousblockhash != batch[good - 1].BH.Hash) break;
  }
  if (good < batch.size()) Log().Warn("a neighbour's batch breaks at block {} of {}", good, batch.size());
  batch.resize(good);
  if (batch.empty()) return std::unexpected(cfg::ERROR_chain_sysn_block_fail);
  db::leveldb::LevelDB* main = chain_->Stores().main;
  if (!main) return std::unexpected(db::kErrStoreNotOpen);
  // Collects every key written below for the single commit at the end; a new write here must add
  // its key as well.
  std::vector<std::string> keys;
  for (size_t i = 0; i < batch.size(); ++i) {
    BlockHeadVO& b = batch[i];
    for (const auto& tx : b.Txs) {
      auto bs = tx->Proto();
      if (!bs) {
        Log().Error("load tx error:{}", bs.error().message());
        return std::unexpected(bs.error());
      }
      std::string k(cfg::DBKEY_Block_tx);
      k += tx->GetHash();
      (void)main->SetValue(k, std::move(*bs));
      keys.push_back(std::move(k));
    }
    if (i == 0) {
      // The previous head may point to this block: it names that head and
      // its signature verified.
      auto prev = SyncStoredHead(chain_->Stores(), b.BH.Previousblockhash);
      // A missing previous head is an error only for a chain starting above block 1.
      if (!prev && chain_->GetStartingBlock() > 1) {
        Log().Error("load blockhead error:{}", cfg::ERROR_db_not_exist.message());
        return std::unexpected(cfg::ERROR_db_not_exist);
      }
      // With a starting block above 1 a differing next hash is overwritten; otherwise only an
      // empty one is filled in.
      if (prev && prev->Nextblockhash != b.BH.Hash && (chain_->GetStartingBlock() > 1 || prev->Nextblockhash.empty())) {
        if (auto st = SyncStoreNext(*chain_, *prev, b.BH.Hash); !st) {
          Log().Error("parse blockhead error:{}", st.error().message());
          return st;
        }
        keys.push_back(std::string(cfg::DBKEY_BlockHead) + prev->Hash);
      }
    }
    // Within the batch every link is checked; past its end the peer's next
    // hash is not taken.
    const std::string next = i + 1 < batch.size() ? batch[i + 1].BH.Hash : std::string();
    std::string key(cfg::DBKEY_BlockHead);
    key += b.BH.Hash;
    if (auto stored = ReadStoredHead(*main, b.BH.Hash); stored && stored->holds) {
      // A stored head keeps its content; only its next hash may move. One
      // whose content has another hash is replaced by the verified one.
      BlockHead& kept = *stored->head;
      if (kept.Hash.empty()) kept.Hash = b.BH.Hash;
      if (!next.empty() && kept.Nextblockhash != next) {
        (void)SyncStoreNext(*chain_, kept, next);
        keys.push_back(key);
      }
      continue;
    }
    BlockHead head = b.BH;
    head.Nextblockhash = next;
    auto bs = head.Proto();
    if (!bs) {
      Log().Error("parse blockhead error:{}", bs.error().message());
      return std::unexpected(bs.error());
    }
    (void)main->SetValue(key, std::move(*bs));
    keys.push_back(std::move(key));
  }
  return main->Commit(keys);
}

Result<std::vector<BlockHeadVO>> ChainSync::syncBlockForDBAndNeighborMore(std::string_view request,
                                                                         PeerBlockInfoDESC* peers) {
  auto batch = neighbors_.FindBlockForNeighborMore(request, peers);
  if (!batch) {
    Log().Error("find next block error:{}", batch.error().message());
    return std::unexpected(batch.error());
  }
  if (batch->empty()) {
    Log().Error("find next block fail");
    return std::unexpected(cfg::ERROR_chain_sysn_block_fail);
  }
  go_protos::GetBlockHeadVOMoreRequest req;
  // The request is decoded again to learn which hash the first block must have.
  if (auto st = req.Unmarshal(request); !st) return std::unexpected(st.error());
  if (!chain_->Stores().main) return std::unexpected(db::kErrStoreNotOpen);
  if (auto st = storeChecked(*batch, req.GetBHash()); !st) {
    Log().Error("find next block error:{}", st.error().message());
    return std::unexpected(st.error());
  }
  return std::move(*batch);
}

// Asks every neighbour for its height and takes the most frequent answer. Replies of 120, 120 and
// 125 first raise the height to 125, then the vote sets it to 120. Nodes sharing a session name
// have one vote together, the last answer counting; without names all of them share one.
void ChainSync::FindBlockHeight() {
  counters_.Votes.fetch_add(1);
  std::map<std::string, uint64_t> bySession;
  for (const auto& node : options_.Net->GetLogicNodes()) {
    std::string name;
    if (options_.SessionName) name = options_.SessionName(node).value_or("");
    auto r = options_.Net->SendNeighborMsgWaitRequest(cfg::MSGID_heightBlock, node, options_.Requests.StartBlockHash,
                                                      options_.HeightTimeout);
    if (!r) {
      Log().Info("get block height:{}", r.error().message());
      continue;
    }
    // A reply too short to hold a height is no reply.
    if (!*r || (*r)->size() < 16) continue;
    // The height lies in bytes 8 to 15 of the reply, hence the minimum of 16 above.
    const uint64_t h = utils::BytesToUint64(std::string_view(**r).substr(8, 8));
    if (chain_->GetCurrentBlock() > h) continue;
    raiseHighest(h);
    bySession[name] = h;
  }
  if (bySession.empty()) return;
  std::map<uint64_t, uint64_t> votes;
  for (const auto& [name, h] : bySession) ++votes[h];
  // Equal counts go to the highest height: the map is walked upwards.
  uint64_t winner = 0, best = 0;
  for (const auto& [h, n] : votes) {
    if (h == 0) continue;
    if (n >= best) {
      best = n;
      winner = h;
    }
  }
  if (best == 0) return;
  setHighest(winner);
}

// ---- repairs

std::optional<uint64_t> ChainSync::repairWalk(std::string p, bool fetchAlways, PeerBlockInfoDESC* peers,
                                              const char* who) {
  // Walks back from p through previous hashes until a head is also the one the height index names,
  // and returns that height. With fetchAlways every head comes from a neighbour, otherwise just
  // those not in the store. nullopt means a head could not be had or linked, or the first block
  // was reached without meeting.
  const bool auto_fix = fetchAlways;
  std::optional<PeerBlockInfoDESC> asked;
  std::optional<BlockHead> successor;  // the head walked before, whose previous block is p
  std::optional<uint64_t> met_at;
  for (;;) {
    if (!auto_fix) Log().Info("load block:{}", SyncHex(p));
    std::optional<BlockHead> head;
    if (!fetchAlways) head = SyncStoredHead(chain_->Stores(), p);
    if (!head) {
      PeerBlockInfoDESC* use = peers;
      if (!use) {
        // The neighbours are asked at most once per walk, and only if a head is missing.
        if (!asked) asked = neighbors_.FindRemoteCurrentHeightWithTimeout(options_.HeightTimeout).first;
        use = &*asked;
      }
      auto f = neighbors_.SyncBlockFlashDB(chain_->Stores(), p, use);
      if (!f) {
        if (auto_fix) {
          Log().Error("AutoFixBlockNextHash SyncBlockFlashDB Error: {}", f.error().message());
        } else {
          Log().Error("SyncBlockHead error:{}", f.error().message());
        }
        return std::nullopt;
      }
      head = SyncStoredHead(chain_->Stores(), p);
      if (!head) return std::nullopt;
    }
    if (!auto_fix) Log().Info("check fork height:{}", head->Height);
    auto idx = chain_->Stores().main->Get(HeightIndexKey(head->Height));
    // For a branch that leaves the main chain after block 100, heads 102 and 101 differ from the
    // index and the walk goes on. Block 100 matches, gets its next link turned to the branch's
    // 101, and 100 is returned.
    const bool met = idx && *idx && **idx == head->Hash;
    // The walked successor names this head and is signed: the head's next
    // link may point to it, and only then.
    const bool relink = successor && successor->Previousblockhash == head->Hash && SignedHead(*chain_, *successor) &&
                        head->Nextblockhash != successor->Hash;
    if (met) {
      Log().Info("fork block:{}", SyncHex(head->Hash));
      if (relink) {
        if (auto st = SyncStoreNext(*chain_, *head, successor->Hash); !st) {
          Log().Error("save block error:{}", st.error().message());
          return std::nullopt;
        }
      }
      met_at = head->Height;
      break;
    }
    if (relink) (void)SyncStoreNext(*chain_, *head, successor->Hash);
    if (auto_fix && head->Height % 100 == 0) Log().Info("AutoFixBlockNextHash Fixed Height: {}", head->Height);
    // Past the first block without meeting the main chain: nothing to link.
    if (head->Height <= 1 || head->Previousblockhash.empty()) return std::nullopt;
    // p must be taken before the head is moved into successor.
    p = head->Previousblockhash;
    successor = std::move(*head);
  }
  (void)chain_->Stores().main->CommitPrekSnap(
      {std::string(cfg::DBKEY_snapshot_height), std::string(cfg::DBKEY_BlockHead), std::string(cfg::DBKEY_Block_tx)});
  if (!auto_fix) Log().Error("{} finish!", who);
  return met_at;
}

void ChainSync::ForkCheck(std::optional<std::string> hash) {
  auto& flag = chain_->Parts()->StopSyncBlock;
  // The exchange lets a single caller through when several arrive together. The flag stays set
  // when the walk is done, so further calls return here until it is cleared elsewhere.
  if (flag.load() == 1 || flag.exchange(1) == 1) return;
  Log().Error("ForkCheck");
  if (!chain_->Stores().main) return;
  std::string p;
  if (hash) {
    p = *hash;
  } else {
    auto t = chain_->GetTemp();
    if (!t) return;
    Log().Info("{}", t->BH.JSON());
    p = t->BH.Previousblockhash;
  }
  repairWalk(std::move(p), false, nullptr, "ForkCheck");
}

// Repairs from the newest head the neighbours give down to the meeting point, fetching all heads
// anew. GoChainRestart compares the returned height with the snapshot's; nullopt makes it restart
// without a rebuild.
std::optional<uint64_t> ChainSync::AutoFixBlockNextHash() {
  if (!chain_->Stores().main) return std::nullopt;
  auto [peers, highest] = neighbors_.FindRemoteCurrentHeightWithTimeout(options_.HeightTimeout);
  auto last = neighbors_.FindLastBlockForNeighbor(&peers);
  if (!last) {
    Log().Error("AutoFixBlockNextHash Error: {}", last.error().message());
    return std::nullopt;
  }
  // Nobody gave a newest head: nothing to repair towards.
  if (!*last) {
    Log().Error("AutoFixBlockNextHash Error: {}", cfg::ERROR_chain_sysn_block_fail.message());
    return std::nullopt;
  }
  return repairWalk(ComputedHash(**last), true, &peers, "AutoFixBlockNextHash");
}

void ChainSync::GoChainRestart(std::stop_token stop) {
  if (!cfg::Settings().EnableRestart) return;
  uint64_t c = chain_->GetCurrentBlock();
  // With a block time of 10 seconds the check runs every 600 seconds and the restart falls due
  // after 18000 without progress.
  const std::chrono::nanoseconds period = options_.RestartCheck.value_or(60 * cfg::Settings().Mining_block_time);
  const std::chrono::nanoseconds restartAfter = options_.RestartAfter.value_or(1800 * cfg::Settings().Mining_block_time);
  auto tick = clock_->Now() + period;
  std::optional<SyncClock::time_point> timer = clock_->Now() + restartAfter;
  Log().Info("Chain Enable Restart Feature Interval {}s",
             std::chrono::duration_cast<std::chrono::seconds>(restartAfter).count());
  while (!stop.stop_requested()) {
    // Waits for whichever comes first; when both fall together the timer wins.
    const bool timerFirst = timer && *timer <= tick;
    clock_->WaitUntil(timerFirst ? *timer : tick, nullptr, stop);
    if (stop.stop_requested()) return;
    if (!timerFirst) {
      tick += period;
      const uint64_t now = chain_->GetCurrentBlock();
      // The signed view keeps a chain that fell back from looking like huge progress: 5 after 8
      // gives -3. Since c moves only when the timer is set back, slow growth adds up: 100, 102,
      // 104 counts as progress at 104.
      if (static_cast<int64_t>(now - c) > 3 || !chain_->SyncBlockFinish()) {
        timer = clock_->Now() + restartAfter;
        c = now;
      }
      continue;
    }
    timer.reset();
    auto [peers, r] = neighbors_.FindRemoteCurrentHeightWithTimeout(options_.HeightTimeout);
    // Heights are what neighbours claim: a restart needs two of them ahead.
    std::set<std::string> ahead;
    for (const auto& p : peers.Peers) {
      // Collected by address, so a peer listed twice counts once. With c at 1000 a peer must claim
      // at least 1003.
      if (p->CurrentHeight >= c + 3) ahead.insert(std::string(p->Addr));
    }
    if (ahead.size() < 2) {
      // Not now, but the watch goes on: the neighbours of a split network
      // may come, answer or pull ahead later, and a chain still stuck then
      // must restart.
      Log().Info("Chain Restart skipped: {} answering peer ahead", ahead.size());
      timer = clock_->Now() + restartAfter;
      continue;
    }
    Log().Info("Got Chain Restart Signal SelfHeight {} RemoteHeight {}", c, r);
    // Set before the repair: ForkCheck returns while the flag is 1 and cannot start a second walk
    // over the same links.
    chain_->Parts()->StopSyncBlock.store(1);
    const auto met = AutoFixBlockNextHash();
    // The restarted process restores the snapshot and loads onwards from
    // it: with the fork below the snapshot it would only come back to its
    // own branch. It rebuilds from the genesis instead.
    if (const uint64_t saved = snapshot::Height(chain_->Stores()); met && *met < saved) {
      if (auto st = MarkRebuildBelowFork(chain_->Stores(), *met); !st) {
        // No restart follows: the fork check and the sync go on in this process.
        chain_->Parts()->StopSyncBlock.store(0);
        Log().Error("Chain Restart skipped: the fork at height {} lies below the snapshot at {}: {}", *met, saved,
                    st.error().message());
        timer = clock_->Now() + restartAfter;
        continue;
      }
      Log().Info("Chain Restart rebuilds below the fork at height {} (snapshot at {})", *met, saved);
    }
    // After a successful call the timer stays empty, so no second restart follows unless a later
    // check sets it again.
    Status st = options_.Restart ? options_.Restart() : restart::NotifyRestart(options_.RestartArg);
    if (!st) {
      // The process goes on: a chain still stuck after another wait restarts again.
      Log().Error("NotifyRestart Fail: {}", st.error().message());
      timer = clock_->Now() + restartAfter;
    }
  }
}

// Records for every transaction which block holds it, under the transaction's hash. The block hash
// is built first if empty, as it is the value stored. The first failing write ends the loop, and
// entries written before it remain.
Status SaveTxToBlockHead(const db::Stores& stores, BlockHeadVO& bhvo) {
  if (!stores.state) return std::unexpected(db::kErrStoreNotOpen);
  if (bhvo.BH.Hash.empty()) bhvo.BH.BuildBlockHash();
  for (const auto& tx : bhvo.Txs) {
    tx->BuildHash();
    std::string k(cfg::DBKEY_tx_blockhash);
    k += tx->GetHash();
    if (auto st = stores.state->Set(k, bhvo.BH.Hash); !st) return st;
  }
  return {};
}

Status MarkRebuildBelowFork(const db::Stores& stores, uint64_t forkHeight) {
  if (!stores.main) return std::unexpected(db::kErrStoreNotOpen);
  // Past the overlay: the mark must be on the disk before the restart.
  return stores.main->CommitWith(
      std::vector<db::leveldb::KVPair>{{std::string(cfg::DBKEY_rebuild_below_fork), utils::Uint64ToBytes(forkHeight)}},
      {});
}

// Carries out the rebuild that MarkRebuildBelowFork asked for; nullopt means no mark was set. The
// mark outlives the deletion and is removed last, so a run interrupted at any step starts over
// from the beginning the next time.
Result<std::optional<uint64_t>> RebuildBelowForkIfMarked(const db::Stores& stores) {
  if (!stores.main || !stores.state) return std::unexpected(db::kErrStoreNotOpen);
  const std::string markKey(cfg::DBKEY_rebuild_below_fork);
  auto mark = stores.main->Get(markKey);
  if (!mark) return std::unexpected(mark.error());
  if (!*mark) return std::nullopt;
  const uint64_t fork = utils::BytesToUint64(**mark);
  Log().Info("rebuilding the stores from the genesis below the fork at height {}", fork);
  if (auto n = stores.state->LevelDBDelInRange(""); !n) return std::unexpected(n.error());
  const std::string txs = db::leveldb::EncodeKVKey(cfg::DBKEY_Block_tx);
  // Heads and transactions are what the blocks are loaded from again; everything else in the main
  // store is cleared.
  const std::vector<std::string> keep = {db::leveldb::EncodeKVKey(cfg::DBKEY_BlockHead), txs,
                                         db::leveldb::EncodeKVKey(markKey)};
  if (auto n = stores.main->LevelDBDelAllBut(keep); !n) return std::unexpected(n.error());
  // As after a block's storing, before its count: the count of each loaded
  // block clears its transactions' markers; those of the losing branch
  // alone stay not imported.
  db::leveldb::Iterator it = stores.main->NewIterator();
  std::vector<std::string> keys;
  auto flush = [&]() -> Status {
    std::vector<db::leveldb::KVView> pairs;
    pairs.reserve(keys.size());
    // The marker is the key alone; its value is empty.
    for (const auto& k : keys) pairs.push_back({k, std::string_view()});
    auto st = stores.main->CommitWith(std::span<const db::leveldb::KVView>(pairs), {});
    keys.clear();
    return st;
  };
  // Turns each stored transaction's key into a marker key by exchanging the prefix. Writing in
  // batches bounds the memory used, however many transactions there are.
  for (bool ok = it.Seek(txs); ok && it.Valid() && it.Key().starts_with(txs); ok = it.Next()) {
    std::string k(cfg::DB_PRE_Tx_Not_Import);
    k.append(it.Key().substr(txs.size()));
    keys.push_back(std::move(k));
    if (keys.size() == db::leveldb::LevelDB::kDelRangeBatch) {
      if (auto st = flush(); !st) return std::unexpected(st.error());
    }
  }
  // An iterator error ends the loop just as the end of the range does. It must be told apart here,
  // before the mark is removed, or some transactions would stay without a marker.
  if (auto st = it.Error(); !st) return std::unexpected(st.error());
  if (!keys.empty()) {
    if (auto st = flush(); !st) return std::unexpected(st.error());
  }
  if (auto st = stores.main->Remove(markKey); !st) return std::unexpected(st.error());
  if (auto st = stores.main->Commit({markKey}); !st) return std::unexpected(st.error());
  return fork;
}

// May be called repeatedly and from several threads: the first call does the work in this order,
// and the others wait until it is done.
void InitMiningPackage() {
  static std::once_flag once;
  std::call_once(once, [] {
    forks();
    checkTxQueue();
    checkSwapTxQueue();
    InitAddressBind();
    InitPoolPackages();
    InitTokens();
    InitBalanceHistory();
  });
}

}  // namespace zelb_chain::mining
