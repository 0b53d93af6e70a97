// Calls of the reward contract (the built-in contract at the machine
// address 0x1, chain address RewardContract()): call-data builders for the
// vote and reward transactions, read-only queries of its community and
// light lists, and decoders of payloads sent to it.
//
// The interface text is parsed once, at program start (LoadRewardAbi) or at
// first use, then only read: every function here is safe from any thread.
// A query runs on its own VmRun over a fresh host store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/v2/coin_address/address_coin.h"
#include "utils/error.h"
#include "zelb_chain/db/db.h"
#include "zelb_chain/evm/abi/abi.h"

namespace zelb_chain::evm::precompiled::reward {

using AddressCoin = keystore::v2::coin_address::AddressCoin;
using common::Address;
using common::BigInt;

extern const std::string_view kRewardAbiText;

// The parsed interface; parsed on first use when LoadRewardAbi has not run.
const abi::ABI& RewardAbi();
// The start-up step: parses the interface and fixes the two event ids the
// ledger keys on. An error means the program's own text is broken.
utils::Status LoadRewardAbi();
// 64 lower-case hex digits each.
const std::string& LogRewardHistoryId();
const std::string& LogCommunityRewardPoolId();

inline constexpr uint64_t kQueryGas = 9'000'000;

struct Community {
  Address Addr;
  Address Wit;
  BigInt Vote;
  std::string Name;
  BigInt Score;
  BigInt BlockHeight;
  uint32_t Ratio = 0;
};

struct Light {
  Address Addr;
  Address C;
  BigInt Vote;
  BigInt Score;
  std::string Cname;
  BigInt BlockHeight;
  std::string Name;
  uint32_t Ratio = 0;
};

// Builders: selector and arguments; empty when packing fails.
std::string BuildDistributeInput(const std::vector<AddressCoin>& list, uint64_t index, uint64_t totalReward);
// The rate is packed as uint8: its low 8 bits.
std::string BuildAddCommunityInput(const AddressCoin& witness, uint16_t rate, std::string_view name);
std::string BuildAddVoteInput(const AddressCoin& community);
std::string BuildAddLightInput(std::string_view name);
std::string BuildDelCommunity();
std::string BuildDelVote(const BigInt& vote);
std::string BuildDelLight();

// Read-only queries; any failure (run error, revert, undecodable result)
// gives an empty list. Entries with a zero Addr are left out. Run over the
// chain stores given.
std::vector<Light> GetLightList(const db::Stores& stores, const std::vector<AddressCoin>& list);
std::vector<Community> GetCommunityListByWit(const db::Stores& stores, const AddressCoin& addr);
std::vector<Light> GetLightListByC(const db::Stores& stores, const AddressCoin& addr);

// Vote kinds: 1 community, 2 vote, 3 light; 0 for anything else.
struct PayloadV1 {
  uint16_t kind = 0;
  AddressCoin address;
  bool add = false;
};
PayloadV1 UnpackPayloadV1(std::string_view payload);

struct PayloadForCheck {
  uint16_t kind = 0;
  AddressCoin address;
  BigInt amount;
  bool add = false;
};
PayloadForCheck UnpackPayloadForCheck(std::string_view payload);

// "4afe2f80" with the rate (uint8), "9351f4f2" with the vote's low 64 bits
// (uint64), else "" with the int64 0.
struct RewardCall {
  std::string methodId;
  abi::AbiValue value;
};
RewardCall UnpackReward(std::string_view payload);

}  // namespace zelb_chain::evm::precompiled::reward
