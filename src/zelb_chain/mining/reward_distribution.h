// The ledger's distribution of block rewards when a block is counted: the
// labelled outputs of its reward transaction go into the role and witness
// pools (or are paid at once), the witness pools are settled every 600
// blocks and split between each witness and its communities by votes, and a
// community's pool is split with its light nodes whenever a transaction
// names the community. Every settlement is paid through the release
// schedule and recorded as the triggering transaction's event record.
//
// Runs on the counting thread (one block at a time); the payment's
// accumulation runs on at most CPUNUM pool tasks that end before it returns.
// A balance or frozen total that cannot be read is returned as the error;
// what was changed until then is noted for the count's undo.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zelb_chain/mining/ledger/balance_manager.h"

namespace zelb_chain::mining {

// One payment, or with isPool the total of a community pool (paid nothing).
struct AddrReward {
  AddressCoin Address;
  BigInt Value;
  int32_t Type = 0;
  bool isPool = false;
};

inline constexpr int32_t kRewardWitness = 1;
inline constexpr int32_t kRewardCommunity = 2;
inline constexpr int32_t kRewardLight = 3;
inline constexpr int32_t kRewardOther = 4;

Status distributeReward(BalanceManager& bm, const BlockHeadVO& bhvo);
Status distributeWitnessReward(BalanceManager& bm, const BlockHeadVO& bhvo);
Status distributeCommunityAndLightReward(BalanceManager& bm, const BlockHeadVO& bhvo);

// Community amounts by address bytes, so that what enters the event record
// comes in ascending address order.
struct RewardSplit {
  BigInt Own;
  std::map<std::string, BigInt> Parts;
};
RewardSplit CalculateWitnessRewardAndCommunityRewardPools(BalanceManager& bm, const AddressCoin& witness,
                                                          const BigInt& pool);
RewardSplit CalculateCommunityRewardAndLightReward(BalanceManager& bm, const AddressCoin& community);

void saveCurrentWitnessRewardPool(BalanceManager& bm, const std::string& key, const BigInt& amount);
void saveCurrentNameNetRewardPool(BalanceManager& bm, const std::string& key, const BigInt& amount);
void saveCurrentCommunityRewardPool(BalanceManager& bm, const std::string& key, const BigInt& amount);

Status SaveRewardToAddr(BalanceManager& bm, const std::vector<AddrReward>& list);
void AddCustomRewardTxEvent(const db::Stores& stores, const std::string& txId, const std::vector<AddrReward>& list);

}  // namespace zelb_chain::mining
