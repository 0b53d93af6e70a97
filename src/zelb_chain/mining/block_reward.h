// What the first block of a big group pays the big group before it: the
// block rewards and gas of its blocks, a fixed share per registered role and
// the rest split among the witnesses (equal part plus a part by votes), as
// one signed reward transaction and, beside it, its outputs labelled with
// the role name or "witness" for the ledger's distribution. Also the 180-day
// release of a paid amount and the variant paying the reward contract.
//
// Everything here is a plain function of its arguments and the stores; it
// may run on any thread that holds the schedule still (the work-mode lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "zelb_chain/mining/tx/tx_base.h"
#include "zelb_chain/mining/tx/tx_reward.h"
#include "zelb_chain/mining/witness/witness_chain.h"

namespace zelb_chain::mining {

// The coinbase or its key cannot be had, or the key is empty.
inline const Error& kErrRewardNoKey = ::utils::ErrorConstant("reward signing key missing");
// A producer block's transactions could not be read back.
inline const Error& kErrRewardBlockTxs = ::utils::ErrorConstant("reward: a producer block's transactions cannot be loaded");
// Every attempted id is already stored.
inline const Error& kErrRewardIdsTaken = ::utils::ErrorConstant("reward: every transaction id already stored");

inline const std::string kWitnessLabel = "witness";

// The producer slots of the blocks of the big group that end at the block
// of blockHash, newest first.
std::vector<Witness*> CountRewardWitness(const WitnessBigGroup& big, const std::string& blockHash);

struct RewardSums {
  uint64_t Total = 0;  // block rewards plus gas
  uint64_t Votes = 0;
  // Once per block, so an address can repeat.
  std::vector<AddressCoin> Producers;
  // By address bytes.
  std::map<std::string, uint64_t> VoteTable;
};

// The sums over the producer blocks ending at prev (none: empty sums).
Result<RewardSums> CalculateBlockRewardAndWitnesses(const WitnessBigGroup& big, const Block* prev);

// A role's ratio in units of 10^-8, truncated in double precision.
uint64_t RoleRatioUnits(double ratio);
// floor(total * units / 10^8) without overflow.
uint64_t RoleShare(uint64_t total, uint64_t units);

// The coin addresses a role name lists; the name registry in the chain's
// stores by default. A read that fails is an error: taken as no name, the
// role's share would go to the witnesses.
using RoleAddrLookup = std::function<Result<std::vector<AddressCoin>>(const std::string& name)>;
Result<std::vector<AddressCoin>> RegistryRoleAddrs(const db::Stores& stores, const std::string& name);
// RegistryRoleAddrs over the stores.
RoleAddrLookup RegistryRoles(const db::Stores& stores);

// Which of a role's addresses gets its share: picked from the previous
// block's hash, so that the producer and every validator pick the same.
size_t RoleAddrIndex(std::string_view prevHash, size_t count);

// The producers, then the big group's witnesses and backups that are not
// producers, checked against 40 after each candidate.
std::vector<AddressCoin> RewardWitnessList(const WitnessBigGroup& big, const std::vector<AddressCoin>& producers);

// Role outputs then witness outputs, and their labelled copies; the
// lookup's error when a role's names cannot be read. An unset lookup
// lists no addresses.
Result<RewardVouts> BuildRewardVoutsV3(const WitnessBigGroup& big, const RewardSums& sums, std::string_view prevHash,
                                       const RoleAddrLookup& roles);

// The witnesses' shares of total: an equal part of Witness_Ave_Ratio per
// cent and the rest by vote ratio; w0 takes the remainders. Merged.
std::vector<Vout> CalculateWitnessRewards(uint64_t total, uint64_t totalVotes, const std::vector<AddressCoin>& list,
                                          const std::map<std::string, uint64_t>& voteTable);
// (v + deposit) * 10^8 / (c * deposit + t).
uint64_t calcWitnessVoteRatio(uint64_t votes, uint64_t totalVotes, uint64_t count);

// With Enable180DayLock off one output of the whole total; on, a quarter at
// once and 18 parts frozen ten days of blocks apart, the remainder in the
// last.
std::vector<Vout> LinearRelease180Day(const AddressCoin& addr, uint64_t total, uint64_t height);

struct RewardTx {
  std::shared_ptr<Tx_reward> Tx;
  std::vector<Vout> Labelled;
};

// What the reward transaction's signing needs of the node.
struct RewardSigner {
  keystore::adapter::KeystoreInterface* Keystore = nullptr;
  std::string Password;
  // The chain's stores, whose stored ids a reward's id must avoid.
  db::Stores Stores;
};

// The reward transaction of a block at height building on prev, whose
// previous big group is big: signed by the coinbase's key, lock height
// height + a for the first attempt a whose id is not stored. Roles unset:
// the name registry in the signer's stores.
Result<RewardTx> CountRewardToWitnessGroup(const WitnessBigGroup& big, const RewardSigner& signer, uint64_t height,
                                           const Block* prev, const RoleAddrLookup& roles = {});

// The same paying everything to the reward contract, whose distribute call
// is the payload.
Result<std::shared_ptr<Tx_reward>> CountRewardToWitnessGroupByContract(const WitnessBigGroup& big,
                                                                       const RewardSigner& signer, uint64_t height,
                                                                       const Block* prev);

// The outputs a received reward transaction must carry, for the block
// selection's check (ProductionLinks::ExpectedRewards), with the role names
// of the chain's stores.
RewardVouts ExpectedRewardVouts(const db::Stores& stores, const WitnessBigGroup& big, const UnconfirmedBlocks& u,
                                uint64_t height, const std::string& preHash);

}  // namespace zelb_chain::mining
