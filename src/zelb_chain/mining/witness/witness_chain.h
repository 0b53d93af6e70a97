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
// chain record dies with its last block; a group's chosen chain
// (`BlockGroup`) is shared with its blocks. A block taken off its slot (a
// pruned fork) stays with its group until the group is released, since
// other blocks may still link to it. The links between chain records are
// weak; every other link (`PreGroup`, `PreWitness`, `NextWitness`,
// `PreBlock`, `NextBlock`, the `Blocks` of a chain record, a block's
// `Witness`, a slot's `Group`) is a plain pointer into that tree. A chain
// record holds blocks of one group only. `GCWitness` cuts the backward links
// at one group and frees everything older.
//
// Threads: the schedule is changed by one task at a time (the work-mode lock
// of the chain's callers); the builders also hold the schedule's
// `BuildGroupLock`, which is not re-entrant, so `AdditionalWitnessBackup`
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
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/tx/block_head.h"
#include "zelb_chain/mining/ledger/chain_parts.h"
#include "zelb_chain/mining/ledger/sharded_map.h"
#include "zelb_chain/mining/tx/tx_base.h"

namespace utils {
class PoolTimer;
}

namespace zelb_chain::mining {

class CountAhead;
class WitnessChain;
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

// One chain of blocks inside a witness group. Always made shared.
struct Group : std::enable_shared_from_this<Group> {
  Group();
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  std::weak_ptr<Group> PreGroup;
  std::weak_ptr<Group> NextGroup;
  uint64_t Height = 0;
  std::vector<Block*> Blocks;  // oldest first
};

// While one is open on a thread, a block's transactions are read once
// there: later LoadTxs of the same block on that thread share the list the
// first one read (with the transaction cache enabled, the objects a cache
// hit returns anyway). A build or an import loads one block several times.
// Scopes nest; the outermost one holds the lists and drops them at its end.
class BlockTxsScope {
 public:
  BlockTxsScope();
  ~BlockTxsScope();
  BlockTxsScope(const BlockTxsScope&) = delete;
  BlockTxsScope& operator=(const BlockTxsScope&) = delete;

 private:
  bool outermost_ = false;
};

// An accepted block in memory.
struct Block {
  Block();
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // The head, from the head cache or the main store (then cached).
  Result<BlockHead> Load() const;
  // The head and each of its transactions in block order, through the
  // transaction cache when it is enabled (and a BlockTxsScope's lists); the
  // first failure, with nothing.
  Result<BlockHeadVO> LoadTxs() const;
  // LoadTxs's transactions alone, with no copy of the head.
  Result<std::vector<TxItrPtr>> LoadTxList() const;
  // The same list itself, as a BlockTxsScope shares it (or the kept list
  // when every transaction is kept): no copy of its pointers.
  Result<std::shared_ptr<const std::vector<TxItrPtr>>> SharedTxList() const;
  // Writes NextBlock's id (empty without one) as the stored head's
  // Nextblockhash, through the head cache, and commits that key.
  Status FlashNextblockhash() const;
  // From its import until it is counted, a block keeps its payments as
  // imported, which LoadTxs hands out in place of store reads (with the
  // cache enabled). Only a list lining up with the head's ids is kept. Its
  // count is collected ahead meanwhile, on the pool.
  void KeepTxs(const BlockHeadVO& imported);
  // Keeps the list (by position, empty slots read from the store), whole
  // when no slot is empty, with its count collected ahead.
  void KeepList(std::shared_ptr<const std::vector<TxItrPtr>> kept, bool whole, std::shared_ptr<CountAhead> ahead);
  void DropKeptTxs();
  // The collection started by KeepTxs, if any.
  std::shared_ptr<CountAhead> KeptCountAhead() const;
  // Each transaction as LoadTxs hands them out, in order, or LoadTxs's
  // error; SharedTxList's list is walked, with no copy of the head or the
  // list.
  Status VisitTxs(const std::function<void(const TxItrPtr&)>& each) const;

  std::string Id;
  std::string PreBlockID;
  Block* PreBlock = nullptr;
  Block* NextBlock = nullptr;
  // The chain record the block was last put into; owning.
  std::shared_ptr<::zelb_chain::mining::Group> Group;
  uint64_t Height = 0;
  ::zelb_chain::mining::Witness* Witness = nullptr;
  std::atomic<bool> isCount{false};
  // The schedule the block is in, whose stores and caches its loads read;
  // none: nothing can be loaded. Set where a block is made for a schedule
  // (and for restored blocks when the schedule takes them).
  const WitnessChain* Schedule = nullptr;

 private:
  // The cached head itself, loaded and cached when missing.
  Result<std::shared_ptr<const BlockHead>> loadHead() const;
  Result<std::shared_ptr<const std::vector<TxItrPtr>>> loadTxsOf(const BlockHead& head) const;
  // By position in the head's list; empty where the store is read.
  mutable std::mutex keptMu_;
  std::shared_ptr<const std::vector<TxItrPtr>> kept_;
  bool keptWhole_ = false;  // no slot of kept_ is read from the store
  std::shared_ptr<CountAhead> ahead_;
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
  // The chosen chain, shared with its blocks.
  std::shared_ptr<::zelb_chain::mining::Group> BlockGroup;
  bool IsBuildGroup = false;
  bool tag = false;
  std::atomic<bool> IsCount{false};
  std::mutex CollationLock;
  // Blocks taken off their slots, kept while other blocks may link to them.
  std::vector<std::unique_ptr<::zelb_chain::mining::Block>> Dropped;

  // True when no slot holds a block.
  bool FirstWitness() const;
  void DistributionRewards() {}

  // Block selection. `blockhash` null: no hash; a present empty hash is
  // looked for as such where it matters.
  // Whether the group is confirmed, and the chain considered (null: none).
  std::pair<bool, ::zelb_chain::mining::Group*> CheckBlockGroup(const std::string* blockhash);
  // Recomputes the group's chains under CollationLock and picks one: with a
  // hash the chain ending there, else the longest; of equally long ones the
  // one whose last block sits in the earliest slot.
  ::zelb_chain::mining::Group* SelectionChain(const std::string* blockhash);
  void CollationRelationship(const std::string* blockhash);
  // Fixes the group's chain and links it to the previous confirmed group,
  // which it returns (null: not fixed now, or no previous group).
  WitnessSmallGroup* BuildGroup(const std::string* blockhash);
  // The linking a block gets when it is attached; returns the longest chain.
  ::zelb_chain::mining::Group* SelectionChainOld();
  void CollationRelationshipOld();
  void CleanRelationship();
  // Takes the slot's block off it; the block stays with the group.
  void DropBlock(::zelb_chain::mining::Witness& slot);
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

// The block to build on and the blocks not yet confirmed behind it, oldest
// first, as block production finds them for a slot.
struct UnconfirmedBlocks {
  Block* Prev = nullptr;
  std::vector<Block*> Blocks;
};

// The reward outputs a block opening a new big group must pay, and their
// labelled copies (role name or "witness" in AddrStr).
struct RewardVouts {
  std::vector<Vout> Vouts;
  std::vector<Vout> Labelled;
};

// What block selection needs of block production and the reward rules,
// which come with production. Unset: no previous block is found, and no
// reward is expected.
struct ProductionLinks {
  // For a received block: its slot and the hash it builds on.
  std::function<std::optional<UnconfirmedBlocks>(Witness& slot, const std::string& preHash)> CheckUnconfirmedBlock;
  // For the slot's own next block.
  std::function<std::optional<UnconfirmedBlocks>(Witness& slot)> FindUnconfirmedBlock;
  // The rewards of the big group of the previous block, for a block at
  // height building on prev.
  std::function<RewardVouts(const WitnessBigGroup& big, const UnconfirmedBlocks& u, uint64_t height,
                            const std::string& preHash)>
      ExpectedRewards;
};

// What attaching a block reads and writes of its chain. Unset entries
// answer as a chain without them would.
struct SelectionLinks {
  ProductionLinks Production;
  // The pool: for each transaction txs[i], whether it is pending for its
  // sender with exactly the bytes serialized[i] (its serialisation), so its
  // signatures were checked on admission; into pending[i].
  std::function<void(std::span<const TxItrPtr> txs, std::span<const std::string> serialized,
                     std::span<char> pending)>
      PendingForSender;
  // The chain's PulledStates.
  std::function<void(uint64_t height)> SetPulledStates;
  // What the transactions' checks read of the chain; unset: a chain without
  // its registries.
  const TxContext* Tx = nullptr;
};

struct WitnessChainLinks {
  // The chain's stores: a block's checks read the main store.
  db::Stores Stores;
  std::shared_ptr<WitnessSource> Backup;
  // The node's coinbase address comes from here; none: the node holds no slot.
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore;
  // Network time in nanoseconds since the epoch; unset: the process-wide one.
  std::function<int64_t()> NtpNanos;
  std::shared_ptr<ChainParts> Parts;
  std::shared_ptr<MiningTasks> Tasks;
  SelectionLinks Selection;
  // Whether the registry lists the coinbase address, and whether it is on
  // the blacklist, for the witness status after loading.
  std::function<bool(const AddressCoin&)> FindWitness;
  std::function<bool(const AddressCoin&)> FindWitnessInBlackList;
};

// What an import tells the witness check of its block's transaction
// signatures; the import's plan is one. Kept here so the schedule needs
// nothing of the import above it.
class TxSignAnswers {
 public:
  // The check asks, in block order, about each txs[i] whose admitted[i] is
  // 0 (the pool checked the others' very bytes), checked against ctx, which
  // lives until the last question. Called once, before the questions.
  virtual void WillAsk(const std::vector<TxItrPtr>& txs, std::span<const char> admitted, const TxContext& ctx) = 0;
  // txs[i]->CheckSign(ctx)'s outcome, wherever it ran.
  virtual Status SignOf(size_t i) = 0;

 protected:
  ~TxSignAnswers() = default;
};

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

  // Block selection and witness-block bookkeeping.
  // Validates the block against its slot and attaches it; false: refused
  // (logged). The transactions' signatures are asked of `signs` when given.
  bool SetWitnessBlock(const BlockHeadVO& bhvo, TxSignAnswers* signs = nullptr);
  // The slot of the block, refusing one whose time lies over a block time
  // ahead.
  Witness* FindWitnessForBlock(const BlockHeadVO& bhvo) const;
  // The slot by group height; the flag: the height lies beyond every group.
  std::pair<Witness*, bool> FindWitnessForBlockOnly(const BlockHeadVO& bhvo) const;
  // The slot holding the block of the hash; in a chain with a counted
  // block only the chain's highest block counts.
  Witness* FindPreWitnessForBlock(const std::string& preBlockHash) const;
  bool FindBlockInCurrent(const BlockHead& bh) const;
  bool CheckRepeatImportBlock(const BlockHeadVO& bhvo) const;
  // The group of the height, or null.
  WitnessSmallGroup* GroupAtHeight(uint64_t groupHeight) const;
  // Network time in nanoseconds.
  int64_t Now() const { return NowNanos(); }
  WitnessSmallGroup* LastGroup() const;
  const std::deque<std::unique_ptr<Witness>>& WaitingWitnesses() const { return witnessNotGroup; }
  ChainParts& Parts() { return *links_.Parts; }
  // What the blocks of this schedule load through.
  const db::Stores& Stores() const { return links_.Stores; }
  TxCache& Cache() const { return links_.Parts->Cache; }
  WitnessChainLinks& Links() { return links_; }
  // Serialises the building of this schedule's groups; not re-entrant.
  std::mutex& BuildGroupLock() { return buildGroupMu_; }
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
  std::mutex buildGroupMu_;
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
