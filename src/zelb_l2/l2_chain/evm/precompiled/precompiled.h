// The L2 chain's built-in contracts as its transaction code reaches them:
// the reward contract's history event read back from a stored contract
// event, the token contract's transfer call, and decimal token amounts in
// base units.
//
// The interface texts hold only the entries used here; each is parsed once,
// at first use, then only read. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "zelb_l2/l2_chain/evm/abi/abi.h"
#include "zelb_l2/proto/go_protos/L2subscribe.pb.h"

namespace zelb_l2::l2_chain::evm::precompiled {

using ::zelb_chain::evm::common::Address;
using ::zelb_chain::evm::common::BigInt;

inline const utils::Error& ErrEventSignature = ::utils::ErrorConstant("事件签名不符");
inline const utils::Error& ErrNoEventData = ::utils::ErrorConstant("contract event without data");
inline const utils::Error& kErrEventDataHex = ::utils::ErrorConstant("invalid hex in event data");
inline const utils::Error& kErrEventTopicHex = ::utils::ErrorConstant("invalid hex in event topic");

extern const std::string_view kRewardAbiText;
extern const std::string_view kTokenAbiText;
const abi::ABI& RewardAbi();
const abi::ABI& TokenAbi();

// The reward contract's LogRewardHistory(address indexed into, address
// indexed from, uint256 reward, string name, uint8 utype).
struct LogRewardHistory {
  Address Into;
  Address From;
  BigInt Reward;
  std::string Name;
  uint8_t Utype = 0;
};
// The same with both addresses as text.
struct LogRewardHistoryV0 {
  std::string Into;
  std::string From;
  BigInt Reward;
  std::string Name;
  uint8_t Utype = 0;
};

// Decodes one stored event of the reward contract named event into out:
// the topic must be the event's id in lower-case hex, the last data item
// the log data, the items before it the indexed arguments.
utils::Status UnpackLog(LogRewardHistory& out, std::string_view event, const go_protos::ContractEventInfoL2& info);

// transfer(the 20 machine bytes of the address text to, amount): 68 bytes;
// empty when packing fails.
std::string BuildErc20TransferBigInput(std::string_view to, const BigInt& amount);

// s (decimal with fraction and exponent, or a 0x/0b/0o mantissa) as a
// 64-bit binary float, times the double 10^d, rounded to 10 significant
// digits, its integer part; 0 for text that does not parse.
BigInt StringToValue(std::string_view s, uint8_t d);

}  // namespace zelb_l2::l2_chain::evm::precompiled
