// The ledger of one chain: deposits, votes, role maps, reward pools, producer
// statistics, the lock lists of pending transactions and the gas ring, and
// the counting of one block into them and into the state store.
//
// Every table is a `ShardedMap` of whole entries that any thread may read
// while a block is counted; lists are replaced whole. Blocks are counted by
// one thread at a time (the chain core's counting lock); the lock lists are
// changed from any thread. The counting steps (rewards, deposits and votes,
// contracts, NFTs, free gas, multi-signature, the order book) and what the
// ledger reads of the chain and the pool come in through `LedgerSteps` and
// `LedgerChain`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/string_hash.h"
#include "zelb_chain/db/big.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/event/event_bus.h"
#include "zelb_chain/mining/ledger/chain_parts.h"
#include "zelb_chain/mining/tx/block_head.h"
#include "zelb_chain/mining/tx/free_gas.h"
#include "zelb_chain/mining/ledger/sharded_map.h"
#include "zelb_chain/mining/tx/role_chain.h"
#include "zelb_chain/mining/tx/tx_base.h"
#include "zelb_chain/mining/tx/tx_itr.h"

namespace zelb_chain::mining {

using db::BigInt;

struct DepositInfo {
  AddressCoin WitnessAddr;
  AddressCoin SelfAddr;
  uint64_t Value = 0;
  std::string Name;
  uint64_t Height = 0;
};

// An address with an amount.
struct TxItem {
  std::optional<AddressCoin> Addr;
  uint64_t Value = 0;
  std::string Name;
  uint16_t VoteType = 0;
  uint64_t LockupHeight = 0;
  // Name and LockupHeight stay.
  void Clean() {
    Addr.reset();
    Value = 0;
    VoteType = 0;
  }
};

struct FrozenValue {
  std::string Addr;
  int64_t Value = 0;
  uint64_t FrozenHeight = 0;
};

struct FrozenHeightValue {
  std::string Addr;
  uint64_t Value = 0;
};

// The gas of the last 100 pay transactions; Index is the next slot.
struct TxAveGas {
  uint64_t Index = 0;
  std::array<uint64_t, 100> AllGas{};
};

// Deposits of other transaction classes; the name deposits (class 5) are
// the only ones kept, by name.
struct OtherDeposit {
  ShardedMap<std::string, const TxItem> Names;
};

// The pending transactions of one sender, in filing order.
class TxList {
 public:
  void AddTx(const TxItrPtr& tx);
  // Removes the first filed transaction of the same hash.
  void DelTx(const TxItrPtr& tx);
  size_t GetLen() const;
  std::pair<uint64_t, uint64_t> GetLockTotal() const;
  // The nonce of the last filed transaction's first input; none when empty.
  std::optional<BigNonce> LastNonce();
  // Every filed transaction whose lock height has passed.
  std::vector<TxItrPtr> Expired(uint64_t height, int64_t time);

 private:
  mutable std::shared_mutex lock_;
  std::vector<TxItrPtr> txs_;        // guarded by lock_
  uint64_t lockNotspendTotal_ = 0;   // guarded by lock_
  uint64_t lockVoteRewardTotal_ = 0;  // guarded by lock_; nothing changes it
};

// Keyed by address bytes, which end with their check digest.
using FreeGasTable = ShardedMap<std::string, FreeGasEntry, utils::DigestTailHash>;

class BalanceManager;
class ContractMachine;
class OrderBook;
struct VmRun;

// A block's plain payments collected and put in order ahead of its count,
// by a pool task. The count takes what still lines up with its own list
// (the same transactions at the same places) and collects the rest itself.
class CountAhead;
// Starts collecting the payments of txs, by position (empty slots are left
// to the count), as counted at height.
std::shared_ptr<CountAhead> CollectCountAhead(std::shared_ptr<const std::vector<TxItrPtr>> txs, uint64_t height);
// Returns once the collecting task has ended.
void JoinCountAhead(CountAhead& ahead);

// What an import tells the ledger's count of a block; the import's plan is
// one. Kept here so the ledger needs nothing of the import above it.
class CountPlan {
 public:
  // The block's payments collected ahead (none: null). The collection
  // checks itself that it lines up with the block.
  virtual CountAhead* CountAheadFor(const BlockHeadVO& bhvo) const = 0;

 protected:
  ~CountPlan() = default;
};

// The counting steps of a block. The ledger's own (countDepositAndVote and
// countCommunityVoteReward in ledger_roles.cpp, CountContract, countNFT and
// countDepositFreeGas) run by default; the steps whose rules sit above the
// ledger (the reward distribution, the multi-signature classes and the
// order book) are left open here and counted by the chain's full steps
// (ledger_steps.h). A step that returns an error (a store read that failed)
// refuses the block's count.
class LedgerSteps {
 public:
  virtual ~LedgerSteps() = default;
  virtual Status distributeReward(BalanceManager&, const BlockHeadVO&) = 0;
  virtual Status countDepositAndVote(BalanceManager&, const BlockHeadVO&);       // ledger_roles.cpp
  virtual Status countCommunityVoteReward(BalanceManager&, const BlockHeadVO&);  // ledger_roles.cpp
  virtual void CountContract(BalanceManager&, const BlockHeadVO&);
  virtual void countNFT(BalanceManager&, const BlockHeadVO&);
  // Sets, cached requests and names of the multi-signature classes.
  virtual void CountMultTx(BalanceManager& bm, const BlockHeadVO& bhvo) = 0;
  virtual void countDepositFreeGas(BalanceManager&, const BlockHeadVO&);
  // The chain's order book: pool upkeep, then a matching pass once the
  // chain is synchronised.
  virtual void handlePool(BalanceManager& bm) = 0;
  virtual void Matching(BalanceManager& bm) = 0;
};

// What the ledger reads of its chain, the pool, the token ledger and the
// witness registry. An unset entry answers as a chain without them would.
struct LedgerChain {
  // The network clock in nanoseconds; unset: the system clock.
  std::function<int64_t()> GetNtpTime;
  // The time of the chain's head block before the block being counted.
  std::function<std::optional<int64_t>()> PrevBlockTime;
  // The pool's pending frozen amount of a token (empty: the coin).
  std::function<uint64_t(std::string_view token, const AddressCoin&)> getTokenFrozenBalance;
  // The stored locked amount of a token.
  std::function<BigInt(std::string_view token, const AddressCoin&)> GetTokenLockedBalance;
  // The registry's candidate record and sorted list get the new vote total,
  // under the registry's write lock.
  std::function<void(const AddressCoin&, uint64_t)> SetWitnessVoteNum;
  // The reward contract's address and its call decoder's selector (hex, no
  // prefix) and first argument.
  std::function<std::optional<AddressCoin>()> RewardContract;
  // The key store of the node, for BuildPayVinNew.
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore;
  // The chain's order book, and whether the chain has caught up (no
  // matching before).
  std::function<OrderBook*()> Book;
  std::function<bool()> SyncBlockFinish;
  // The chain's shared parts; unset: the ledger makes its own.
  std::shared_ptr<ChainParts> Parts;
  // The chain's stores: what the counting reads and writes.
  db::Stores Stores;
  // The chain's contract machine; unset: every contract run fails.
  std::shared_ptr<ContractMachine> Machine;
  // The chain's class rules and hooks (its services, its token view), for
  // the counting's class work; unset: none.
  const TxContext* Tx = nullptr;
};

// The ledger is the role tables its chain's role checks read.
class BalanceManager final : public RoleTables {
 public:
  // Steps are required: a ledger without them would count blocks short.
  explicit BalanceManager(std::shared_ptr<LedgerSteps> steps, LedgerChain chain = {});

  // Counts the block, then stores BlockHeight ‖ decimal height → hash in the
  // main store. When a store read of the steps up to the balances (rewards,
  // deposits and votes, the community registry, balances, token balances,
  // locked and frozen amounts) fails, or the balances cannot be written,
  // the count is refused: what it wrote to the stores and changed of the
  // ledger's tables and the order book is put back, the block is not marked
  // counted (no height key, the count of blocks unchanged) and the error is
  // returned.
  // The plan, if given, answers with the block's payments collected ahead.
  Status CountBalanceForBlock(BlockHeadVO& bhvo, CountPlan* plan = nullptr);
  void CleanCacheTx(const BlockHeadVO& bhvo);
  // A failed read of the stored balances writes nothing of the block; a
  // failed balance write is returned before nonces and frozen amounts.
  Status CountBalancesNew(const BlockHeadVO& bhvo, CountPlan* plan = nullptr);
  std::pair<uint64_t, TxItem> BuildPayVinNew(const std::optional<AddressCoin>& src, uint64_t amount);
  std::vector<std::string> SetCacheContract(const std::vector<std::string>& add, const std::vector<std::string>& del);

  std::shared_ptr<const TxItem> GetDepositIn() const;
  // The role tables, for the role checks.
  std::optional<uint64_t> OwnDepositIn() const override;
  size_t CommunityCount() const override { return depositCommunity.Size(); }
  std::optional<uint64_t> CommunityDeposit(const std::string& addr) const override;
  std::optional<std::pair<AddressCoin, uint64_t>> LightVote(const std::string& addr) const override;
  std::optional<size_t> CommunityLights(const std::string& addr) const override;
  std::optional<uint64_t> LightDeposit(const std::string& addr) const override;
  std::optional<uint64_t> LastVoteOp(const std::string& addr) const override;
  void SetNodeWitness(std::shared_ptr<const TxItem> item);
  std::shared_ptr<const DepositInfo> GetDepositWitness(const AddressCoin& a) const;
  std::shared_ptr<const DepositInfo> GetDepositCommunity(const AddressCoin& a) const;
  std::shared_ptr<const DepositInfo> GetDepositLight(const AddressCoin& a) const;
  std::shared_ptr<const DepositInfo> GetDepositVote(const AddressCoin& a) const;
  std::vector<DepositInfo> GetAllLights() const;
  std::pair<uint64_t, uint64_t> GetAddBlockNum(const std::string& addrText) const;
  uint64_t GetBlockIndex(std::string_view addrText) const;
  TxAveGas GetTxAveGas() const;
  void SetTxAveGas(const TxAveGas& g);
  uint64_t CountTotal() const { return countTotal_.load(std::memory_order_acquire); }
  void SetCountTotal(uint64_t n) { countTotal_.store(n, std::memory_order_release); }

  // Vote and role maps.
  void setWitnessMapCommunitys(const AddressCoin& witness, const AddressCoin& community);
  void setCommunityMapLights(const AddressCoin& community, const AddressCoin& light);
  void removeWitnessMapCommunitys(const AddressCoin& witness, const AddressCoin& community);
  void removeCommunityMapLights(const AddressCoin& community, const AddressCoin& light);
  void updateCommunityVote(const AddressCoin& community, uint64_t v, bool isAdd);
  void updateWitnessVote(const AddressCoin& witness, uint64_t v, bool isAdd);
  uint16_t GetDepositRate(const AddressCoin& a) const;
  uint64_t GetWitnessVote(const AddressCoin& a) const;
  uint64_t GetCommunityVote(const AddressCoin& a) const;
  uint64_t GetLastVoteOp(const AddressCoin& a) const;
  BigInt GetAddrReward(const AddressCoin& a) const;
  void countRewardContract(TxItr& tx);

  // Contract runs, NFT ownership and free-gas deposits of a block. Failures
  // are logged; counting goes on.
  void CountContract(const BlockHeadVO& bhvo);
  std::vector<go_protos::ContractEventInfo> countContractOneV1(VmRun& run, TxItr& tx, const BlockHeadVO& bhvo,
                                                               std::atomic<uint64_t>& counter);
  // Transactions on one NFT id run in block order on one task; the groups
  // in parallel, at most 6 per processor. Returns when all have ended.
  void countNFT(const BlockHeadVO& bhvo);
  // One transaction of an id's group; owner: the id's owner before it,
  // then after it.
  void countNFTOne(TxItr& tx, std::string& owner);
  void countDepositFreeGas(const BlockHeadVO& bhvo);
  // Copies, in no fixed order.
  std::vector<DepositFreeGasItem> ListFreeGasAddrSet() const;
  std::optional<DepositFreeGasItem> GetFreeGasAddrInfo(const AddressCoin& a) const;
  const std::shared_ptr<event::EventBus>& GetEventBus() const { return eventBus_; }

  // Lock lists of pending transactions.
  BigNonce FindNonce(const AddressCoin& a);
  void AddLockTx(const TxItrPtr& tx);
  void DelLockTx(const TxItrPtr& tx);
  std::pair<uint64_t, uint64_t> FindLockTotalByAddr(const AddressCoin& a) const;
  bool HasLockList(const AddressCoin& a) const { return cacheTxlock.Load(a.Bytes()) != nullptr; }
  void UnlockByHeight(uint64_t height, int64_t time);
  // Releases what the height (and each second up to time) unfreezes; a
  // failed read or write of the schedule, the balances or the frozen totals
  // is returned, and the release is then to be put back (a count's undo).
  Status Unfrozen(uint64_t height, int64_t time);

  // Spendable, frozen and locked coin of an address: stored balance less
  // pending locks, pool holds and token locks, never below 0.
  std::tuple<uint64_t, uint64_t, uint64_t> GetBalanceForAddrSelf(const AddressCoin& a) const;
  // Spendable, pending frozen and locked amounts of a token.
  std::tuple<uint64_t, uint64_t, uint64_t> GetTokenNotSpendAndLockedBalance(std::string_view token,
                                                                            const AddressCoin& a) const;

  LedgerChain& Chain() { return chain_; }
  const db::Stores& Stores() const { return chain_.Stores; }
  const TxContext& TxRules() const { return chain_.Tx ? *chain_.Tx : NoTxContext(); }

  // A snapshot restore: takes over every table, counter, the node witness,
  // the gas ring and the event bus of a manager rebuilt from a record; the
  // lock lists and the contract cache start empty. The counting steps and
  // the chain links stay, so whatever points to this ledger (the pool, the
  // registry, the free-gas rule) sees the restored state. The old bus is
  // closed. Runs before the chain imports anything.
  void AdoptSnapshot(BalanceManager& from);

  // Tables keyed by address bytes unless said.
  using Addresses = std::vector<AddressCoin>;
  ShardedMap<std::string, const DepositInfo> depositWitness, depositCommunity, depositLight, depositVote;
  ShardedMap<std::string, const uint64_t> witnessVote, communityVote;
  OtherDeposit otherDeposit;
  // Keyed by the address's Base58 text; blockIndex by its lower-cased text.
  ShardedMap<std::string, const uint64_t> addBlockNum, addBlockReward, blockIndex;
  ShardedMap<std::string, TxList> cacheTxlock;
  ShardedMap<std::string, const uint16_t> witnessRatio;
  std::atomic<uint64_t> lastDistributeHeight{0};
  std::atomic<uint64_t> importBlockHeight{0};
  ShardedMap<std::string, const BigInt> witnessRewardPool, communityRewardPool, nameNetRewardPool;
  ShardedMap<std::string, const Addresses> witnessMapCommunitys, communityMapLights;
  ShardedMap<std::string, const uint64_t> lastVoteOp;
  ShardedMap<std::string, const BigInt> addrReward;
  ShardedMap<std::string, const bool> tmpCacheContract;
  // Keyed by the deposit address bytes.
  FreeGasTable freeGasAddrSet;

  // Tests: called with each step's number (1 to 15) as it starts.
  std::function<void(int)> OnStep;

 private:
  Status countBlock(BlockHeadVO& bhvo, CountPlan* plan);
  void SaveTxToBlockHead(BlockHeadVO& bhvo);
  void countTxAveGas(uint64_t gas);
  void countTxAveGasLocked(uint64_t gas);  // gasMu_ held
  // The gas of the block's pay transactions, in block order.
  void countTxAveGasOfGases(const std::vector<uint64_t>& gases);
  void countTxHistory(const BlockHeadVO& bhvo);
  void addMinerData(const AddressCoin& witness, uint64_t reward, const std::string& blockHash);
  Status addMinerTxToDb(const AddressCoin& witness, const std::string& blockHash);
  int64_t NtpNow() const;
  void Step(int n) {
    if (OnStep) OnStep(n);
  }

  std::shared_ptr<LedgerSteps> steps_;
  LedgerChain chain_;
  std::shared_ptr<event::EventBus> eventBus_ = event::NewEventBus();
  std::atomic<uint64_t> countTotal_{0};
  mutable std::mutex nodeWitnessMu_;
  std::shared_ptr<const TxItem> nodeWitness_;  // guarded by nodeWitnessMu_
  mutable std::shared_mutex gasMu_;
  TxAveGas txAveGas_;  // guarded by gasMu_
  // Time of the last block whose time-frozen amounts were released, for a
  // chain that does not say.
  std::optional<int64_t> lastUnfrozenTime_;  // counting thread only
};

// Points the free-gas entries of s at bm's free-gas set; an unset free-gas
// address reads the one stored in bm's stores (a hook set by hand stays).
void InstallFreeGasServices(BalanceManager& bm, TxServices& s);
// What the class-47 check of a chain reads: this ledger's deposits and the
// given chain height.
FreeGasLookup FreeGasLookupOf(const BalanceManager& bm, std::function<uint64_t()> currentHeight);

// Frozen amounts in the state store: totals (DBKEY_addr_frozen_value) and
// the index by height or second (DBKEY_hash_key_block_height).
// A failed read of the totals writes nothing and is returned.
Status handleFrozenHeightBalance(const db::Stores& stores, const std::map<std::string, std::vector<FrozenValue>>& table);
Status AddFrozenHeightForAddrValues(const db::Stores& stores,
                                    const std::map<uint64_t, std::vector<FrozenHeightValue>>& table);
Result<std::vector<uint64_t>> getAddrFrozenValues(const db::Stores& stores, const std::vector<std::string>& keys);
// Moves the amounts scheduled at height (or second) into spendable balances;
// false when the schedule could not be read or the balances and totals not
// written, and then the schedule stays for a later block.
Status unFrozenHeight(const db::Stores& stores, uint64_t height);

}  // namespace zelb_chain::mining
