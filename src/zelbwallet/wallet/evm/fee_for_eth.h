// The fee figures of an EVM chain: the next block's base fee, the node's
// suggested tip and the medians of the last 20 blocks' tips at the 25th,
// 50th and 90th percentiles, all in wei.
#pragma once

#include <string_view>

#include "utils/error.h"
#include "zelbwallet/wallet/common/decimal.h"

namespace zelbwallet::wallet::evm {

inline const utils::Error& kErrFeeClient = ::utils::ErrorConstant("GetFeeForEth client err");
inline const utils::Error& kErrLatestBlock = ::utils::ErrorConstant("get latest blockNum err");
inline const utils::Error& kErrPriorityFeeData = ::utils::ErrorConstant("priority fee data invalid");

struct EthFees {
  common::BigInt baseFee;
  common::BigInt suggestedTip;
  common::BigInt p25, p50, p90;
};

// eth_blockNumber, eth_feeHistory(20, that block, [25, 50, 90]) and
// eth_maxPriorityFeePerGas at `endpoint`. Only blocks that report all three
// rewards count; each median is the element at count / 2 of the sorted
// rewards.
utils::Result<EthFees> GetFeeForEth(std::string_view endpoint);

}  // namespace zelbwallet::wallet::evm
