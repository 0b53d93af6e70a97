// Keeping a chain level with its neighbours: loading the blocks already in
// the main store (`LoadBlockChain`), the start download, the periodic and the
// neighbour-triggered sync passes, the batch download of 100 blocks at a
// time, the vote on the network's highest block, and the two repairs that
// relink the stored heads to a branch the node missed (`ForkCheck`,
// `AutoFixBlockNextHash`) with the restart watch that follows them, and the
// rebuild from the genesis the watch marks when the fork lies below the
// snapshot.
//
// Blocks fetched from neighbours are stored only under their recomputed
// hash; a stored head keeps its content and only its next-block hash is
// relinked, and only to a block whose head verifies and names it as its
// previous block. Imports go through `Chain::AddBlockOther`.
//
// `ChainSync` is safe to share between threads: every pass and the start
// download hold the chain's `SyncBlockLock` exclusively; the vote and the
// repairs take no chain lock. Its waits go through a `SyncClock`, so the
// loops run on a virtual clock in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "utils/sync.h"
#include "zelb_chain/mining/tx/block_head.h"
#include "zelb_chain/mining/chain.h"
#include "zelb_chain/mining/pool/chain_query.h"

namespace zelb_chain::mining {

// Offers a sync signal to the chain's periodic loop without waiting.
void NoticeLoadBlockForDB(Chain& chain);

// Time as the sync loops see it.
class SyncClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SyncClock() = default;
  virtual time_point Now() = 0;
  // Waits until the deadline or a value on q (null: the deadline only); true
  // when a value was taken.
  virtual bool WaitUntil(time_point deadline, utils::BoundedQueue<bool>* q, std::stop_token stop) = 0;
  virtual void Sleep(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};
std::shared_ptr<SyncClock> RealSyncClock();

struct SyncOptions {
  std::shared_ptr<ChainNet> Net;
  std::shared_ptr<SyncClock> Clock;  // unset: the real one
  // The name of the node's live session in the chain's area; none without
  // one. Unset: no node has a session.
  std::function<std::optional<std::string>(const AddressNet&)> SessionName;
  // How long each neighbour's height answer is waited for.
  std::chrono::nanoseconds HeightTimeout = std::chrono::seconds(20);
  // The block requests' wait and network clock.
  Neighbors::Options Requests;
  // Runs a repair's restart; unset: NotifyRestart with RestartArg.
  std::function<Status()> Restart;
  std::string RestartArg;
  // The restart watch's check period and time without growth; unset: 60
  // and 1800 block times.
  std::optional<std::chrono::nanoseconds> RestartCheck, RestartAfter;
};

// Counts of what the loops did, for logs and tests.
struct SyncCounters {
  std::atomic<uint64_t> Passes{0};
  std::atomic<uint64_t> Votes{0};
};

class ChainSync : public std::enable_shared_from_this<ChainSync> {
 public:
  ChainSync(std::shared_ptr<Chain> chain, SyncOptions options);

  // Loading of the stored successors of the chain's newest block.
  Status LoadBlockChain();
  std::optional<BlockHeadVO> deepCycleLoadBlock(std::string hash);
  std::optional<BlockHeadVO> testLoadBlock(const std::vector<std::string>& hashes, PeerBlockInfoDESC* peers);

  // The periodic sync loop; returns when stop is requested.
  void GoForkCheck(std::stop_token stop);
  // One pass for every value on the neighbour-sync queue, until stop.
  void GoSyncBlock(std::stop_token stop);
  void SyncBlockOnce();
  Status FirstDownloadBlock(std::stop_token stop = {});
  Status SyncBlockHead(PeerBlockInfoDESC* peers);
  // From block b, batches of 100 until a block without a next hash; since:
  // when the head sync began (the vote starts after a minute of it).
  Result<BlockHeadVO> deepCycleSyncBlockMore(BlockHeadVO b, SyncClock::time_point since, uint64_t height,
                                             PeerBlockInfoDESC* peers);
  Result<std::vector<BlockHeadVO>> syncBlockForDBAndNeighborMore(std::string_view request, PeerBlockInfoDESC* peers);
  // The vote on the network's highest block.
  void FindBlockHeight();

  // The repairs and the restart watch.
  void ForkCheck(std::optional<std::string> hash);
  // The height of the block where the walk met the main chain; none when
  // it did not.
  std::optional<uint64_t> AutoFixBlockNextHash();
  // Returns when the feature is off, or on stop. A check that finds fewer
  // than two neighbours ahead waits the time without growth again.
  void GoChainRestart(std::stop_token stop);

  // The pass the periodic loop runs; tests count passes with it.
  std::function<void()> Pass;

  Neighbors& Queries() { return neighbors_; }
  Chain& GetChain() { return *chain_; }
  SyncCounters& Counters() { return counters_; }
  // The neighbour-sync queue: any value there starts one pass of
  // GoSyncBlock; closed, the loop ends.
  utils::BoundedQueue<bool>& NeighborSignal() { return neighborSignal_; }

 private:
  void raiseHighest(uint64_t h);
  void setHighest(uint64_t h);
  Result<std::string> startHash();
  Status storeChecked(std::vector<BlockHeadVO>& batch, std::string_view firstHash);
  // Walks back from a block to the main chain and relinks the meeting
  // block to the walk's last block; fetch: every block comes from the
  // neighbours.
  std::optional<uint64_t> repairWalk(std::string p, bool fetchAlways, PeerBlockInfoDESC* peers, const char* who);

  std::shared_ptr<Chain> chain_;
  SyncOptions options_;
  std::shared_ptr<SyncClock> clock_;
  Neighbors neighbors_;
  SyncCounters counters_;
  utils::BoundedQueue<bool> neighborSignal_{1};
};

// Stores, in the state store, the block's hash under each of its
// transactions' ids; the first store error is returned.
Status SaveTxToBlockHead(const db::Stores& stores, BlockHeadVO& bhvo);

// The height index entry: the hash of the main chain's block at a height.
std::string HeightIndexKey(uint64_t height);

// The way back below a fork that lies under the saved snapshot, whose
// state belongs to the losing branch. The restart watch marks the main
// store with the fork's height before it restarts; the next start, before
// anything reads the stores, rebuilds: the state store is emptied, the
// main store keeps only its blocks (heads, with their links, and
// transactions, each marked not imported again), and the mark goes last.
// The chain then starts at its genesis and loads the stored links, the
// repaired one onto the longer branch included. A start killed part-way
// finds the mark and rebuilds again.
Status MarkRebuildBelowFork(const db::Stores& stores, uint64_t forkHeight);
// The marked fork's height once rebuilt; none when the stores are not
// marked.
Result<std::optional<uint64_t>> RebuildBelowForkIfMarked(const db::Stores& stores);

// The mining package's start: its process-wide objects in order, the
// controllers, the two check-queue readers and the balance history's
// snapshot participant. Runs once; the node's start-up runs it.
void InitMiningPackage();

}  // namespace zelb_chain::mining
