// The registry of witness candidates: every address that placed a witness
// deposit, its vote total, the vote tables of communities, voters and light
// nodes, and a blacklist of missed slots; and the election that turns it
// into a big group of witnesses in production order.
//
// Threads: `lock_` guards the candidate list and each candidate's `VoteNum`;
// every reader takes copies under the read lock while the election sorts the
// list in place under the write lock. The vote tables sit under one mutex of
// their own; the blacklist and the candidate table are concurrent tables.
// Counting (`CountWitness`, the blacklist counters, `DelVote`) runs on the
// block-import path only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "keystore/adapter/keystore_interface.h"
#include "zelb_chain/mining/ledger/sharded_map.h"
#include "zelb_chain/mining/tx/tx_base.h"
#include "zelb_chain/mining/witness/witness_chain.h"

namespace zelb_chain::mining {

class BalanceManager;
class SnapshotChain;

struct BackupWitness {
  AddressCoin Addr;
  std::string Puk;
  uint64_t Score = 0;
  uint64_t VoteNum = 0;
  // Addr and Puk as the elections share them; valid while the registry or
  // a big group of it lives.
  const WitnessKey* Key = nullptr;
};

struct VoteScoreVO {
  std::string Witness;
  std::string Addr;
  std::string Payload;
  uint64_t Score = 0;
  uint64_t Vote = 0;
};

// What the registry reaches of its chain. Unset entries answer as a chain
// without them would.
struct WitnessBackupLinks {
  // The ledger: vote totals and the witness-rate table.
  BalanceManager* Ledger = nullptr;
  // The chain's stores: the candidates' names and community records live
  // in the state store; none set, none are written.
  db::Stores Stores;
  // The chain's random value for the production order.
  std::function<std::string()> HashRandom;
  // The node's coinbase address; none: the node holds no slot.
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore;
  // Whether the address holds a slot after the current group's first one
  // (the witness chain's walk).
  std::function<bool(const AddressCoin&)> HoldsComingSlot;
  // Handed the new witnesses' addresses in election order, in a pool task.
  std::function<void(std::vector<AddressCoin>)> AddWitnessAddrNets;
};

// One election.
struct Election {
  std::shared_ptr<WitnessBigGroup> Big;
  // The first 21 as slots, in election order.
  std::vector<std::unique_ptr<Witness>> Witnesses;
};

class WitnessBackup : public WitnessSource {
 public:
  explicit WitnessBackup(WitnessBackupLinks links = {});

  WitnessBackupLinks& Links() { return links_; }

  uint64_t GetBackupWitnessTotal() const override;
  // A copy of the list, taken under the read lock.
  std::vector<BackupWitness> GetAllWitness() const;
  bool FindWitness(const AddressCoin& a) const;
  bool haveWitness(const AddressCoin& a) const;
  // The candidate's key, from the table.
  std::optional<std::string> WitnessPuk(const AddressCoin& a) const;

  std::optional<VoteScore> haveCommunityList(const AddressCoin& a) const;
  std::optional<std::vector<VoteScore>> haveVote(const AddressCoin& a) const;
  std::optional<VoteScore> haveVoteList(const AddressCoin& a) const;
  std::optional<VoteScore> haveLight(const AddressCoin& a) const;

  void CountWitness(const std::vector<TxItrPtr>& txs);
  void addWitness(std::string_view puk, uint64_t score);
  void DelWitness(const AddressCoin& a);
  // The ledger's vote counting writes the new total here.
  void SetVoteNum(const AddressCoin& a, uint64_t voteNum);
  void DelVote(uint16_t voteType, const AddressCoin& witnessAddr, const AddressCoin& voteAddr, uint64_t score);

  void AddBlackList(const AddressCoin& a);
  void SubBlackList(const AddressCoin& a);
  void DelBlackList(const AddressCoin& a);
  bool FindWitnessInBlackList(const AddressCoin& a) const;
  // The missed slots counted for the address; 0 without an entry.
  uint64_t BlackListCount(const AddressCoin& a) const;
  // The limit for n candidates; none for 0.
  static std::optional<uint64_t> BlackListLimit(uint64_t n);

  Election GetWitnessListSortOld();
  // The same election with each slot's CommunityVotes and Votes filled
  // from FindScoreNew; the reserve has no slots to fill.
  Election GetWitnessListSort();
  std::vector<std::unique_ptr<Witness>> CreateWitnessGroup() override;
  // The big group of the last CreateWitnessGroup; null before the first.
  std::shared_ptr<WitnessBigGroup> LastBigGroup() const;

  std::pair<std::vector<VoteScore>, std::vector<VoteScore>> FindScore(const AddressCoin& witness);
  // The witness's communities and the light nodes under them, as the
  // reward contract in the chain's stores lists them; a failed query
  // contributes nothing.
  static std::pair<std::vector<VoteScore>, std::vector<VoteScore>> FindScoreNew(const db::Stores& stores,
                                                                               const AddressCoin& witness);
  std::vector<VoteScoreVO> GetCommunityListSort(const std::function<std::string(const AddressCoin&)>& name) const;
  uint64_t GetCommunityVote(const AddressCoin& a) const;
  void PrintWitnessBackup();

  // Restoring the vote tables (snapshots and tests).
  void SetVoteCommunity(const AddressCoin& witness, std::vector<std::shared_ptr<VoteScore>> list);
  void SetVoteCommunityList(const AddressCoin& community, std::shared_ptr<VoteScore> v);
  void SetVote(const AddressCoin& community, std::vector<std::shared_ptr<VoteScore>> list);
  void SetVoteList(const AddressCoin& voter, std::shared_ptr<VoteScore> v);
  void SetLightNode(const AddressCoin& light, std::shared_ptr<VoteScore> v);
  std::optional<std::vector<VoteScore>> haveVoteCommunity(const AddressCoin& witness) const;

  // A snapshot restore: takes over the candidates, the tables, the
  // blacklist and the key table of a record rebuilt from a snapshot; the
  // links stay, so the schedule, the ledger and the pool that point to this
  // registry see the restored state. Runs before the chain imports anything.
  void AdoptSnapshot(WitnessBackup& from);

 private:
  // The snapshot converter reads and fills the tables directly.
  friend class SnapshotChain;

  void subVoteNum(const AddressCoin& witness, uint64_t v);
  // lock_ held for writing; returns the entries from keep on.
  std::vector<ElectedWitness> sortByVotesLocked(size_t keep);

  WitnessBackupLinks links_;
  mutable std::shared_mutex lock_;
  std::vector<std::shared_ptr<BackupWitness>> witnesses_;  // guarded by lock_, VoteNum too
  ShardedMap<std::string, BackupWitness> witnessesMap_;
  ShardedMap<std::string, const uint64_t> blacklist_;

  // The vote tables share records as the snapshot restores them.
  mutable std::mutex votesMu_;
  std::map<std::string, std::vector<std::shared_ptr<VoteScore>>> voteCommunity_;  // guarded by votesMu_
  std::map<std::string, std::shared_ptr<VoteScore>> voteCommunityList_;          // guarded by votesMu_
  std::map<std::string, std::vector<std::shared_ptr<VoteScore>>> vote_;           // guarded by votesMu_
  std::map<std::string, std::shared_ptr<VoteScore>> voteList_;                   // guarded by votesMu_
  std::map<std::string, std::shared_ptr<VoteScore>> lightNode_;                  // guarded by votesMu_

  // Every key ever registered, never moved: elections point into it.
  struct KeyTable {
    std::mutex mu;
    std::deque<WitnessKey> keys;  // guarded by mu; elements never change
  };
  std::shared_ptr<KeyTable> keys_ = std::make_shared<KeyTable>();

  mutable std::mutex bigMu_;
  std::shared_ptr<WitnessBigGroup> lastBig_;  // guarded by bigMu_
};

// The production order: by the XOR distance of each address, read as a
// big-endian integer, from the random value, nearest first.
struct AddrASC {
  boost::multiprecision::cpp_int findNode;
  std::vector<boost::multiprecision::cpp_int> nodes;
  std::map<std::string, std::string> addrMap;

  size_t Len() const { return nodes.size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap(nodes[i], nodes[j]); }
  std::vector<std::string> Sort();
};
AddrASC NewAddrASC(std::string_view random, const std::vector<std::string>& addrs);
std::vector<std::unique_ptr<Witness>> OrderWitness(std::vector<std::unique_ptr<Witness>> ws, std::string_view random);

}  // namespace zelb_chain::mining
