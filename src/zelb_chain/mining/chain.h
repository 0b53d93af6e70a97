// The chain state of one chain (`Chain`), the process-wide record of the
// long chain (`forks`), the work-mode lock that serialises block import with
// block production, and the import of a block: storing it, checking it,
// attaching it to its witness slot, then counting the confirmed blocks and
// the upkeep that follows (chain.cpp, chain_count.cpp).
//
// Threads: imports run one at a time under the work-mode lock; counting also
// holds the chain's `CountBlockLock`. The counters (`CurrentBlock` with
// its hash as one value, `StartingBlock`, `StartBlockTime`, `PulledStates`,
// `HighestBlock`) and `Temp` may be read from any thread. The parts (ledger,
// pool, witness chain) are made with the chain and live as long as it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "utils/sync.h"
#include "utils/task_group.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/mining/import_outcome.h"
#include "zelb_chain/mining/ledger/balance_history.h"
#include "zelb_chain/mining/ledger/chain_parts.h"
#include "zelb_chain/mining/pool/chain_query.h"
#include "zelb_chain/mining/pool/tx_multsign.h"
#include "zelb_chain/mining/pool/tx_roles.h"
#include "zelb_chain/mining/token/token.h"
#include "zelb_chain/mining/tx/block_head.h"
#include "zelb_chain/mining/tx/free_gas.h"
#include "zelb_chain/mining/tx/tx_base.h"
#include "zelb_chain/mining/tx/tx_context.h"
#include "zelb_chain/mining/snapshot/snapshot.h"
#include "zelb_chain/mining/witness/witness_chain.h"

namespace rive2duraz {
class Area;
}

namespace zelb_chain::mining {

class BalanceManager;
class Chain;
class ImportPlan;
class ImportReads;
class LedgerSteps;
class OrderBook;
class TransactionManager;
class TransactionSwapManager;
class WitnessBackup;
class WitnessWhitelist;
class WhitelistNet;

// The import's refusals.
inline const Error& ERROR_repeat_import_block = ::utils::ErrorConstant("Repeat import block");
inline const Error& ERROR_fork_import_block = ::utils::ErrorConstant("The front block cannot be found, and the new block is discontinuous");
inline const Error& ERROR_import_block_height_not_continuity = ::utils::ErrorConstant("Import block height discontinuity");
inline const Error& ERROR_not_strict_import_block = ::utils::ErrorConstant("Not strict import block");
inline const Error& ERROR_swap_tx_check_fail = ::utils::ErrorConstant("swap tx check fail");
inline const Error& ERROR_import_block_illegal_tx = ::utils::ErrorConstant("import block illegal transaction");
inline const Error& kErrSetWitnessBlock = ::utils::ErrorConstant("Setting witness block failed");
inline const Error& ERROR_unverified_head = ::utils::ErrorConstant("block does not verify: its hash, transactions or producer's signature");
// Why checkTxOfImportBlock refused a transaction (logged; the import then
// answers ERROR_import_block_illegal_tx).
inline const Error& kErrTxAlreadyCounted = ::utils::ErrorConstant("transaction already counted in a block");
inline const Error& kErrTxRepeatedInChain = ::utils::ErrorConstant("transaction repeated in the block or an uncounted block before it");
inline const Error& kErrTxNonceNotAbove = ::utils::ErrorConstant("transaction nonce not above the stored one");

// The lock of block import, block production and the schedule's
// supplement: a binary semaphore, since production takes it and the import
// of its block, possibly on another thread, gives it back. Not re-entrant.
class WorkModeLock {
 public:
  void GetLock() { sem_.acquire(); }
  void BackLock() { sem_.release(); }
  // Tests: takes it unless held.
  bool TryGetLock() { return sem_.try_acquire(); }
  // Takes it unless still held after d.
  bool TryGetLockFor(std::chrono::milliseconds d) { return sem_.try_acquire_for(d); }

  // Whether this node may sign and send the block it has just built.
  bool CheckBlockSign(const BlockHeadVO& bhvo, Chain& chain);

  uint64_t signGroupHeight = 0;
  uint64_t signBlockHeight = 0;

 private:
  std::binary_semaphore sem_{1};
};

// The name a witness registered with its deposit; empty when none or
// unreadable.
std::string FindWitnessName(const db::Stores& stores, const AddressCoin& addr);

// The head names a witness whose key the chain's registry holds and
// carries that witness's signature, over content that hashes to its Hash.
bool SignedHead(const Chain& chain, const BlockHead& bh);
// A received block's own checks, before anything of it is stored: its head
// hashes to its Hash and is signed as SignedHead says, and its
// transactions are the head's ids, all of them and in its order.
bool VerifiedHead(const Chain& chain, const BlockHeadVO& b);

// Stores a verified block in the chain's main store and head cache: its transactions with their not-imported
// markers, the head (only when not stored yet, or when the stored one's
// content does not hash to its key; always cached and written out). The
// flag: the previous head's read did not fail. `encoded`, when set, runs
// once the transactions are encoded, before the write.
std::pair<bool, Status> SaveBlockHead(const Chain& chain, BlockHeadVO& bhvo, const std::function<void()>& encoded = {});
// The transactions and a marker each, written out in one batch; an encoding
// failure stops it, nothing written out.
void SaveBhvoTxs(const db::Stores& stores, BlockHeadVO& bhvo);
// Drops the transactions Exclude_Tx names for the block's height, the first
// match of each entry only.
void ExcludeTxs(BlockHeadVO& bhvo);

// What a chain reads of its host. Unset entries answer as a chain without
// them would.
struct ChainOptions {
  // The chain's stores, open while the chain lives.
  db::Stores Stores;
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore;
  // Network time in nanoseconds; unset: the process-wide network time.
  std::function<int64_t()> NtpNanos;
  // The ledger's counting steps; unset: the chain's full ones (NewLedgerSteps).
  std::shared_ptr<LedgerSteps> Steps;
  std::shared_ptr<MiningTasks> Tasks;
  // Block production's part of the selection.
  ProductionLinks Production;
  // The chain's area for the whitelist, or a net of the host's own.
  std::shared_ptr<rive2duraz::Area> Area;
  std::shared_ptr<WhitelistNet> Net;
  std::string KeystorePassword;
  // The multi-signature request flow's multicast and pool; unset: nothing
  // is sent or admitted.
  MultTxLinks MultLinks;
  // This chain's contract machine, no other chain's: the chain hands it
  // Stores (a machine made over other stores runs over the chain's from
  // then on); unset: every contract run fails with "contract execution
  // unavailable".
  std::shared_ptr<ContractMachine> Machine;
  // The host's hooks of the transaction model (key store for the balance
  // history, history sink, domain and ERC-20 checks, contract hooks). The
  // chain fills what it answers itself: the free-gas entries from its
  // ledger (an unset free-gas address reads its stores), an unset freeze
  // test from its stores, an unset history sink the process-wide history.
  TxServices Services;
};

// Work an import hands to the pool to run while it goes on: in the order
// given, one item at a time, and all of it done once Join returns (the
// destructor joins too). Pushed from one thread.
class ImportAside {
 public:
  ImportAside() = default;
  ImportAside(const ImportAside&) = delete;
  ImportAside& operator=(const ImportAside&) = delete;
  ~ImportAside() { Join(); }
  void Push(std::function<void()> f);
  void Join();

 private:
  void drain();

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool draining_ = false;                    // guarded by mu_
  utils::TaskGroup group_;
};

// The chain is the snapshot participant "snapshot_chain" (chain_snapshot.cpp);
// its light face joins the registry through LightSnapshotAdapter. Nothing
// registers either: a host that wants chain snapshots does.
class Chain : public snapshot::SnapshotMgr {
 public:
  struct Current {
    uint64_t Height = 0;
    std::string Hash;  // empty until a block is counted
  };

  // Use NewChain.
  explicit Chain(ChainOptions options);
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  std::atomic<uint64_t> No{0};

  uint64_t GetStartingBlock() const { return StartingBlock.load(); }
  uint64_t GetStartBlockTime() const { return StartBlockTime.load(); }
  void SetStartingBlock(uint64_t height, uint64_t startTime);
  uint64_t GetCurrentBlock() const { return GetCurrent()->Height; }
  std::string GetCurrentBlockHash() const { return GetCurrent()->Hash; }
  // The height and hash as one value.
  std::shared_ptr<const Current> GetCurrent() const { return current_.load(); }
  void SetCurrentBlock(uint64_t height, std::string hash);
  uint64_t GetPulledStates() const { return PulledStates.load(); }
  void SetPulledStates(uint64_t h) { PulledStates.store(h); }
  uint64_t GetHighestBlock() const { return HighestBlock.load(); }
  void SetHighestBlock(uint64_t h) { HighestBlock.store(h); }
  // The newest received block that was higher than any known; none yet.
  std::optional<BlockHeadVO> GetTemp() const;
  void SetTemp(BlockHeadVO bhvo);

  // This chain's work-mode lock: its imports, its production and its
  // schedule's supplement.
  WorkModeLock& WorkMode() { return workMode_; }
  // A request for this chain's synchronisation: offers never wait, one is
  // held at most.
  utils::BoundedQueue<bool>& SyncSignal() { return syncSignal_; }
  // Counting into this chain's ledger holds it exclusively.
  std::shared_mutex& CountBlockLock() { return countBlockLock_; }

  mining::BalanceManager& GetBalance() { return *Balance; }
  mining::TransactionManager& GetTransactionManager() { return *TransactionManager; }
  TransactionSwapManager* GetTransactionSwapManager() { return transactionSwapManager.get(); }
  // The order book: block production takes its swap orders with
  // SwapTxPackage.
  mining::OrderBook* GetOrderBook() { return orderBook.get(); }

  // Imports a received block under the work-mode lock.
  Status AddBlockOther(BlockHeadVO bhvo);
  // The same, with what became of the block.
  ImportResult ImportBlockOther(BlockHeadVO bhvo);
  // Imports a block this node built; the caller holds the work-mode lock,
  // which this releases.
  Status AddBlockSelf(BlockHeadVO bhvo);

  // Counting and upkeep.
  // With an import's plan, the pool's removal of the counted transactions
  // (and what follows it there) is handed to it.
  void CountBlock(WitnessSmallGroup* group, ImportPlan* plan = nullptr);
  void CountBlockCustom(WitnessSmallGroup* group, Group* chain, ImportPlan* plan = nullptr);
  void cleanFork();
  void CountBlackListNumber();
  void ResetDepositFreeGasCount();
  std::string HashRandom();
  std::pair<Witness*, Block*> GetLastBlock() const;
  bool SnapshotExtraCondition();
  Status FixChainForkForSnapshot(uint64_t groupHeight);
  std::vector<HistoryItem> GetHistoryBalance(const std::optional<db::BigInt>& start, uint64_t count) const;
  std::vector<HistoryItem> GetHistoryBalanceDesc(uint64_t start, uint64_t count) const;
  uint64_t GetHistoryBalanceCount() const;
  uint64_t GetAccountHistoryBalanceCount(std::string_view addrText) const;

  // The import's parts, for tests and production.
  Status strictAddBlock(const BlockHeadVO& bhvo);
  // The plan answers the check's reads.
  Status checkTxOfImportBlock(const BlockHeadVO& bhvo, ImportPlan& plan);
  // With reads, the state store's values read ahead for the block, used
  // where the store had no write since (tests).
  Status checkTxOfImportBlock(const BlockHeadVO& bhvo, ImportReads* reads = nullptr);

  // Snapshots (chain_snapshot.cpp). Saving reads the live structures and
  // runs only inside a snapshot save, on the import thread, under the
  // work-mode lock; restoring runs before the chain imports anything and
  // changes nothing when the record is refused.
  std::string SnapshotName() const override { return "snapshot_chain"; }
  Result<std::string> SnapshotSerialize() override;
  Status SnapshotDeSerialize(const std::string& record) override;
  Result<std::vector<std::pair<std::string, std::string>>> SnapshotExtStorage() { return {}; }
  void SnapshotCallback(bool /*isSave*/) {}
  std::string LightSnapshotName() const { return "light_snapshot_chain"; }
  Result<std::string> LightSnapshotSerialize();
  Status LightSnapshotDeSerialize(const std::string& record);

  // What the state queries and the pool read of this chain.
  ChainView View();
  std::shared_ptr<ChainParts> Parts() const { return parts_; }
  // This chain's table of names, for its snapshot participant.
  std::shared_ptr<name::NameTable> Names() const { return {parts_, &parts_->Names}; }
  // This chain's transaction and head caches.
  TxCache& Cache() const { return parts_->Cache; }
  int64_t NowNanos() const;
  const ChainOptions& Options() const { return options_; }
  const db::Stores& Stores() const { return options_.Stores; }
  // What the classes' own checks read of this chain: its stores, its
  // registries and its contract machine. The pool, the import and the
  // schedule pass it on.
  const TxContext& TxRules() const { return txContext_; }
  // The hooks of TxRules, for a test to swap one while nothing admits,
  // imports or counts.
  TxServices& ServicesForTests() { return services_; }
  // A host that opened its stores again hands the new ones over: the chain
  // and its parts use them from then on. Called while nothing imports,
  // counts or admits.
  void SetStores(const db::Stores& stores);
  // A host that makes its contract machine after the chain hands it over
  // the same way (the machine then runs over the chain's stores); null:
  // none.
  void SetContractMachine(std::shared_ptr<ContractMachine> machine);

  // Fields in the chain record's order.
  std::atomic<uint64_t> StartingBlock{0};
  std::atomic<uint64_t> StartBlockTime{0};
  std::atomic<uint64_t> PulledStates{0};
  std::atomic<uint64_t> HighestBlock{0};
  std::shared_mutex SyncBlockLock;
  std::shared_ptr<mining::WitnessBackup> WitnessBackup;
  std::shared_ptr<mining::WitnessChain> WitnessChain;
  std::shared_ptr<mining::BalanceManager> Balance;
  std::shared_ptr<mining::TransactionManager> TransactionManager;
  std::shared_ptr<TransactionSwapManager> transactionSwapManager;
  std::shared_ptr<mining::OrderBook> orderBook;
  std::shared_ptr<mining::WitnessWhitelist> Whitelist;
  std::atomic<uint32_t> BlockHighStopGrowth{0};
  // SyncBlockFinish and StopSyncBlock live in the flags the schedule shares.
  bool SyncBlockFinish() const { return parts_->SyncBlockFinish.load(); }
  void SetSyncBlockFinish(bool v) { parts_->SyncBlockFinish.store(v); }

 private:
  friend std::shared_ptr<Chain> NewChain(ChainOptions options);
  Status addBlock(BlockHeadVO& bhvo, ImportOutcome& outcome);
  // The import's steps after the block is attached (21 and 22).
  Status afterAttach(const BlockHeadVO& bhvo, Witness* w, ImportPlan& plan);
  void countOne(Block* b, ImportPlan* plan);
  Status writeOutOverlays();
  Status restoreSnapshot(const std::string& record, bool trim);

  ChainOptions options_;
  WorkModeLock workMode_;
  utils::BoundedQueue<bool> syncSignal_{1};
  std::shared_mutex countBlockLock_;
  std::shared_ptr<ChainParts> parts_ = std::make_shared<ChainParts>();
  // The registries and hooks of TxRules, filled in NewChain and only read
  // afterwards.
  FreeGasLookup freeGas_;
  RoleChain roles_;
  TxServices services_;
  TokenChain tokens_;
  TxContext txContext_;
  std::atomic<std::shared_ptr<const Current>> current_{std::make_shared<const Current>()};
  mutable std::mutex tempMu_;
  std::optional<BlockHeadVO> temp_;  // guarded by tempMu_
};

// Makes a chain with its ledger, pool, swap pool, order book, candidate
// registry, witness chain and whitelist, wired to each other; the swap pool
// and the order book are rebuilt from the stores.
std::shared_ptr<Chain> NewChain(ChainOptions options);

// 0 for an absent chain.
inline uint64_t GetStartingBlock(const Chain* c) { return c ? c->GetStartingBlock() : 0; }

// The process-wide record of the long chain.
class Forks {
 public:
  std::atomic<bool> Init{false};
  std::shared_ptr<Chain> GetLongChain() const { return longChain_.load(); }
  void SetLongChain(std::shared_ptr<Chain> c) { longChain_.store(std::move(c)); }

 private:
  std::atomic<std::shared_ptr<Chain>> longChain_;
};
Forks& forks();

// Makes the chain the long chain and points the process-wide hooks (the
// free-gas limit count, the token hooks, the balance history, the check
// queues) at it. Null: no long chain, and those hooks find none. The host
// keeps the chain while it is set.
void SetLongChain(std::shared_ptr<Chain> chain);

}  // namespace zelb_chain::mining
