// The witness chain: the production schedule of one chain. Elected witnesses
// are cut into groups of one to three slots, a slot one second after the one
// before it; groups follow each other with consecutive heights. This file
// holds the records of the schedule, the building of groups, the slot
// timers of block production, the lookups by address and the release of
// old groups.
//
// Ownership, without a collector: the chain owns its oldest kept group,
// each group owns its successor (`NextGroup`) and its slots, a slot owns its
// `Block`, and a block owns the chain record (`Group`) it is in, so a stale
// chain record dies with its last block. Every other link (`PreGroup`,
// `PreWitness`, `NextWitness`, `PreBlock`, `NextBlock`, the `Blocks` of a
// chain record, `BlockGroup`, a block's `Witness`, a slot's `Group`) is a
// plain pointer into that tree. `GCWitness` cuts the backward links at one
// group and frees everything older.
//
// Threads: the schedule is changed by one task at a time (the work-mode lock
// of the chain's callers); the builders also hold the process-wide
// `BuildWitnessGroupLock`, which is not re-entrant, so `AdditionalWitnessBackup`
// and `GetOneGroupWitness` take no lock. A group's `Task`, a slot's stop
// flag and its timers may be touched from any thread. The production tasks
// get plain pointers to their slots: a host keeps the chain until they end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "zelb_chain/mining/block_head.h"
#include "zelb_chain/mining/tx_base.h"

namespace utils {
class PoolTimer;
}

namespace zelb_chain::mining {

class WitnessSmallGroup;
struct Witness;
struct Block;

// Objects of the schedule alive in the process, for tests of the release.
struct WitnessLiveCounts {
  int64_t SmallGroups = 0;
  int64_t Slots = 0;
  int64_t Blocks = 0;
  int64_t Groups = 0;
};
WitnessLiveCounts LiveWitnessObjects();

// One vote relation of the registry.
struct VoteScore {
  AddressCoin Witness;
  AddressCoin Addr;
  uint64_t Scores = 0;
  uint64_t Vote = 0;
};

// A candidate's address and key, made once when it registers and shared by
// every election that lists it.
struct WitnessKey {
  AddressCoin Addr;
  std::string Puk;
};

// A witness as one election saw it. Key points into the registry's table
// of keys, which the big group holding the entry keeps alive.
struct ElectedWitness {
  const WitnessKey* Key = nullptr;
  uint64_t Score = 0;
  uint64_t VoteNum = 0;
  const AddressCoin& Addr() const { return Key->Addr; }
  const std::string& Puk() const { return Key->Puk; }
};

// The result of one election: the witnesses in production order and the
// reserve in election order, as values; and the slots made for the
// witnesses, in the same order, each entry turning null when its slot is
// released with its group. Every slot of the election shares the record.
struct WitnessBigGroup {
  std::vector<ElectedWitness> Witnesses;
  std::vector<ElectedWitness> WitnessBackup;
  std::vector<Witness*> Slots;
  // Keeps the keys the entries point to.
  std::shared_ptr<const void> KeyTable;
};

// One chain of blocks inside a witness group.
struct Group {
  Group();
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  Group* PreGroup = nullptr;
  Group* NextGroup = nullptr;
  uint64_t Height = 0;
  std::vector<Block*> Blocks;  // oldest first
};

// An accepted block in memory.
struct Block {
  Block();
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  std::string Id;
  std::string PreBlockID;
  Block* PreBlock = nullptr;
  Block* NextBlock = nullptr;
  // The chain record the block was last put into; owning.
  std::shared_ptr<::zelb_chain::mining::Group> Group;
  uint64_t Height = 0;
  ::zelb_chain::mining::Witness* Witness = nullptr;
  std::atomic<bool> isCount{false};
};

// One slot.
struct Witness {
  Witness();
  ~Witness();
  Witness(const Witness&) = delete;
  Witness& operator=(const Witness&) = delete;

  WitnessSmallGroup* Group = nullptr;
  Witness* PreWitness = nullptr;
  Witness* NextWitness = nullptr;
  AddressCoin Addr;
  std::string Puk;
  std::unique_ptr<::zelb_chain::mining::Block> Block;
  uint64_t Score = 0;
  std::vector<VoteScore> CommunityVotes;
  std::vector<VoteScore> Votes;
  uint64_t VoteNum = 0;
  // Set by a stop; read by the slot's production task.
  std::atomic<bool> StopMining{false};
  uint64_t BlockHeight = 0;
  int64_t CreateBlockTime = 0;  // Unix seconds
  std::shared_ptr<::zelb_chain::mining::WitnessBigGroup> WitnessBigGroup;
  bool CheckIsMining = false;
  bool SignExist = false;
  // State of the production task.
  bool syncBlockOnce = false;
  // When the wait for the block time began (Unix nanoseconds) and its
  // length (nanoseconds).
  int64_t createTime = 0;
  int64_t sleepTime = 0;

  // Attaches the block to the slot and returns it.
  ::zelb_chain::mining::Block* SetBlock(std::unique_ptr<::zelb_chain::mining::Block> b);
  // Raises the stop flag and cancels the pending build task; never waits.
  void Stop();
  // The build task's timer (cancelled by Stop) and the supplementing one.
  void KeepTimer(bool build, std::shared_ptr<utils::PoolTimer> t);

  // Held by a running task of the slot: the slot's end waits for the task,
  // unless the task itself ends the slot.
  struct Life {
    std::shared_mutex mu;
    std::atomic<bool> alive{true};  // written under mu, except by its own task
  };
  std::shared_ptr<Life> LifeOf() const { return life_; }

 private:
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  std::mutex timerMu_;
  std::shared_ptr<utils::PoolTimer> buildTimer_;                 // guarded by timerMu_
  std::vector<std::shared_ptr<utils::PoolTimer>> otherTimers_;  // guarded by timerMu_
};

// One witness group.
class WitnessSmallGroup {
 public:
  WitnessSmallGroup();
  // Frees the successors one after another, not by recursion.
  ~WitnessSmallGroup();
  WitnessSmallGroup(const WitnessSmallGroup&) = delete;
  WitnessSmallGroup& operator=(const WitnessSmallGroup&) = delete;

  std::atomic<bool> Task{false};
  WitnessSmallGroup* PreGroup = nullptr;
  std::unique_ptr<WitnessSmallGroup> NextGroup;  // owning
  uint64_t Height = 0;
  std::vector<std::unique_ptr<::zelb_chain::mining::Witness>> Witness;
  // The chosen chain; kept alive by its blocks.
  ::zelb_chain::mining::Group* BlockGroup = nullptr;
  bool IsBuildGroup = false;
  bool tag = false;
  std::atomic<bool> IsCount{false};
  std::mutex CollationLock;

  // True when no slot holds a block.
  bool FirstWitness() const;
  void DistributionRewards() {}
};

// What the schedule asks of the registry.
class WitnessSource {
 public:
  virtual ~WitnessSource() = default;
  virtual uint64_t GetBackupWitnessTotal() const = 0;
  // The witnesses of a new election in production order; empty: none.
  virtual std::vector<std::unique_ptr<Witness>> CreateWitnessGroup() = 0;
};

enum class MiningTaskKind { SyncBuildBlock, SupplementBuildGroup };

class WitnessChain;

// The production tasks of a slot. `Started` is told of each start with its
// wait; `Run` runs on the pool once the wait has passed (a build task not
// when the slot was stopped meanwhile). Both may run on any thread.
class MiningTasks {
 public:
  virtual ~MiningTasks() = default;
  virtual void Started(MiningTaskKind, Witness&, std::chrono::nanoseconds /*wait*/) {}
  virtual void Run(MiningTaskKind, WitnessChain&, Witness&) {}
};

// The chain record's flags that the schedule reads and writes.
struct ChainFlags {
  std::atomic<bool> SyncBlockFinish{false};
  std::atomic<int32_t> StopSyncBlock{0};
};

// Block selection, built with the import: fixing a group's chain and
// finding a block's slot.
struct BlockSelection {
  // The previous confirmed group, or null; hash null: no hash.
  std::function<WitnessSmallGroup*(WitnessSmallGroup&, const std::string* hash)> BuildGroup;
  std::function<Witness*(const BlockHeadVO&)> FindWitnessForBlock;
};

struct WitnessChainLinks {
  std::shared_ptr<WitnessSource> Backup;
  // The node's coinbase address comes from here; none: the node holds no slot.
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore;
  // Network time in nanoseconds since the epoch; unset: the process-wide one.
  std::function<int64_t()> NtpNanos;
  std::shared_ptr<ChainFlags> Flags;
  std::shared_ptr<MiningTasks> Tasks;
  BlockSelection Selection;
  // Whether the registry lists the coinbase address, and whether it is on
  // the blacklist, for the witness status after loading.
  std::function<bool(const AddressCoin&)> FindWitness;
  std::function<bool(const AddressCoin&)> FindWitnessInBlackList;
};

// Serialises the building of groups across the process; not re-entrant.
std::mutex& BuildWitnessGroupLock();

class WitnessChain {
 public:
  explicit WitnessChain(WitnessChainLinks links);
  ~WitnessChain();
  WitnessChain(const WitnessChain&) = delete;
  WitnessChain& operator=(const WitnessChain&) = delete;

  std::vector<std::unique_ptr<Witness>> GetOneGroupWitness();
  WitnessSmallGroup* AdditionalWitnessBackup();
  void BuildWitnessGroup(bool first, bool isPrint);
  void BuildWitnessGroupSupplemental();
  void CompensateWitnessGroup();
  void CompensateWitnessGroupByGroupHeight(uint64_t groupHeight);
  void BuildBlockGroupForGroupHeight(uint64_t groupHeight, const std::string* blockhash);
  void BuildBlockGroup(const BlockHeadVO& bhvo, Witness* preWitness);
  Status BuildMiningTime();
  void StopAllMining();
  bool FindWitness(const AddressCoin& addr) const;
  Witness* FindWitnessByAddr(const AddressCoin& addr) const;
  WitnessSmallGroup* GetCurrGroup() const { return WitnessGroup; }
  void SetCurrGroup(WitnessSmallGroup* g);
  // The current group's height and that of the group before the last one
  // (the current one's when it is the last), as last published by the
  // schedule's own thread; safe from any thread. None without a group.
  std::optional<std::pair<uint64_t, uint64_t>> GroupHeights() const;
  Witness* GetCurrGroupLastWitness() const;
  void GCWitness();
  void PrintWitnessList() {}
  struct Bifurcation {
    Block* block = nullptr;
    bool a = false;
    bool b = false;
  };
  Bifurcation CheckBifurcationBlock(uint64_t, uint64_t, const std::string&) { return {}; }

  // The addresses of the slots after the current group's first slot, in
  // schedule order; empty without a group.
  std::vector<AddressCoin> ComingSlotAddrs() const;
  WitnessSmallGroup* OldestGroup() const { return oldest_.get(); }
  WitnessSmallGroup* LastGroup() const;
  const std::deque<std::unique_ptr<Witness>>& WaitingWitnesses() const { return witnessNotGroup; }
  ChainFlags& Flags() { return *links_.Flags; }
  WitnessChainLinks& Links() { return links_; }
  // A snapshot restore: the restored groups (the oldest, owning its
  // successors), the current one among them and the waiting slots replace
  // the schedule's, whose objects are freed. Runs before the chain imports.
  void InstallRestored(std::unique_ptr<WitnessSmallGroup> oldest, WitnessSmallGroup* current,
                       std::deque<std::unique_ptr<Witness>> notGroup);


 private:
  void publishHeights();

  std::optional<AddressCoin> Coinbase() const;
  int64_t NowNanos() const;
  WitnessSmallGroup* appendGroupLocked();
  void startTask(MiningTaskKind kind, Witness& slot, std::chrono::nanoseconds wait);

  WitnessChainLinks links_;
  std::unique_ptr<WitnessSmallGroup> oldest_;
  std::deque<std::unique_ptr<Witness>> witnessNotGroup;
  // The current group.
  WitnessSmallGroup* WitnessGroup = nullptr;
  std::atomic<bool> hasGroup_{false};
  std::atomic<uint64_t> currHeight_{0}, beforeLastHeight_{0};
};

// Go's text form of a local time with nanoseconds: date, time of day with
// the fraction (trailing zeros dropped), zone offset and zone name.
std::string LocalTimeText(int64_t unixNanos);

}  // namespace zelb_chain::mining
